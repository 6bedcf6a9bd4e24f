// The 64-byte prefix record as the file layer fills it and reads it. The record opens every file:
// its kind 'S' says a file follows, FileId names it to the library ("FILE1" for every file the
// layer sends), BlockSize gives the size of the blocks that follow, FileSize the file's exact
// byte count (so the receiver cuts the last block's padding), BlockCount the number of blocks,
// and Body, which the library hands through untouched, the file's name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qencom::files {

constexpr int32_t kRecordBlockSize = 64;         // records travel as blocks of this size
constexpr uint64_t kMaxFileSize = 999'999'999;   // FileSize has 9 digits
constexpr uint64_t kMaxBlockCount = 99'999'999;  // BlockCount has 8
constexpr size_t kNameSize = 20;                 // Body
inline constexpr char kSendFileId[] = "FILE1";
inline constexpr char kKindSend = 'S';
inline constexpr char kKindRequest = 'R';

using RecordBytes = std::array<uint8_t, kRecordBlockSize>;

// The fields as QenGetPrefix hands them out: fixed widths, no terminators.
struct RecordFields {
  char lead[5];
  char body[20];
  char kind[1];
  char blockSize[4];
  char fileId[6];
  char fileSize[9];
  char blockCount[8];
  char trail[11];
};
static_assert(sizeof(RecordFields) == kRecordBlockSize, "the fields are the record's bytes");

// The fields of a record as it travels: kRecordBlockSize bytes.
RecordFields FieldsOf(const uint8_t* record);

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
