#include "files/Receiving.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "files/Paths.h"
#include "files/Printable.h"
#include "files/Sha256.h"

namespace qencom::files {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLargestBlock = QENCOM_MAX_BLOCK;
inline constexpr char kSelectorSend[] = "S";
// Temporary files: ".qencom-", the receiving process's id, '-', six random characters,
// ".part". The id lets a later receiver tell the leftovers of a process that died from the
// files of one that still runs.
inline constexpr char kTempPrefix[] = ".qencom-";
inline constexpr char kTempSuffix[] = ".part";
constexpr size_t kLongestPid = 10;  // decimal digits of the largest process id
inline constexpr char kDistinctMark[] = "~";
// A block whose frame damage broke is awaited again as often as the receiving procedure awaits a
// block with a bad check.
constexpr int32_t kBrokenFrameRetries = 6;
// How often a name taken by another file is exchanged for the next free one before giving up.
constexpr int kReserveAttempts = 100;

bool IsDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Whether anything, a dangling link too, has this name.
bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The process id in the name of one of the layer's temporary files; 0 when the name is none.
uint64_t TempFileOwner(const std::string& name) {
  const size_t prefix = sizeof kTempPrefix - 1, random = platform::kPartRandomLength,
               suffix = sizeof kTempSuffix - 1;
  if (name.size() <= prefix + random + suffix + 1 || name.compare(0, prefix, kTempPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kTempSuffix) != 0)
    return 0;
  const size_t dash = name.size() - suffix - random - 1;
  if (name[dash] != '-' || dash - prefix > kLongestPid) return 0;
  uint64_t pid = 0;
  for (size_t i = prefix; i < dash; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    pid = pid * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  for (size_t i = dash + 1; i < dash + 1 + random; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return 0;
  return pid;
}

Outcome CreateTemp(const std::string& directory, std::unique_ptr<platform::PartFile>& out) {
  std::string error;
  // The platform's failed call leaves its errno; a system that sets none leaves 0.
  errno = 0;
  out = platform::PartFile::Create(directory, kTempPrefix, kTempSuffix, error);
  const int why = errno;
  if (!out) return FileFailure("cannot write in " + directory + ": " + error, directory, why);
  return std::nullopt;
}

// Moves the file to its final name; without overwrite an existing file there is kept.
Outcome Commit(platform::PartFile& temp, const std::string& final, bool overwrite) {
  std::string error;
  errno = 0;
  const platform::PartFile::Commit moved = temp.MoveTo(final, overwrite, error);
  const int why = errno;
  switch (moved) {
    case platform::PartFile::Commit::kDone:
      return std::nullopt;
    case platform::PartFile::Commit::kExists:
      return FileFailure(Printable(final) + " exists", final, EEXIST, QENCOM_HINT_OVERWRITE);
    case platform::PartFile::Commit::kFailed:
      break;
  }
  return FileFailure("cannot write " + Printable(final) + ": " + error, final, why);
}

// The first of name, name~1, name~2, ... (the mark before the extension) free in folder.
std::string DistinctPath(const std::string& folder, const std::string& name) {
  if (!Exists(folder + "/" + name)) return folder + "/" + name;
  const auto dot = name.rfind('.');
  const bool extension = dot != std::string::npos && dot > 0;
  const std::string stem = extension ? name.substr(0, dot) : name;
  const std::string tail = extension ? name.substr(dot) : std::string();
  for (size_t number = 1;; ++number) {
    const std::string path = folder + "/" + stem + kDistinctMark + std::to_string(number) + tail;
    if (!Exists(path)) return path;
  }
}

Outcome CheckDestination(const std::string& path, bool overwrite, Destination& destination) {
  destination.path = path;
  destination.directory = IsDirectory(path);
  // The files' paths join the directory's with one separator, however the host wrote it.
  if (destination.directory) {
    destination.path = WithoutTrailingSeparators(path);
    return std::nullopt;
  }
  if (!IsDirectory(DirectoryOf(path)))
    return FileFailure("cannot write " + path + ": " + DirectoryOf(path) + " is not a directory",
                       path, ENOTDIR);
  if (Exists(path)) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
      return FileFailure(path + " exists and is not a regular file", path, EEXIST);
    if (!overwrite) return FileFailure(path + " exists", path, EEXIST, QENCOM_HINT_OVERWRITE);
  }
  return std::nullopt;
}

// The name a directory gets the file under: the announced one, made safe.
std::string SafeName(const FileRecord& record, const Settings& settings) {
  const std::string safe = SafeFileName(record.name);
  if (safe != record.name)
    settings.Note(QENCOM_NOTE_NAME, "the sender's name \"" + Printable(record.name) +
                                        "\" is not safe here; writing " + Printable(safe));
  return safe;
}

Outcome FinalPath(const Destination& destination, const FileRecord& record, bool overwrite,
                  int32_t received, const Settings& settings, std::string& final) {
  if (!destination.directory) {
    if (received > 0)
      return Failure{QEN_ONE_FILE_ONLY,
                     destination.path + " is not a directory and takes one file; the sender "
                     "offered a second, " + Printable(record.name) +
                     ", which was refused: give a directory to receive a batch",
                     QENCOM_HINT_NONE, destination.path, ENOTDIR};
    final = destination.path;
    return std::nullopt;
  }
  const std::string safe = SafeName(record, settings);
  final = destination.path + "/" + safe;
  if (!overwrite && destination.distinctNames && Exists(final)) {
    final = DistinctPath(destination.path, safe);
    settings.Note(QENCOM_NOTE_NAME, Printable(safe) + " exists in " + destination.path +
                                        "; writing " + Printable(BaseName(final)));
  }
  if (!overwrite && Exists(final))
    return FileFailure(Printable(final) + " exists", final, EEXIST, QENCOM_HINT_OVERWRITE);
  return std::nullopt;
}

// Takes the final name before the last block is acknowledged, while the sender still waits to
// hear whether its file arrived: a name that another file took meanwhile (a second receiver in
// the same directory, say) is exchanged for the next free one in a directory, or refuses the
// file the host named. Overwriting needs no name of its own.
Outcome SettleName(const Settings& settings, const Destination& destination,
                   const FileRecord& record, platform::PartFile& temp, std::string& final) {
  if (settings.overwrite) return std::nullopt;
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    std::string error;
    errno = 0;
    const platform::PartFile::Commit reserved = temp.Reserve(final, error);
    const int why = errno;
    switch (reserved) {
      case platform::PartFile::Commit::kDone:
        return std::nullopt;
      case platform::PartFile::Commit::kFailed:
        return FileFailure("cannot write " + Printable(final) + ": " + error, final, why);
      case platform::PartFile::Commit::kExists:
        break;
    }
    if (!destination.directory)
      return FileFailure(Printable(final) + " appeared while it was received", final, EEXIST,
                         QENCOM_HINT_OVERWRITE);
    const std::string taken = BaseName(final);
    final = DistinctPath(destination.path, SafeFileName(record.name));
    settings.Note(QENCOM_NOTE_NAME, Printable(taken) + " appeared in " + destination.path +
                                        " while it was received; writing " +
                                        Printable(BaseName(final)));
  }
  return FileFailure("no free name for " + Printable(record.name) + " in " + destination.path,
                     destination.path, EEXIST);
}

// Whether the receiving procedure's result 2 came of a frame that damage broke, not of anything
// a sender says in the middle of a file: no ETX after the data; or, when the frame's STX was hit
// and its data were read as what they happen to hold, an acknowledgement (DLE and any byte, in
// numbered mode) or DLE ENQ.
bool BrokenFrame(int32_t answer) {
  switch (answer) {
    case QEN_PROTOCOL_ERROR:
    case QEN_SEQUENCE_ERROR:
    case QEN_ACK_REFUSED:
    case QEN_RX_ACK0:
    case QEN_RX_ACK1:
    case QEN_RX_DLE_ENQ:
      return true;
    default:
      return false;
  }
}

// Why the receiving procedure gave no block, in words. Its result 2 has several causes, which
// the answer it read last tells apart.
Failure BlockFailure(int32_t result, int32_t answer, const std::string& after) {
  switch (result) {
    case QEN_END_OF_TRANSMISSION:
      return Failure{result, "the sender ended its transmission" + after};
    case QEN_TIMEOUT:
      return Failure{result, "the sender stopped sending" + after};
    case QEN_BLOCK_CHECK_ERROR:
      return Failure{result, "a block arrived damaged " + std::to_string(QENCOM_RETRIES + 1) +
                                 " times" + after};
    case QEN_PROTOCOL_ERROR:
      break;
    default:
      return ResultFailure("the transfer failed" + after, result);
  }
  if (BrokenFrame(answer))
    return Failure{result, "a block arrived broken " + std::to_string(kBrokenFrameRetries + 1) +
                               " times (last read as: " + qencom_result_text(answer) + ")" + after};
  switch (answer) {
    case QEN_RX_DISCONNECT:
      return Failure{result, "the sender ended the transfer" + after};
    case QEN_NO_CARRIER:
      return Failure{result, "the modem lost the carrier" + after};
    default:
      return ResultFailure("the sender sent what cannot come within a file" + after, answer);
  }
}

// Receives the blocks of one announced file into temp; on failure the link has been ended.
// settle runs before the last block is awaited, or at once for a file without blocks.
template <class Settle>
Outcome ReceiveBlocks(const Settings& settings, const FileRecord& record, platform::PartFile& temp,
                      Deadline& deadline, Progress& progress, Sha256& digest, EndLink end,
                      Settle settle) {
  const int32_t port = settings.port;
  std::vector<uint8_t> data(kLargestBlock);
  uint64_t written = 0, blocks = 0;
  int32_t broken = 0;
  bool settled = false;
  const auto settleOnce = [&]() -> Outcome {
    settled = true;
    if (auto failure = settle()) {
      end(port);
      return failure;
    }
    return std::nullopt;
  };
  while (blocks < record.blockCount) {
    if (!settled && blocks + 1 == record.blockCount)
      if (auto failure = settleOnce()) return failure;
    const int32_t result = QenRecv(port, data.data());
    if (result != QEN_OK) {
      const int32_t answer = qencom_last_answer(port);
      // A broken frame is not the sender's end: the reply request that its silence brings is
      // answered in the next call, and the block comes again.
      if (result == QEN_PROTOCOL_ERROR && BrokenFrame(answer) && ++broken <= kBrokenFrameRetries) {
        settings.Trace("block " + std::to_string(blocks + 1) + " of " + Printable(record.name) +
                       " broken (last read as " + ResultWords(answer) + "): awaited again");
        continue;
      }
      const std::string after = " after " + std::to_string(written) + " of " +
                                std::to_string(record.fileSize) + " bytes of " +
                                Printable(record.name);
      if (result == QEN_ABORTED) {
        TakeAbort(settings, deadline);
        EndAsReceiver(port);
        return AbortFailure("", deadline);
      }
      // The remote station has ended the link already.
      if (result == QEN_PROTOCOL_ERROR && answer == QEN_RX_DISCONNECT)
        CloseQuietly(port);
      else
        end(port);
      return BlockFailure(result, answer, after);
    }
    broken = 0;
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(record.blockSize, record.fileSize - written));
    std::string error;
    errno = 0;
    if (!temp.Write(data.data(), take, error)) {
      const int why = errno;
      end(port);
      return FileFailure("cannot write " + temp.Path() + ": " + error, temp.Path(), why);
    }
    digest.Update(data.data(), take);
    written += take;
    ++blocks;
    TraceRetries(settings, blocks, Printable(record.name));
    progress.Advance(written, blocks, qencom_block_retries(port));
  }
  if (!settled) return settleOnce();
  return std::nullopt;
}

}  // namespace

