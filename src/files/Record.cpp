#include "files/Record.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <set>

#include "files/Paths.h"
#include "files/Printable.h"

namespace qencom::files {
namespace {

// Offsets and widths of the record's fields.
constexpr size_t kBodyAt = offsetof(RecordFields, body);
constexpr size_t kKindAt = offsetof(RecordFields, kind);
constexpr size_t kBlockSizeAt = offsetof(RecordFields, blockSize),
                 kBlockSizeWidth = sizeof(RecordFields::blockSize);
constexpr size_t kFileIdAt = offsetof(RecordFields, fileId),
                 kFileIdWidth = sizeof(RecordFields::fileId);
constexpr size_t kFileSizeAt = offsetof(RecordFields, fileSize),
                 kFileSizeWidth = sizeof(RecordFields::fileSize);
constexpr size_t kBlockCountAt = offsetof(RecordFields, blockCount),
                 kBlockCountWidth = sizeof(RecordFields::blockCount);
constexpr size_t kExtensionKept = 8;  // longest extension that a shortened name keeps
inline constexpr char kFallbackName[] = "received.bin";
inline constexpr char kDistinctMark[] = "~";  // before the number that tells names apart
constexpr char kPad = ' ';

void PutDigits(RecordBytes& record, size_t at, size_t width, uint64_t value) {
  for (size_t i = width; i-- > 0; value /= 10)
    record[at + i] = static_cast<uint8_t>('0' + value % 10);
}

// A fixed-width decimal field, all digits.
std::optional<uint64_t> Digits(const char* field, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    if (field[i] < '0' || field[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(field[i] - '0');
  }
  return value;
}

// The block size as the library reads it, so that a record it takes is one this layer takes.
std::optional<int32_t> BlockSizeOf(const char* field) {
  const int32_t size = qencom_prefix_block_size(field);
  if (size == 0) return std::nullopt;
  return size;
}

// A field's bytes up to its first NUL.
std::string UpToNul(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// A text field as this layer takes it: up to its first NUL, without the blanks that stations
// which fill fixed-width fields with blanks rather than NULs leave behind it.
std::string Text(const char* field, size_t width) {
  std::string text = UpToNul(field, width);
  text.erase(text.find_last_not_of(kPad) + 1);
  return text;
}

// The longest start of text of at most limit bytes that ends between two UTF-8 characters.
size_t CharacterBoundary(const std::string& text, size_t limit) {
  if (limit >= text.size()) return text.size();
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// A file's name as stem and the extension a shortened name keeps (empty when it has none
// short enough).
struct NameParts {
  std::string stem;
  std::string extension;
};

NameParts Split(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kExtensionKept)
    return {name.substr(0, dot), name.substr(dot)};
  return {name, {}};
}

// The name with mark before its extension, shortened to the record's bytes by cutting the
// stem at a character boundary.
std::string Fitted(const NameParts& parts, const std::string& mark) {
  std::string extension = parts.extension;
  if (mark.size() + extension.size() > kNameSize) extension.clear();
  const size_t room = kNameSize - mark.size() - extension.size();
  return parts.stem.substr(0, CharacterBoundary(parts.stem, room)) + mark + extension;
}

// Names that a receiver on a system that does not tell letter cases apart would take for one.
std::string Folded(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}


}  // namespace

uint64_t BlocksFor(uint64_t size, int32_t blockSize) {
  const auto block = static_cast<uint64_t>(blockSize);
  return size / block + (size % block != 0 ? 1 : 0);
}

RecordFields FieldsOf(const uint8_t* record) {
  RecordFields fields;
  std::memcpy(&fields, record, sizeof fields);
  return fields;
}

RecordBytes BuildRecord(const FileRecord& record) {
  RecordBytes bytes{};
  std::memcpy(bytes.data() + kBodyAt, record.name.data(), std::min(record.name.size(), kNameSize));
  bytes[kKindAt] = static_cast<uint8_t>(record.kind);
  PutDigits(bytes, kBlockSizeAt, kBlockSizeWidth, static_cast<uint64_t>(record.blockSize));
  std::memcpy(bytes.data() + kFileIdAt, record.fileId.data(),
              std::min(record.fileId.size(), kFileIdWidth));
  PutDigits(bytes, kFileSizeAt, kFileSizeWidth, record.fileSize);
  PutDigits(bytes, kBlockCountAt, kBlockCountWidth, record.blockCount);
  return bytes;
}

std::optional<FileRecord> ParseRecord(const RecordFields& fields, std::string& why) {
  FileRecord record;
  record.kind = fields.kind[0];
  record.fileId = Text(fields.fileId, sizeof fields.fileId);
  record.name = Text(fields.body, sizeof fields.body);
  auto blockSize = BlockSizeOf(fields.blockSize);
  auto size = Digits(fields.fileSize, sizeof fields.fileSize);
  auto count = Digits(fields.blockCount, sizeof fields.blockCount);
  if (!blockSize) {
    why = "its block size \"" + Printable(UpToNul(fields.blockSize, sizeof fields.blockSize)) +
          "\" is not a number from " + std::to_string(QENCOM_MIN_BLOCK) + " to " +
          std::to_string(QENCOM_MAX_BLOCK);
    return std::nullopt;
  }
  if (!size || !count) {
    why = "its file size \"" + Printable(std::string(fields.fileSize, sizeof fields.fileSize)) +
          "\" or block count \"" +
          Printable(std::string(fields.blockCount, sizeof fields.blockCount)) +
          "\" is not all digits";
    return std::nullopt;
  }
  record.blockSize = *blockSize;
  record.fileSize = *size;
  record.blockCount = *count;
  if (record.blockCount != BlocksFor(record.fileSize, record.blockSize)) {
    why = "it announces " + std::to_string(record.blockCount) + " blocks for " +
          std::to_string(record.fileSize) + " bytes in blocks of " +
          std::to_string(record.blockSize);
    return std::nullopt;
  }
  return record;
}

std::string BaseName(const std::string& path) {
  return LastPart(path);
}

std::string NameForRecord(const std::string& path) {
  const std::string name = BaseName(path);
  if (name.size() <= kNameSize) return name;
  return Fitted(Split(name), {});
}

std::vector<std::string> NamesForBatch(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const auto& path : paths) {
    std::string name = NameForRecord(path);
    const NameParts parts = Split(BaseName(path));
    for (size_t number = 1; taken.count(Folded(name)) != 0; ++number)
      name = Fitted(parts, std::string(kDistinctMark).append(std::to_string(number)));
    taken.insert(Folded(name));
    names.push_back(name);
  }
  return names;
}

std::string SafeFileName(const std::string& name) {
  std::string safe;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    safe += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) ? '_' : c;
  }
  if (safe.empty() || safe == "." || safe == "..") return kFallbackName;
  return safe;
}

}  // namespace qencom::files
