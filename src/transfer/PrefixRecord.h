// The 64-byte prefix record that opens a file transfer: its layout, its kinds and file
// identifiers, and how its texts are read and written. Remote stations send and expect this
// layout byte for byte; every field is fixed-width text without a terminator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "link/QENCOM.h"

namespace qencom::prefix {

using Record = std::array<uint8_t, kPrefixSize>;

struct Field {
  size_t offset;
  size_t length;
};

constexpr Field kLead{0, 5};
constexpr Field kBody{5, 20};
constexpr Field kKind{25, 1};
constexpr Field kBlockSizeText{26, 4};
constexpr Field kFileId{30, 6};
constexpr Field kFileSize{36, 9};
constexpr Field kBlockCount{45, 8};
constexpr Field kTrail{53, 11};

// The fields in record order, as the host receives them.
constexpr std::array<Field, 8> kFields = {kLead,   kBody,     kKind,       kBlockSizeText,
                                          kFileId, kFileSize, kBlockCount, kTrail};

static_assert(kTrail.offset + kTrail.length == kPrefixSize);

// Kinds (byte 25): which way the named file goes.
constexpr uint8_t kKindSend = 'S';     // the remote station sends the file
constexpr uint8_t kKindRequest = 'R';  // the remote station asks for the file
constexpr uint8_t kKindBoth = 'B';     // both ways: a second record, the request, follows

// The records' areas in TMdQencom::FPrefix.
constexpr size_t kWorkArea = 0;     // first record, with the size and count of the request
constexpr size_t kFirstArea = 1;    // first record as received (kinds 'S' and 'B')
constexpr size_t kRequestArea = 2;  // the request, or the second record of a both-ways exchange

// File identifiers (bytes 30..35). The five-character ones match on their first five
// characters whatever the sixth is; the update file's identifier must fill the field exactly.
enum class FileId { kFile1, kFile2, kFile3, kFile4, kFile5, kDummy, kUpdate, kUnknown };

constexpr size_t kShortIdLength = 5;
constexpr std::array<std::string_view, 6> kShortIds = {"FILE1", "FILE2", "FILE3",
                                                       "FILE4", "FILE5", "DMY01"};
constexpr std::string_view kUpdateId = "UPDATE";
static_assert(kUpdateId.size() == kFileId.length);

// The host names one path per identifier that stands for a file: FILE1..FILE5, then UPDATE.
constexpr size_t kHostPaths = 6;

std::string_view FieldText(const Record& record, Field field);
void CopyField(const Record& record, Field field, char* destination);

FileId ReadFileId(const Record& record);

// The index among the host's paths of the file an identifier names; none for the dummy and
// for unknown identifiers.
std::optional<size_t> PathIndexOf(FileId id);

// An integer as a remote station writes it, read up to the first NUL: optional leading
// blanks, an optional sign, then decimal digits, or hexadecimal digits after "$" or "0x".
// Nothing may follow the digits.
std::optional<int64_t> ParseInteger(std::string_view text);

// The record's block size, when it reads as a number within 1..4096.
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
