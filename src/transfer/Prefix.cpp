// The prefix exchange: the remote station opens a file transfer with a 64-byte record (or two)
// that says which way the file goes, which file it is and at which block size; this station
// checks it, answers a request with the size of the host's file, and sets the block size of
// the transfer that follows. Records travel as ordinary data blocks at a block size of 64.
#include <algorithm>
#include <array>
#include <optional>

#include "platform/Files.h"
#include "protocol/PrefixRecord.h"
#include "transfer/PrefixAreas.h"
#include "transfer/Transfer.h"

namespace qencom {

namespace {

using prefix::FileId;
using prefix::Record;

// Records are received into, and sent from, a buffer that holds the largest block, so that no
// block size the link could be left at reaches past it.
using RecordBuffer = std::array<uint8_t, kMaxBlockSize + 1>;

// A file that is not there, or that cannot be read, is one this station cannot offer; the
// number is the one the sequence error also has.
constexpr ResultCode kFileNotOffered = kSequenceError;
// A file whose size cannot be announced: empty, or too large for the record's digits.
constexpr ResultCode kSizeNotAnnounceable = kPrefixEmptyFile;

using HostPaths = std::array<const char*, prefix::kHostPaths>;

bool IsKnownKind(uint8_t kind) {
  return kind == prefix::kKindSend || kind == prefix::kKindRequest || kind == prefix::kKindBoth;
}

Record RecordIn(const RecordBuffer& work) {
  Record record;
  std::copy_n(work.begin(), record.size(), record.begin());
  return record;
}

// Receives one record as a data block; a result other than 0 leaves record as it was.
ResultCode ReceiveRecord(Transfer& transfer, Record& record) {
  RecordBuffer work{};
  const ResultCode result = transfer.Receive(work.data());
  if (result == kOk) record = RecordIn(work);
  return result;
}

ResultCode SendRecord(Transfer& transfer, const Record& record) {
  RecordBuffer work{};
  std::copy(record.begin(), record.end(), work.begin());
  return transfer.Send(work.data(), Pacing::kUnpaced);
}

// The host file a request names, as far as the exchange needs it: its size, or why it cannot
// be offered.
struct HostFile {
  ResultCode refusal;  // kOk when the file can be offered
  uint64_t size;
};

HostFile LookUpHostFile(const char* path) {
  uint64_t size = 0;
  if (path == nullptr) return {kFileNotOffered, 0};
  switch (platform::LookUpFile(path, size)) {
    case platform::FileLookup::Found:
      return {size == 0 ? kSizeNotAnnounceable : kOk, size};
    case platform::FileLookup::Missing:
    case platform::FileLookup::Unreadable:
      break;
  }
  return {kFileNotOffered, 0};
}

const char* PathOf(FileId id, const HostPaths& paths) {
  std::optional<size_t> index = prefix::PathIndexOf(id);
  return index ? paths[*index] : nullptr;
}

// The first record's identifier must be known and fit its kind: the update file can only be
// asked for, a remote station never sends one.
bool IdentifierFitsKind(const Record& record) {
  const FileId id = prefix::ReadFileId(record);
  if (id == FileId::kUnknown) return false;
  return id != FileId::kUpdate || record[prefix::kKind.offset] == prefix::kKindRequest;
}

// Keeps the record just received in area, then receives the next one.
ResultCode KeepAndReceiveNext(Transfer& transfer, PrefixAreas& areas, size_t area, Record& next) {
  areas[area] = areas[prefix::kWorkArea];
  return ReceiveRecord(transfer, next);
}

// Kind 'R': the remote station ends its transmission, and this station answers with a record
// of kind 'S' that carries the size and block count of the requested file.
ResultCode AnswerRequest(Transfer& transfer, Line& line, PrefixAreas& areas, const HostPaths& paths,
                         int32_t blockSize) {
  Record further{};
  const ResultCode ended = KeepAndReceiveNext(transfer, areas, prefix::kRequestArea, further);
  if (ended != kEndOfTransmission) return ended;

  const FileId id = prefix::ReadFileId(areas[prefix::kWorkArea]);
  const HostFile file = LookUpHostFile(PathOf(id, paths));
  if (file.refusal != kOk) return file.refusal;
  const std::optional<prefix::Announcement> announced = prefix::Announce(file.size, blockSize);
  if (!announced) return kSizeNotAnnounceable;
  for (size_t area : {prefix::kWorkArea, prefix::kRequestArea}) {
    prefix::WriteDigits(areas[area], prefix::kFileSize, announced->size);
    prefix::WriteDigits(areas[area], prefix::kBlockCount, announced->blocks);
  }

  Record answer = areas[prefix::kWorkArea];
  answer[prefix::kKind.offset] = prefix::kKindSend;
  const ResultCode sent = SendRecord(transfer, answer);
  if (sent != kOk) return sent;
  line.SetBlockSize(blockSize);
  return kPrefixRequest;
}

// Kind 'B': the second record is the remote station's request, answered later by the reverse
// record; its size and count are prepared now.
ResultCode PrepareBothWays(Transfer& transfer, Line& line, PrefixAreas& areas,
                           const HostPaths& paths, int32_t blockSize) {
  Record second{};
  const ResultCode received = KeepAndReceiveNext(transfer, areas, prefix::kFirstArea, second);
  if (received != kOk) return received;
  areas[prefix::kRequestArea] = second;

  // Only the five host files and the dummy can be asked for this way.
  const FileId id = prefix::ReadFileId(second);
  if (id == FileId::kUnknown || id == FileId::kUpdate) return kPrefixFileId;

  // The dummy names no file: the remote station's own size and count stand.
  if (id != FileId::kDummy) {
    const HostFile file = LookUpHostFile(PathOf(id, paths));
    if (file.refusal != kOk) return file.refusal;
    const std::optional<int32_t> reverseBlockSize = prefix::ReadBlockSize(second);
    if (!reverseBlockSize) return kPrefixBlockSize;
    const std::optional<prefix::Announcement> announced =
        prefix::Announce(file.size, *reverseBlockSize);
    if (!announced) return kSizeNotAnnounceable;
    prefix::WriteDigits(areas[prefix::kWorkArea], prefix::kFileSize, announced->size);
    for (size_t area : {prefix::kWorkArea, prefix::kRequestArea})
      prefix::WriteDigits(areas[area], prefix::kBlockCount, announced->blocks);
  }

  line.SetBlockSize(blockSize);
  return kPrefixBoth;
}

// The results of an exchange that agreed the block size of the transfer that follows.
bool IsAcceptedExchange(ResultCode result) {
  return result == kPrefixSend || result == kPrefixRequest || result == kPrefixBoth;
}

// The kind a selector asks for: exactly one letter, then the terminator.
std::optional<uint8_t> AskedKind(const char* selector) {
  if (selector[0] == '\0' || selector[1] != '\0') return std::nullopt;
  return static_cast<uint8_t>(selector[0]);
}

}  // namespace

void Transfer::Opening() {
  FPrefix[prefix::kFirstArea].fill(0);
  FPrefix[prefix::kRequestArea].fill(0);
}

ResultCode Transfer::OpenPrefixRecv(const char* File1Path, const char* File2Path,
                                    const char* File3Path, const char* File4Path,
                                    const char* File5Path, const char* UpdatePath) {
  const HostPaths paths = {File1Path, File2Path, File3Path, File4Path, File5Path, UpdatePath};
  // The host sizes its receive buffers by the block size it set: an exchange that does not end
  // with an agreed block size must leave that one, not the record's, for the next receive.
  const int32_t hostBlockSize = line_.BlockSize();
  line_.SetBlockSize(kPrefixSize);
  const ResultCode result = [&]() -> ResultCode {
    Record first{};
    const ResultCode received = ReceiveRecord(*this, first);
    if (received != kOk) return received;

    const uint8_t kind = first[prefix::kKind.offset];
    if (!IsKnownKind(kind)) return kPrefixKind;
    for (auto& area : FPrefix) area.fill(0);
    FPrefix[prefix::kWorkArea] = first;
    const std::optional<int32_t> blockSize = prefix::ReadBlockSize(first);
    if (!blockSize) return kPrefixBlockSize;
    if (!IdentifierFitsKind(first)) return kPrefixFileId;

    switch (kind) {
      case prefix::kKindSend:
        FPrefix[prefix::kFirstArea] = first;
        line_.SetBlockSize(*blockSize);
        return kPrefixSend;
      case prefix::kKindRequest:
        return AnswerRequest(*this, line_, FPrefix, paths, *blockSize);
      default:
        return PrepareBothWays(*this, line_, FPrefix, paths, *blockSize);
    }
  }();
  if (!IsAcceptedExchange(result)) line_.RestoreBlockSize(hostBlockSize);
  return result;
}

ResultCode Transfer::GetPrefix(const char* Selector, char* Lead, char* Body, char* Kind,
                               char* BlockSize, char* FileId, char* FileSize, char* BlockCount,
                               char* Trail) {
  const std::array<char*, prefix::kFields.size()> destinations = {
      Lead, Body, Kind, BlockSize, FileId, FileSize, BlockCount, Trail};
  if (Selector == nullptr ||
      std::any_of(destinations.begin(), destinations.end(), [](char* d) { return !d; }))
    return kPrefixKind;

  // 'S' and 'B' are held as the first record, 'R' as the request.
  const std::optional<uint8_t> asked = AskedKind(Selector);
  if (!asked) return kPrefixKind;
  const bool first = *asked == prefix::kKindSend || *asked == prefix::kKindBoth;
  if (!first && *asked != prefix::kKindRequest) return kPrefixKind;
  const Record& held = FPrefix[first ? prefix::kFirstArea : prefix::kRequestArea];
  if (held[prefix::kKind.offset] != *asked) return kPrefixKind;

  for (size_t i = 0; i < destinations.size(); ++i)
    prefix::CopyField(held, prefix::kFields[i], destinations[i]);
  return kOk;
}

ResultCode Transfer::SendReversePrefix() {
  const Record& request = FPrefix[prefix::kRequestArea];
  const std::optional<int32_t> reverseBlockSize = prefix::ReadBlockSize(request);
  if (!reverseBlockSize) return kPrefixBlockSize;

  // As in OpenPrefixRecv: a reverse record that is not acknowledged leaves the host's size.
  const int32_t hostBlockSize = line_.BlockSize();
  line_.SetBlockSize(kPrefixSize);
  Record reverse = request;
  const Record& prepared = FPrefix[prefix::kWorkArea];
  for (prefix::Field field : {prefix::kFileSize, prefix::kBlockCount})
    std::copy_n(prepared.begin() + field.offset, field.length, reverse.begin() + field.offset);
  const ResultCode sent = SendRecord(*this, reverse);
  line_.RestoreBlockSize(sent == kOk ? *reverseBlockSize : hostBlockSize);
  return sent;
}

}  // namespace qencom