bool FollowsLastBlock(int32_t exchange) {
  return exchange == QEN_PREFIX_SEND || exchange == QEN_PREFIX_REQUEST ||
         exchange == QEN_PREFIX_BOTH || exchange == QEN_END_OF_TRANSMISSION;
}

std::string Destination::Folder() const {
  return directory ? path : DirectoryOf(path);
}

void RemoveLeftovers(const std::string& directory, const Settings& settings) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    const uint64_t owner = TempFileOwner(name);
    if (owner == 0 || owner == platform::CurrentProcessId()) continue;
    const std::string path = directory + "/" + name;
    if (!platform::OwnRegularFile(path) || platform::ProcessRuns(owner)) continue;
    std::error_code removed;
    if (fs::remove(path, removed) && !removed)
      settings.Note(QENCOM_NOTE_REMOVED, "removed " + path + ", left by receiver process " +
                                             std::to_string(owner) + " that no longer runs");
  }
}

std::optional<FileRecord> HeldRecord(int32_t port, const char* selector, std::string& why) {
  RecordFields fields{};
  const int32_t result =
      QenGetPrefix(port, selector, fields.lead, fields.body, fields.kind, fields.blockSize,
                   fields.fileId, fields.fileSize, fields.blockCount, fields.trail);
  if (result != QEN_OK) {
    why = std::string("no record of kind '") + selector + "' is held";
    return std::nullopt;
  }
  return ParseRecord(fields, why);
}

