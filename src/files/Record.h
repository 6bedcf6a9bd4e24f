// The 64-byte prefix record as the file layer fills it and reads it. The record opens every file:
// its kind 'S' says a file follows, FileId names it to the library ("FILE1" for every file the
// layer sends), BlockSize gives the size of the blocks that follow, FileSize the file's exact
// byte count (so the receiver cuts the last block's padding), BlockCount the number of blocks,
// and Body, which the library hands through untouched, the file's name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qencom00.h"

namespace qencom::files {

// The largest number a field of this many decimal digits holds.
constexpr uint64_t LargestInDigits(size_t digits) {
  uint64_t value = 1;
  for (size_t i = 0; i < digits; ++i) value *= 10;
  return value - 1;
}

constexpr int32_t kRecordBlockSize = QENCOM_PREFIX_SIZE;  // records travel as blocks of this size
constexpr uint64_t kMaxFileSize = LargestInDigits(QENCOM_PREFIX_FILE_SIZE_WIDTH);
constexpr uint64_t kMaxBlockCount = LargestInDigits(QENCOM_PREFIX_BLOCK_COUNT_WIDTH);
constexpr size_t kNameSize = QENCOM_PREFIX_BODY_WIDTH;
inline constexpr char kSendFileId[] = QENCOM_FILE_ID_1;
inline constexpr char kKindSend = QENCOM_PREFIX_KIND_SEND;
inline constexpr char kKindRequest = QENCOM_PREFIX_KIND_REQUEST;

using RecordBytes = std::array<uint8_t, kRecordBlockSize>;

// The fields as QenGetPrefix hands them out: fixed widths, no terminators.
struct RecordFields {
  char lead[QENCOM_PREFIX_LEAD_WIDTH];
  char body[QENCOM_PREFIX_BODY_WIDTH];
  char kind[QENCOM_PREFIX_KIND_WIDTH];
  char blockSize[QENCOM_PREFIX_BLOCK_SIZE_WIDTH];
  char fileId[QENCOM_PREFIX_FILE_ID_WIDTH];
  char fileSize[QENCOM_PREFIX_FILE_SIZE_WIDTH];
  char blockCount[QENCOM_PREFIX_BLOCK_COUNT_WIDTH];
  char trail[QENCOM_PREFIX_TRAIL_WIDTH];
};
static_assert(sizeof(RecordFields) == kRecordBlockSize, "the fields are the record's bytes");
static_assert(offsetof(RecordFields, body) == QENCOM_PREFIX_BODY_OFFSET &&
                  offsetof(RecordFields, kind) == QENCOM_PREFIX_KIND_OFFSET &&
                  offsetof(RecordFields, blockSize) == QENCOM_PREFIX_BLOCK_SIZE_OFFSET &&
                  offsetof(RecordFields, fileId) == QENCOM_PREFIX_FILE_ID_OFFSET &&
                  offsetof(RecordFields, fileSize) == QENCOM_PREFIX_FILE_SIZE_OFFSET &&
                  offsetof(RecordFields, blockCount) == QENCOM_PREFIX_BLOCK_COUNT_OFFSET &&
                  offsetof(RecordFields, trail) == QENCOM_PREFIX_TRAIL_OFFSET,
              "the fields lie where the record has them");

// The fields of a record as it travels: kRecordBlockSize bytes.
RecordFields FieldsOf(const uint8_t* record);

// A record as this layer reads it. Its texts (the identifier and the name) end at their first NUL
// and lose the blanks behind them; the block size is read as the library reads it.
struct FileRecord {
  char kind = kKindSend;
  std::string fileId = kSendFileId;
  int32_t blockSize = 0;
  uint64_t fileSize = 0;
  uint64_t blockCount = 0;
  std::string name;  // at most kNameSize bytes
};

// Blocks that carry size bytes: the size divided by the block size, rounded up.
uint64_t BlocksFor(uint64_t size, int32_t blockSize);

RecordBytes BuildRecord(const FileRecord& record);

// Reads a record; nothing, with the reason in why, when its numbers are not digits or do not
// agree with each other.
std::optional<FileRecord> ParseRecord(const RecordFields& fields, std::string& why);

// The last part of a path, trailing slashes aside.
std::string BaseName(const std::string& path);

// The name a file is announced under: the last part of its path, shortened to the record's
// 20 bytes with its extension kept where it fits, and never cut inside a UTF-8 character.
std::string NameForRecord(const std::string& path);

// The names of the files of one batch, in order: each as NameForRecord gives it, but a name
// that an earlier file of the batch already carries (letter case aside, since the receiver's
// system may not tell cases apart) gets "~1", "~2", ... before its extension, shortened again
// to fit, so that no file of the batch lands on another.
std::vector<std::string> NamesForBatch(const std::vector<std::string>& paths);

// A received name made safe to write inside the receiving directory: no directory part, no
// "." or "..", no control characters; such bytes become '_', and a name with nothing left
// becomes "received.bin".
std::string SafeFileName(const std::string& name);

}  // namespace qencom::files
