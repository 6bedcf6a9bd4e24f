#include "qencom/Record.h"

#include <algorithm>
#include <cstring>

namespace qencom::host {
namespace {

// Offsets and widths of the record's fields.
constexpr size_t kBodyAt = 5;
constexpr size_t kKindAt = 25;
constexpr size_t kBlockSizeAt = 26, kBlockSizeWidth = 4;
constexpr size_t kFileIdAt = 30, kFileIdWidth = 6;
constexpr size_t kFileSizeAt = 36, kFileSizeWidth = 9;
constexpr size_t kBlockCountAt = 45, kBlockCountWidth = 8;
constexpr size_t kExtensionKept = 8;  // longest extension that a shortened name keeps
inline constexpr char kFallbackName[] = "received.bin";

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

// The block size as text up to the first NUL, with optional leading blanks.
std::optional<int32_t> BlockSizeOf(const char* field) {
  size_t at = 0;
  while (at < kBlockSizeWidth && field[at] == ' ') ++at;
  size_t end = at;
  while (end < kBlockSizeWidth && field[end] != '\0') ++end;
  if (end == at) return std::nullopt;
  auto value = Digits(field + at, end - at);
  if (!value || *value < 1 || *value > 4096) return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::string Text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

}  // namespace

uint64_t BlocksFor(uint64_t size, int32_t blockSize) {
  const auto block = static_cast<uint64_t>(blockSize);
  return size / block + (size % block != 0 ? 1 : 0);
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
    why = "its block size \"" + Text(fields.blockSize, sizeof fields.blockSize) +
          "\" is not a number from 1 to 4096";
    return std::nullopt;
  }
  if (!size || !count) {
    why = "its file size \"" + std::string(fields.fileSize, sizeof fields.fileSize) +
          "\" or block count \"" + std::string(fields.blockCount, sizeof fields.blockCount) +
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

std::string NameForRecord(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() <= kNameSize) return name;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kExtensionKept) {
    const std::string extension = name.substr(dot);
    return name.substr(0, kNameSize - extension.size()) + extension;
  }
  return name.substr(0, kNameSize);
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

}  // namespace qencom::host