Outcome PrepareReceiving(const Settings& settings, const std::string& path,
                         Destination& destination, const Deadline& deadline,
                         const std::string& waitingFor) {
  if (auto failure = CheckDestination(path, settings.overwrite, destination)) return failure;
  std::unique_ptr<platform::PartFile> probe;
  if (auto failure = CreateTemp(destination.Folder(), probe)) return failure;
  probe.reset();
  RemoveLeftovers(destination.Folder(), settings);
  return OpenWithin(settings, kRecordBlockSize, deadline, waitingFor);
}

Outcome ReceiveAnnounced(const Settings& settings, const Destination& destination,
                         Deadline& deadline, Batch& batch, EndLink end,
                         std::unique_ptr<Arrival>& arrival) {
  const int32_t port = settings.port;
  std::string why;
  auto record = HeldRecord(port, kSelectorSend, why);
  if (!record) {
    end(port);
    return Failure{QEN_PREFIX_KIND, "the sender's prefix record cannot be used: " + why};
  }
  if (settings.blockGiven && record->blockSize != settings.block) {
    end(port);
    return Failure{QEN_PREFIX_BLOCK_SIZE,
                   "the sender uses blocks of " + std::to_string(record->blockSize) +
                       " bytes, not " + std::to_string(settings.block),
                   QENCOM_HINT_BLOCK_SIZE};
  }
  auto arrived = std::make_unique<Arrival>();
  arrived->name = record->name;
  settings.Trace("record received: " + Printable(record->name) + ", " +
                 std::to_string(record->fileSize) + " bytes, " +
                 std::to_string(record->blockCount) + " blocks of " +
                 std::to_string(record->blockSize));
  if (auto failure = FinalPath(destination, *record, settings.overwrite, batch.files, settings,
                               arrived->final)) {
    settings.Trace(Printable(record->name) + " refused: " + failure->text);
    end(port);
    return failure;
  }
  if (auto failure = CreateTemp(DirectoryOf(arrived->final), arrived->temp)) {
    end(port);
    return failure;
  }
  arrived->progress =
      std::make_unique<Progress>(settings, batch.files, false, record->name, arrived->final,
                                 record->fileSize, record->blockCount, record->blockSize);
  Sha256 digest;
  Arrival& a = *arrived;
  if (auto failure = ReceiveBlocks(
          settings, *record, *a.temp, deadline, *a.progress, digest, end,
          [&] { return SettleName(settings, destination, *record, *a.temp, a.final); }))
    return failure;
  a.digest = digest.HexDigest();
  arrival = std::move(arrived);
  return std::nullopt;
}

