#include "qencom/TextWidth.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qencom::host {
namespace {

inline constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisColumns = sizeof kEllipsis - 1;
constexpr size_t kEscapeBytes = 4;  // \xNN

struct Range {
  char32_t first, last;
};

// Characters that a terminal draws two columns wide (the East Asian wide and full-width blocks
// and the emoji), after Unicode's EastAsianWidth.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters drawn on the one before them: the combining marks and the zero-width joiners.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200D}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
};

template <size_t N>
bool In(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range& range) { return c >= range.first && c <= range.last; });
}

size_t CharacterColumns(char32_t c) {
  if (In(kZeroWidth, c)) return 0;
  return In(kWide, c) ? 2 : 1;
}

// One piece that is drawn as a whole: a character or an escape.
struct Piece {
  size_t offset, bytes, columns;
};

size_t SequenceBytes(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::vector<Piece> Pieces(const std::string& text) {
  std::vector<Piece> pieces;
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '\\') {
      const bool escape = at + 1 < text.size() && text[at + 1] == 'x';
      const size_t bytes = std::min(escape ? kEscapeBytes : 2, text.size() - at);
      pieces.push_back({at, bytes, bytes});
      at += bytes;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t bytes = std::min(SequenceBytes(lead), text.size() - at);
    char32_t c = bytes == 1 ? lead : lead & (0x7F >> bytes);
    for (size_t i = 1; i < bytes; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    pieces.push_back({at, bytes, CharacterColumns(c)});
    at += bytes;
  }
  return pieces;
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
  size_t columns = 0;
  for (const Piece& piece : Pieces(text)) columns += piece.columns;
  return columns;
}

std::string FitToColumns(const std::string& shown, size_t columns) {
  const std::vector<Piece> pieces = Pieces(shown);
  size_t width = 0;
  for (const Piece& piece : pieces) width += piece.columns;
  if (width <= columns) return shown;
  if (columns <= kEllipsisColumns) return std::string(kEllipsis, std::min(columns, kEllipsisColumns));
  // The end keeps a little less than half: the start tells most names apart, the end their kind.
  const size_t room = columns - kEllipsisColumns;
  const size_t tailRoom = room / 2;
  size_t tail = pieces.size(), tailColumns = 0;
  while (tail > 0 && tailColumns + pieces[tail - 1].columns <= tailRoom)
    tailColumns += pieces[--tail].columns;
  // A combining mark stays with the character it is drawn on.
  while (tail < pieces.size() && pieces[tail].columns == 0) ++tail;
  size_t head = 0, headColumns = 0;
  while (head < tail && headColumns + pieces[head].columns <= room - tailColumns)
    headColumns += pieces[head++].columns;
  const std::string start = shown.substr(0, pieces[head].offset);
  const std::string end = tail == pieces.size() ? std::string() : shown.substr(pieces[tail].offset);
  return start + kEllipsis + end;
}

}  // namespace qencom::host
