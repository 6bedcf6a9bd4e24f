#include "protocol/PrefixRecord.h"

#include <cstring>
#include <limits>

namespace qencom::prefix {

namespace {

constexpr char kBlank = ' ';
constexpr std::string_view kHexLeadDollar = "$";
constexpr std::string_view kHexLeadZeroX = "0x";
constexpr int kDecimal = 10;
constexpr int kHexadecimal = 16;

constexpr uint64_t PowerOfTen(size_t digits) {
  uint64_t value = 1;
  for (size_t i = 0; i < digits; ++i) value *= kDecimal;
  return value;
}

// The first value that no longer fits a field of decimal digits.
constexpr uint64_t Capacity(Field field) {
  return PowerOfTen(field.length);
}

std::optional<int> DigitValue(char c, int base) {
  int value;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + kDecimal;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + kDecimal;
  else
    return std::nullopt;
  if (value >= base) return std::nullopt;
  return value;
}

std::string_view UpToNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::string_view FieldBytes(const Record& record, Field field) {
  return {reinterpret_cast<const char*>(record.data() + field.offset), field.length};
}

std::string_view FieldText(const Record& record, Field field) {
  return UpToNul(FieldBytes(record, field));
}

void CopyField(const Record& record, Field field, char* destination) {
  std::memcpy(destination, record.data() + field.offset, field.length);
}

FileId FileIdOf(std::string_view field) {
  for (size_t i = 0; i < kShortIds.size(); ++i)
    if (field.substr(0, kShortIdLength) == kShortIds[i]) return static_cast<FileId>(i);
  if (field == kUpdateId) return FileId::kUpdate;
  return FileId::kUnknown;
}

FileId ReadFileId(const Record& record) {
  return FileIdOf(FieldBytes(record, kFileId));
}

std::optional<size_t> PathIndexOf(FileId id) {
  switch (id) {
    case FileId::kFile1:
    case FileId::kFile2:
    case FileId::kFile3:
    case FileId::kFile4:
    case FileId::kFile5:
      return static_cast<size_t>(id);
    case FileId::kUpdate:
      return kHostPaths - 1;
    case FileId::kDummy:
    case FileId::kUnknown:
      break;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  text = UpToNul(text);
  size_t pos = text.find_first_not_of(kBlank);
  if (pos == std::string_view::npos) return std::nullopt;
  text.remove_prefix(pos);

  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = kDecimal;
  for (std::string_view lead : {kHexLeadDollar, kHexLeadZeroX}) {
    if (text.starts_with(lead)) {
      base = kHexadecimal;
      text.remove_prefix(lead.size());
      break;
    }
  }
  if (text.empty()) return std::nullopt;

  // Beyond the 32-bit range a text is no number, as for every other integer of the protocol.
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (char c : text) {
    std::optional<int> digit = DigitValue(c, base);
    if (!digit) return std::nullopt;
    value = value * base + *digit;
    if (value > kLimit + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > kLimit || value < -kLimit - 1) return std::nullopt;
  return value;
}

std::optional<int32_t> BlockSizeOf(std::string_view field) {
  std::optional<int64_t> value = ParseInteger(field);
  if (!value || *value < QENCOM_MIN_BLOCK || *value > QENCOM_MAX_BLOCK) return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<int32_t> ReadBlockSize(const Record& record) {
  return BlockSizeOf(FieldBytes(record, kBlockSizeText));
}

std::optional<Announcement> Announce(uint64_t size, int32_t blockSize) {
  if (blockSize < QENCOM_MIN_BLOCK) return std::nullopt;
  const uint64_t perBlock = static_cast<uint64_t>(blockSize);
  if (size >= Capacity(kFileSize)) return std::nullopt;
  const uint64_t blocks = (size + perBlock - 1) / perBlock;
  if (blocks >= Capacity(kBlockCount)) return std::nullopt;
  return Announcement{size, blocks};
}

void WriteDigits(Record& record, Field field, uint64_t value) {
  for (size_t i = field.length; i-- > 0;) {
    record[field.offset + i] = static_cast<uint8_t>('0' + value % kDecimal);
    value /= kDecimal;
  }
}

}  // namespace qencom::prefix