Failure NotKept(const Arrival& arrival, const Failure& why) {
  return Failure{why.result,
                 Printable(arrival.name) +
                     " is not kept: neither a record nor the end of the batch followed its last "
                     "block, so its blocks may not be the ones announced; " +
                     why.text,
                 why.hint, why.path, why.systemError};
}

Outcome KeepArrival(const Settings& settings, std::unique_ptr<Arrival>& arrival, Batch& batch) {
  if (!arrival) return std::nullopt;
  const std::unique_ptr<Arrival> arrived = std::move(arrival);
  if (auto failure = Commit(*arrived->temp, arrived->final, settings.overwrite)) {
    settings.Trace(Printable(arrived->name) + " not kept: " + failure->text);
    return failure;
  }
  settings.Trace(Printable(arrived->name) + " kept as " + Printable(arrived->final));
  arrived->progress->Done(arrived->final, arrived->digest);
  ++batch.files;
  return std::nullopt;
}

Outcome ReceiveRequested(const Settings& settings, const Destination& destination,
                         const FileRecord& record, Deadline& deadline) {
  const int32_t port = settings.port;
  std::string final;
  std::unique_ptr<platform::PartFile> temp;
  Outcome failure = FinalPath(destination, record, settings.overwrite, 0, settings, final);
  if (!failure) failure = CreateTemp(DirectoryOf(final), temp);
  if (failure) {
    EndAsReceiver(port);
    return failure;
  }
  ChangeBlockSize(port, record.blockSize);
  Progress progress(settings, 0, false, record.name, final, record.fileSize, record.blockCount,
                    record.blockSize);
  Sha256 digest;
  if ((failure =
           ReceiveBlocks(settings, record, *temp, deadline, progress, digest, EndAsReceiver,
                         [&] { return SettleName(settings, destination, record, *temp, final); })))
    return failure;
  std::vector<uint8_t> rest(kLargestBlock);
  const int32_t end = QenRecv(port, rest.data());
  if (end != QEN_END_OF_TRANSMISSION) {
    EndAsReceiver(port);
    return ResultFailure("the station sent more than the file it announced", end);
  }
  if ((failure = Commit(*temp, final, settings.overwrite))) {
    EndAsReceiver(port);
    return failure;
  }
  settings.Trace(Printable(record.name) + " kept as " + Printable(final));
  progress.Done(final, digest.HexDigest());
  settings.Trace("closed: " + ResultWords(QenClose(port)));
  return std::nullopt;
}

}  // namespace qencom::files
