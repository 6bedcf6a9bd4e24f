#include "files/Printable.h"

#include <cstdio>

namespace qencom::files {
namespace {

// The length of the well-formed UTF-8 sequence at text[at] and its code point; 0 when the
// bytes there are no such sequence (a stray continuation byte, an overlong form, a surrogate,
// a sequence cut short).
size_t Utf8Sequence(const std::string& text, size_t at, uint32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t smallest = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, smallest = 0x80, codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, smallest = 0x800, codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, smallest = 0x10000, codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  constexpr uint32_t kLargest = 0x10FFFF, kSurrogates = 0xD800, kSurrogatesEnd = 0xDFFF;
  if (codePoint < smallest || codePoint > kLargest ||
      (codePoint >= kSurrogates && codePoint <= kSurrogatesEnd))
    return 0;
  return length;
}

// Characters that a terminal acts on or that reorder the text around them.
bool ActsOnTheTerminal(uint32_t codePoint) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00, 0x1F},      // C0 controls, ESC among them
      {0x7F, 0x9F},      // DEL and the C1 controls (CSI is 0x9B)
      {0x200E, 0x200F},  // left-to-right and right-to-left marks
      {0x2028, 0x2029},  // line and paragraph separators
      {0x202A, 0x202E},  // bidirectional embeddings and overrides
      {0x2066, 0x2069},  // bidirectional isolates
  };
  for (const auto& range : kRanges)
    if (codePoint >= range.first && codePoint <= range.last) return true;
  return false;
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  out += escape;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = Utf8Sequence(text, at, codePoint);
    if (length == 0) {
      AppendByteEscape(out, static_cast<unsigned char>(text[at++]));
    } else if (ActsOnTheTerminal(codePoint)) {
      for (size_t i = 0; i < length; ++i)
        AppendByteEscape(out, static_cast<unsigned char>(text[at + i]));
      at += length;
    } else {
      if (text[at] == '\\') out += '\\';
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string HexDigits(const uint8_t* bytes, size_t count) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace qencom::files
