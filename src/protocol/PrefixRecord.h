// The prefix record that opens a file transfer: its layout, its kinds and file identifiers, and
// how its texts are read and written. Remote stations send and expect this layout byte for byte;
// every field is fixed-width text without a terminator. The numbers are the public header's, so
// that hosts and bindings read the record as the library does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qencom00.h"

namespace qencom::prefix {

constexpr size_t kRecordSize = QENCOM_PREFIX_SIZE;
using Record = std::array<uint8_t, kRecordSize>;

struct Field {
  size_t offset;
  size_t length;
};

constexpr Field kLead{QENCOM_PREFIX_LEAD_OFFSET, QENCOM_PREFIX_LEAD_WIDTH};
constexpr Field kBody{QENCOM_PREFIX_BODY_OFFSET, QENCOM_PREFIX_BODY_WIDTH};
constexpr Field kKind{QENCOM_PREFIX_KIND_OFFSET, QENCOM_PREFIX_KIND_WIDTH};
constexpr Field kBlockSizeText{QENCOM_PREFIX_BLOCK_SIZE_OFFSET, QENCOM_PREFIX_BLOCK_SIZE_WIDTH};
constexpr Field kFileId{QENCOM_PREFIX_FILE_ID_OFFSET, QENCOM_PREFIX_FILE_ID_WIDTH};
constexpr Field kFileSize{QENCOM_PREFIX_FILE_SIZE_OFFSET, QENCOM_PREFIX_FILE_SIZE_WIDTH};
constexpr Field kBlockCount{QENCOM_PREFIX_BLOCK_COUNT_OFFSET, QENCOM_PREFIX_BLOCK_COUNT_WIDTH};
constexpr Field kTrail{QENCOM_PREFIX_TRAIL_OFFSET, QENCOM_PREFIX_TRAIL_WIDTH};

// The fields in record order, as the host receives them.
constexpr std::array<Field, 8> kFields = {kLead,   kBody,     kKind,       kBlockSizeText,
                                          kFileId, kFileSize, kBlockCount, kTrail};

// The published offsets must tile the record: each field starts where the one before ends.
constexpr bool FieldsTileRecord() {
  size_t next = 0;
  for (const Field& field : kFields) {
    if (field.offset != next) return false;
    next += field.length;
  }
  return next == kRecordSize;
}
static_assert(FieldsTileRecord());

// Kinds (the Kind field): which way the named file goes.
constexpr uint8_t kKindSend = QENCOM_PREFIX_KIND_SEND;
constexpr uint8_t kKindRequest = QENCOM_PREFIX_KIND_REQUEST;
constexpr uint8_t kKindBoth = QENCOM_PREFIX_KIND_BOTH;

// File identifiers. The five-character ones match on their first five characters whatever the
// sixth is; the update file's identifier must fill the field exactly.
enum class FileId { kFile1, kFile2, kFile3, kFile4, kFile5, kDummy, kUpdate, kUnknown };

constexpr size_t kShortIdLength = QENCOM_FILE_ID_COMPARED;
constexpr std::array<std::string_view, 6> kShortIds = {QENCOM_FILE_ID_1, QENCOM_FILE_ID_2,
                                                       QENCOM_FILE_ID_3, QENCOM_FILE_ID_4,
                                                       QENCOM_FILE_ID_5, QENCOM_FILE_ID_DUMMY};
constexpr std::string_view kUpdateId = QENCOM_FILE_ID_UPDATE;
static_assert(kUpdateId.size() == kFileId.length);

// The host names one path per identifier that stands for a file: FILE1..FILE5, then UPDATE.
constexpr size_t kHostPaths = QENCOM_HOST_FILES;

// A field's bytes, all of them.
std::string_view FieldBytes(const Record& record, Field field);
// A field's text up to its first NUL.
std::string_view FieldText(const Record& record, Field field);
void CopyField(const Record& record, Field field, char* destination);

// The identifier that a FileId field's bytes name.
FileId FileIdOf(std::string_view field);
FileId ReadFileId(const Record& record);

// The index among the host's paths of the file an identifier names; none for the dummy and
// for unknown identifiers.
std::optional<size_t> PathIndexOf(FileId id);

// An integer as a remote station writes it, read up to the first NUL: optional leading
// blanks, an optional sign, then decimal digits, or hexadecimal digits after "$" or "0x".
// Nothing may follow the digits.
std::optional<int64_t> ParseInteger(std::string_view text);

// The block size a BlockSize field's bytes carry, when it reads as a number of a block size a
// link may have. The one rule for every reader of a record.
std::optional<int32_t> BlockSizeOf(std::string_view field);
std::optional<int32_t> ReadBlockSize(const Record& record);

// The size and block count of a file as they are announced in a record.
struct Announcement {
  uint64_t size;
  uint64_t blocks;
};

// Fails when the size or the block count has more digits than its field holds: such a file
// is never announced with cut digits.
std::optional<Announcement> Announce(uint64_t size, int32_t blockSize);

// Writes value as zero-padded decimal digits filling the field; value must fit.
void WriteDigits(Record& record, Field field, uint64_t value);

}  // namespace qencom::prefix
