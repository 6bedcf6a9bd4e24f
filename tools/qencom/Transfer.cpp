#include "qencom/Transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qencom/Interrupt.h"
#include "qencom/Sha256.h"
#include "qencom00.h"

namespace qencom::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kLargestBlock = 4096;
inline constexpr char kSelectorSend[] = "S";
inline constexpr char kSelectorRequest[] = "R";
// Temporary files: ".qencom-", the receiving process's id, '-', six characters that mkstemps
// chooses, ".part". The id lets a later receiver tell the leftovers of a process that died from
// the files of one that still runs.
inline constexpr char kTempPrefix[] = ".qencom-";
inline constexpr char kTempRandom[] = "XXXXXX";
inline constexpr char kTempSuffix[] = ".part";
constexpr size_t kLongestPid = 10;  // decimal digits of the largest process id
inline constexpr const char* kServedIds[] = {"FILE1", "FILE2", "FILE3", "FILE4", "FILE5", "UPDATE"};
// Where a serving station receives the files sent to it, apart from the files it serves.
inline constexpr char kInboxName[] = "incoming";
inline constexpr char kDistinctMark[] = "~";

std::string SystemError(int error) {
  return std::strerror(error);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The path with every symbolic link, "." and ".." resolved; empty when it does not resolve.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Whether the resolved path lies below the resolved directory.
bool Below(const std::string& real, const std::string& directory) {
  const std::string prefix = directory == "/" ? directory : directory + "/";
  return real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0;
}

// The process id in the name of one of this host's temporary files; 0 when the name is none.
pid_t TempFileOwner(const std::string& name) {
  const size_t prefix = std::strlen(kTempPrefix), random = std::strlen(kTempRandom),
               suffix = std::strlen(kTempSuffix);
  if (name.size() <= prefix + random + suffix + 1 || name.compare(0, prefix, kTempPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kTempSuffix) != 0)
    return 0;
  const size_t dash = name.size() - suffix - random - 1;
  if (name[dash] != '-' || dash - prefix > kLongestPid) return 0;
  long long pid = 0;
  for (size_t i = prefix; i < dash; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  for (size_t i = dash + 1; i < dash + 1 + random; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return 0;
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// ---- the sending side ----

struct Source {
  std::string path;
  std::string name;
  uint64_t size = 0;
};

std::optional<Failure> CheckSource(const std::string& path, int32_t block, Source& source) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return Failure{kExitFile, "cannot read " + path + ": " + SystemError(errno)};
  if (S_ISDIR(info.st_mode))
    return Failure{kExitFile, path + " is a directory: give the files in it"};
  if (!S_ISREG(info.st_mode)) return Failure{kExitFile, path + " is not a regular file"};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{kExitFile, "cannot read " + path + ": " + SystemError(errno)};
  ::close(fd);
  source.path = path;
  source.name = NameForRecord(path);
  source.size = static_cast<uint64_t>(info.st_size);
  if (source.size > kMaxFileSize)
    return Failure{kExitFile, path + " has " + std::to_string(source.size) +
                                  " bytes; the prefix record carries at most 999999999"};
  if (BlocksFor(source.size, block) > kMaxBlockCount)
    return Failure{kExitFile, path + " needs more than 99999999 blocks of " +
                                  std::to_string(block) + " bytes: give a larger --block"};
  return std::nullopt;
}

// Sends one 64-byte record; the first one also bids for the line.
std::optional<Failure> SendRecord(int32_t port, const RecordBytes& record, bool first,
                                  AbortGuard& guard, const LineOptions& line) {
  ChangeBlockSize(port, kRecordBlockSize);
  const int32_t result = QenSend(port, record.data());
  if (result == QEN_OK) {
    guard.StopTimer();
    return std::nullopt;
  }
  const std::string device = DeviceOf(port);
  if (result == QEN_ABORTED) {
    guard.Disarm();
    EndAsSender(port);
    return AbortFailure("receiver answered on " + device, guard.Expired(), line.timeout);
  }
  if (result == QEN_TIMEOUT && first) {
    CloseQuietly(port);
    return Failure{kExitNoPeer, "no receiver answered on " + device +
                                    ": the enquiry went out 7 times, 3.5 s apart"};
  }
  if (result == QEN_PROTOCOL_ERROR) {
    CloseQuietly(port);
    return Failure{kExitPeerEnded, "the receiver on " + device + " refused the file" +
                                       " (result 2: " + qencom_result_text(result) + ")"};
  }
  CloseQuietly(port);
  return ResultFailure("sending the prefix record on " + device + " failed", result);
}

// Sends the blocks of one file at the link's block size, padding the last one with zeros.
std::optional<Failure> SendBlocks(int32_t port, const Source& source, int32_t block,
                                  AbortGuard& guard, Reporter& report, FileSummary& summary,
                                  const std::string& verb = {}) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(source.path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    EndAsSender(port);
    return Failure{kExitFile, "cannot read " + source.path + ": " + SystemError(errno)};
  }
  ChangeBlockSize(port, block);
  std::vector<uint8_t> data(static_cast<size_t>(block));
  Sha256 digest;
  const auto started = Clock::now();
  uint64_t sent = 0, blocks = 0;
  report.StartFile(source.name, source.size);
  while (sent < source.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block, source.size - sent));
    std::fill(data.begin(), data.end(), 0);
    if (std::fread(data.data(), 1, want, file.get()) != want) {
      EndAsSender(port);
      return Failure{kExitFile, source.path +
                                    " changed while it was sent: " + std::to_string(sent) + " of " +
                                    std::to_string(source.size) + " bytes sent"};
    }
    if (Interrupted()) {
      guard.Disarm();
      EndAsSender(port);
      return AbortFailure("", false, {});
    }
    const int32_t result = QenSend(port, data.data());
    if (result != QEN_OK) {
      const std::string progress = " after " + std::to_string(sent) + " of " +
                                   std::to_string(source.size) + " bytes of " +
                                   Printable(source.name);
      if (result == QEN_ABORTED) {
        guard.Disarm();
        EndAsSender(port);
        return AbortFailure("", false, {});
      }
      if (result == QEN_PROTOCOL_ERROR) {
        CloseQuietly(port);
        return Failure{kExitPeerEnded, "the receiver ended the transfer" + progress};
      }
      if (result == QEN_TIMEOUT) {
        CloseQuietly(port);
        return Failure{kExitNoPeer, "the receiver stopped answering" + progress};
      }
      EndAsSender(port);
      return ResultFailure("the transfer failed" + progress, result);
    }
    digest.Update(data.data(), want);
    sent += want;
    ++blocks;
    report.Progress(sent, blocks);
  }
  summary = {source.name,           source.path,        sent, blocks, block,
             SecondsSince(started), digest.HexDigest(), verb};
  report.EndFile(summary);
  return std::nullopt;
}

// ---- the receiving side ----

// A temporary file beside the destination: removed unless committed under its final name.
class TempFile {
 public:
  static std::optional<Failure> Create(const std::string& directory,
                                       std::unique_ptr<TempFile>& out) {
    std::string pattern = directory + "/" + kTempPrefix + std::to_string(::getpid()) + "-" +
                          kTempRandom + kTempSuffix;
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::strlen(kTempSuffix)));
    if (fd < 0)
      return Failure{kExitFile, "cannot write in " + directory + ": " + SystemError(errno)};
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    out.reset(new TempFile(fd, pattern));
    return std::nullopt;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  // Removes the temporary files in directory that a receiver of this user left when it died
  // (killed, say, so that it could not remove them): only regular files whose name is exactly
  // of this host's pattern, and only when the process the name gives no longer exists.
  static void RemoveLeftovers(const std::string& directory, Reporter& report) {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(directory.c_str()), &::closedir);
    if (!folder) return;
    const int dirFd = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
      const std::string name = entry->d_name;
      const pid_t owner = TempFileOwner(name);
      if (owner == 0 || owner == ::getpid()) continue;
      struct stat info {};
      if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        continue;
      if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
      if (::unlinkat(dirFd, name.c_str(), 0) == 0)
        report.Note("removed " + directory + "/" + name + ", left by receiver process " +
                    std::to_string(owner) + " that no longer runs");
    }
  }

  std::optional<Failure> Write(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0)
        return Failure{kExitFile, "cannot write " + path_ + ": " + SystemError(errno)};
      data += written;
      size -= static_cast<size_t>(written);
    }
    return std::nullopt;
  }

  // Moves the file to its final name; without overwrite an existing file there is kept.
  std::optional<Failure> Commit(const std::string& final, bool overwrite) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return Failure{kExitFile, "cannot write " + path_ + ": " + SystemError(errno)};
    }
    fd_ = -1;
    if (overwrite) {
      if (::rename(path_.c_str(), final.c_str()) != 0)
        return Failure{kExitFile, "cannot write " + Printable(final) + ": " + SystemError(errno)};
    } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) !=
               0) {
      const int error = errno;
      if (error == EEXIST)
        return Failure{kExitFile, Printable(final) + " exists: give --overwrite to replace it"};
      return Failure{kExitFile, "cannot write " + Printable(final) + ": " + SystemError(error)};
    }
    committed_ = true;
    return std::nullopt;
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  bool committed_ = false;
};

struct Destination {
  bool directory = false;
  std::string path;
  // A name that exists already gets a distinct one instead of failing (without overwrite).
  bool distinctNames = false;
  std::string Folder() const { return directory ? path : DirectoryOf(path); }
};

// How a receiving station ends the link when a file fails.
using EndLink = void (*)(int32_t port);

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

std::optional<Failure> CheckDestination(const std::string& path, bool overwrite,
                                        Destination& destination) {
  destination.path = path;
  destination.directory = IsDirectory(path);
  if (destination.directory) return std::nullopt;
  if (!IsDirectory(DirectoryOf(path)))
    return Failure{kExitFile,
                   "cannot write " + path + ": " + DirectoryOf(path) + " is not a directory"};
  if (Exists(path)) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return Failure{kExitFile, path + " exists and is not a regular file"};
    if (!overwrite) return Failure{kExitFile, path + " exists: give --overwrite to replace it"};
  }
  return std::nullopt;
}

std::optional<Failure> FinalPath(const Destination& destination, const FileRecord& record,
                                 bool overwrite, size_t received, Reporter& report,
                                 std::string& final) {
  if (!destination.directory) {
    if (received > 0)
      return Failure{kExitProtocol,
                     "the sender sends more than one file: give a directory to "
                     "receive them in"};
    final = destination.path;
    return std::nullopt;
  }
  const std::string safe = SafeFileName(record.name);
  if (safe != record.name)
    report.Note("the sender's name \"" + Printable(record.name) + "\" is not safe here; writing " +
                Printable(safe));
  final = destination.path + "/" + safe;
  if (!overwrite && destination.distinctNames && Exists(final)) {
    final = DistinctPath(destination.path, safe);
    report.Note(Printable(safe) + " exists in " + destination.path + "; writing " +
                Printable(BaseName(final)));
  }
  if (!overwrite && Exists(final))
    return Failure{kExitFile, Printable(final) + " exists: give --overwrite to replace it"};
  return std::nullopt;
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

// Receives the blocks of one announced file into temp; on failure the link has been ended.
std::optional<Failure> ReceiveBlocks(int32_t port, const FileRecord& record, TempFile& temp,
                                     AbortGuard& guard, Reporter& report, FileSummary& summary,
                                     EndLink end) {
  std::vector<uint8_t> data(kLargestBlock);
  Sha256 digest;
  const auto started = Clock::now();
  uint64_t written = 0, blocks = 0;
  report.StartFile(record.name, record.fileSize);
  while (blocks < record.blockCount) {
    const int32_t result = QenRecv(port, data.data());
    if (result != QEN_OK) {
      const std::string progress = " after " + std::to_string(written) + " of " +
                                   std::to_string(record.fileSize) + " bytes of " +
                                   Printable(record.name);
      switch (result) {
        case QEN_END_OF_TRANSMISSION:
          end(port);
          return Failure{kExitPeerEnded, "the sender ended its transmission" + progress};
        case QEN_PROTOCOL_ERROR:
          CloseQuietly(port);
          return Failure{kExitPeerEnded, "the sender ended the transfer" + progress};
        case QEN_ABORTED:
          guard.Disarm();
          EndAsReceiver(port);
          return AbortFailure("", false, {});
        case QEN_TIMEOUT:
          end(port);
          return Failure{kExitNoPeer, "the sender stopped sending" + progress};
        default:
          end(port);
          return ResultFailure("the transfer failed" + progress, result);
      }
    }
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(record.blockSize, record.fileSize - written));
    if (auto failure = temp.Write(data.data(), take)) {
      end(port);
      return failure;
    }
    digest.Update(data.data(), take);
    written += take;
    ++blocks;
    report.Progress(written, blocks);
  }
  summary = {record.name,        "", written, blocks, record.blockSize, SecondsSince(started),
             digest.HexDigest(), {}};
  return std::nullopt;
}

// One announced file: where it goes, its blocks, its final name. On failure the link has been
// ended.
std::optional<Failure> ReceiveAnnounced(int32_t port, const LineOptions& line,
                                        const Destination& destination, AbortGuard& guard,
                                        Reporter& report, EndLink end) {
  std::string why;
  auto record = HeldRecord(port, kSelectorSend, why);
  if (!record) {
    end(port);
    return Failure{kExitProtocol, "the sender's prefix record cannot be used: " + why};
  }
  if (line.blockGiven && record->blockSize != line.block) {
    end(port);
    return Failure{kExitProtocol, "the sender uses blocks of " + std::to_string(record->blockSize) +
                                      " bytes, not " + std::to_string(line.block) +
                                      " as --block says"};
  }
  std::string final;
  if (auto failure =
          FinalPath(destination, *record, line.overwrite, report.Files().size(), report, final)) {
    end(port);
    return failure;
  }
  std::unique_ptr<TempFile> temp;
  if (auto failure = TempFile::Create(DirectoryOf(final), temp)) {
    end(port);
    return failure;
  }
  FileSummary summary;
  if (auto failure = ReceiveBlocks(port, *record, *temp, guard, report, summary, end))
    return failure;
  if (auto failure = temp->Commit(final, line.overwrite)) {
    end(port);
    return failure;
  }
  summary.path = final;
  report.EndFile(summary);
  return std::nullopt;
}

// The failure of a prefix exchange that gave neither a record nor the end of the batch.
Failure ExchangeFailure(int32_t port, int32_t result, AbortGuard& guard, const LineOptions& line) {
  const std::string device = DeviceOf(port);
  if (result == QEN_ABORTED) {
    guard.Disarm();
    EndAsReceiver(port);
    return AbortFailure("sender on " + device, guard.Expired(), line.timeout);
  }
  EndAsReceiver(port);
  if (result == QEN_PREFIX_REQUEST || result == QEN_PREFIX_BOTH || result == QEN_SEQUENCE_ERROR)
    return ResultFailure(
        "the remote station on " + device + " asked for a file; \"qencom serve\" answers requests",
        result);
  return ResultFailure("the prefix exchange on " + device + " failed", result);
}

// Checks where the files go, proving the directory writable with a first temporary file
// before anything is waited for, and opens the station.
std::optional<Failure> PrepareReceiving(const LineOptions& line, const std::string& path,
                                        Destination& destination, Reporter& report) {
  if (auto failure = CheckDestination(path, line.overwrite, destination)) return failure;
  std::unique_ptr<TempFile> probe;
  if (auto failure = TempFile::Create(destination.Folder(), probe)) return failure;
  probe.reset();
  TempFile::RemoveLeftovers(destination.Folder(), report);
  MapDevice(line);
  return OpenStation(line, kRecordBlockSize);
}

// A serving station's two places: the directory whose files it serves and the inbox, below it,
// that receives the files sent to it, so that no upload replaces or stands in for a served file.
struct ServedPlaces {
  std::string directory;
  std::string realDirectory;
  std::string inbox;
  std::string realInbox;
  bool followSymlinks = false;
};

// The file served for one identifier, resolved, or empty when none is offered: it must be a
// regular file whose real path stays inside the served directory and outside the inbox, unless
// the operator lets symbolic links lead anywhere.
std::string OfferedPath(const ServedPlaces& places, const char* id) {
  const std::string real = RealPath(places.directory + "/" + id);
  struct stat info {};
  if (real.empty() || ::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (places.followSymlinks) return real;
  if (!Below(real, places.realDirectory) || Below(real, places.realInbox)) return {};
  return real;
}

std::vector<std::string> OfferedPaths(const ServedPlaces& places) {
  std::vector<std::string> paths;
  for (const char* id : kServedIds) paths.push_back(OfferedPath(places, id));
  return paths;
}

// The library takes a null path for an identifier that names no file.
const char* PathArgument(const std::string& path) {
  return path.empty() ? nullptr : path.c_str();
}

// The index in kServedIds of the identifier a request names, as the library reads it: the first
// five characters for FILE1..FILE5, all six for UPDATE.
std::optional<size_t> ServedIndex(const std::string& id) {
  for (size_t i = 0; i < std::size(kServedIds); ++i)
    if (id.rfind(kServedIds[i], 0) == 0) return i;
  return std::nullopt;
}

// Makes the inbox when it is missing and checks that it is a directory of its own.
std::optional<Failure> PrepareServedPlaces(const std::string& directory, bool followSymlinks,
                                           ServedPlaces& places) {
  places.directory = directory;
  places.inbox = directory + "/" + kInboxName;
  places.followSymlinks = followSymlinks;
  if (::mkdir(places.inbox.c_str(), 0777) != 0 && errno != EEXIST)
    return Failure{kExitFile, "cannot make " + places.inbox + ": " + SystemError(errno)};
  places.realDirectory = RealPath(directory);
  places.realInbox = RealPath(places.inbox);
  if (!IsDirectory(places.inbox) || places.realInbox.empty() ||
      !Below(places.realInbox, places.realDirectory))
    return Failure{kExitFile, places.inbox + " must be a directory inside " + directory +
                                  " to receive the files sent"};
  if (::access(places.inbox.c_str(), W_OK | X_OK) != 0)
    return Failure{kExitFile, "cannot write in " + places.inbox + ": " + SystemError(errno)};
  return std::nullopt;
}

std::optional<Failure> CheckDirectory(const std::string& directory) {
  if (!IsDirectory(directory)) return Failure{kExitFile, directory + " is not a directory"};
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return Failure{kExitFile, "cannot write in " + directory + ": " + SystemError(errno)};
  return std::nullopt;
}

// Reports the failure, if there is one, and gives the command's exit code.
int Finished(Reporter& report, const std::optional<Failure>& failure) {
  if (failure) report.Fail(*failure);
  return report.Finish(failure);
}

}  // namespace

int SendFiles(const LineOptions& line, const std::vector<std::string>& files, Reporter& report) {
  std::vector<Source> sources(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (auto failure = CheckSource(files[i], line.block, sources[i]))
      return Finished(report, failure);
  const std::vector<std::string> names = NamesForBatch(files);
  for (size_t i = 0; i < files.size(); ++i) {
    sources[i].name = names[i];
    if (names[i] != BaseName(files[i]))
      report.Note(Printable(files[i]) + " is sent as \"" + Printable(names[i]) + "\"");
  }
  MapDevice(line);
  if (auto failure = OpenStation(line, kRecordBlockSize)) return Finished(report, failure);
  const int32_t port = line.port;
  AbortGuard guard(port, line.timeout);
  report.Note("waiting for a receiver on " + DeviceOf(port));
  std::optional<Failure> failure;
  for (size_t i = 0; i < sources.size() && !failure; ++i) {
    const Source& source = sources[i];
    FileRecord record;
    record.blockSize = line.block;
    record.fileSize = source.size;
    record.blockCount = BlocksFor(source.size, line.block);
    record.name = source.name;
    failure = SendRecord(port, BuildRecord(record), i == 0, guard, line);
    FileSummary summary;
    if (!failure) failure = SendBlocks(port, source, line.block, guard, report, summary);
  }
  if (!failure) {
    const int32_t closed = QenClose(port);
    if (closed == QEN_ABORTED)
      failure = AbortFailure("", false, {});
    else if (closed != QEN_OK)
      failure = ResultFailure("ending the transfer failed", closed);
  }
  return Finished(report, failure);
}

int ReceiveFiles(const LineOptions& line, const std::string& path, Reporter& report) {
  Destination destination;
  std::optional<Failure> failure = PrepareReceiving(line, path, destination, report);
  if (failure) return Finished(report, failure);
  const int32_t port = line.port;
  AbortGuard guard(port, line.timeout);
  report.Note("waiting for a sender on " + DeviceOf(port));
  for (;;) {
    const int32_t result = QenOpen_PrefixRecv(port, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, 0, 0, 0, 0, 0);
    if (result == QEN_END_OF_TRANSMISSION && !report.Files().empty()) break;
    if (result != QEN_PREFIX_SEND) {
      failure = ExchangeFailure(port, result, guard, line);
      break;
    }
    guard.StopTimer();
    if ((failure = ReceiveAnnounced(port, line, destination, guard, report, EndAsReceiver))) break;
  }
  if (!failure) QenClose(port);
  return Finished(report, failure);
}

int RequestFile(const LineOptions& line, const std::string& fileId, const std::string& path,
                Reporter& report) {
  Destination destination;
  std::optional<Failure> failure = PrepareReceiving(line, path, destination, report);
  if (failure) return Finished(report, failure);
  const int32_t port = line.port;
  const std::string device = DeviceOf(port);
  AbortGuard guard(port, line.timeout);
  report.Note("asking for " + fileId + " on " + device);
  FileRecord request;
  request.kind = kKindRequest;
  request.fileId = fileId;
  request.blockSize = line.block;
  failure = SendRecord(port, BuildRecord(request), true, guard, line);
  // The end of transmission with the turn-around: the station answers with its enquiry, which
  // the close accepts, and its answer record follows.
  if (!failure) {
    const int32_t turned = QenClose_Private00(port, 1);
    if (turned == QEN_ABORTED) {
      guard.Disarm();
      CloseQuietly(port);
      failure = AbortFailure("answer from " + device, guard.Expired(), line.timeout);
    } else if (turned != QEN_TURNED_AROUND) {
      failure = Failure{kExitPeerEnded, "the station on " + device + " refused the request for " +
                                            fileId + " (no such file, or it is empty)"};
    }
  }
  if (!failure) {
    RecordBytes answer{};
    const int32_t result = QenRecv(port, answer.data());
    RecordFields fields;
    std::memcpy(&fields, answer.data(), sizeof fields);
    std::string why;
    auto record = result == QEN_OK ? ParseRecord(fields, why) : std::nullopt;
    if (result != QEN_OK) {
      EndAsReceiver(port);
      failure = ResultFailure("receiving the answer to the request failed", result);
    } else if (!record || record->kind != kKindSend) {
      EndAsReceiver(port);
      failure = Failure{kExitProtocol, "the answer record cannot be used: " +
                                           (why.empty() ? "its kind is not 'S'" : why)};
    } else if (record->blockSize != line.block) {
      EndAsReceiver(port);
      failure =
          Failure{kExitProtocol, "the answer uses blocks of " + std::to_string(record->blockSize) +
                                     " bytes, not " + std::to_string(line.block) + " as asked"};
    } else {
      record->name = fileId;
      std::string final;
      std::unique_ptr<TempFile> temp;
      failure = FinalPath(destination, *record, line.overwrite, 0, report, final);
      if (!failure) failure = TempFile::Create(DirectoryOf(final), temp);
      if (failure) EndAsReceiver(port);
      ChangeBlockSize(port, record->blockSize);
      FileSummary summary;
      if (!failure)
        failure = ReceiveBlocks(port, *record, *temp, guard, report, summary, EndAsReceiver);
      if (!failure) {
        const int32_t end = QenRecv(port, answer.data());
        if (end != QEN_END_OF_TRANSMISSION) {
          EndAsReceiver(port);
          failure = ResultFailure("the station sent more than the file it announced", end);
        }
      }
      if (!failure && (failure = temp->Commit(final, line.overwrite))) EndAsReceiver(port);
      if (!failure) {
        summary.path = final;
        report.EndFile(summary);
        QenClose(port);
      }
    }
  }
  return Finished(report, failure);
}

int Serve(const LineOptions& line, const std::string& directory, bool followSymlinks,
          Reporter& report) {
  if (auto failure = CheckDirectory(directory)) return Finished(report, failure);
  ServedPlaces places;
  if (auto failure = PrepareServedPlaces(directory, followSymlinks, places))
    return Finished(report, failure);
  TempFile::RemoveLeftovers(places.inbox, report);
  report.SummariseEachFile();
  MapDevice(line);
  Destination inbox{true, places.inbox, true};
  bool announced = false;
  // Every way out of an exchange ends the link with EndAtOnce: the station listens again at once
  // and leaves no late disconnect on the line for the next remote station's bid.
  while (!Interrupted()) {
    if (auto failure = OpenStation(line, kRecordBlockSize)) return Finished(report, failure);
    const int32_t port = line.port;
    const std::string device = DeviceOf(port);
    if (!announced) {
      report.Note("serving " + directory + " on " + device + ", receiving into " + places.inbox +
                  ", until interrupted");
      announced = true;
    }
    AbortGuard guard(port);
    for (;;) {
      const std::vector<std::string> offered = OfferedPaths(places);
      const int32_t result = QenOpen_PrefixRecv(
          port, PathArgument(offered[0]), PathArgument(offered[1]), PathArgument(offered[2]),
          PathArgument(offered[3]), PathArgument(offered[4]), PathArgument(offered[5]), 0, 0, 0, 0,
          0);
      if (result == QEN_PREFIX_SEND) {
        if (auto failure = ReceiveAnnounced(port, line, inbox, guard, report, EndAtOnce)) {
          if (failure->exitCode != kExitInterrupted) report.Fail(*failure);
          break;
        }
        continue;
      }
      std::string why;
      const auto request = HeldRecord(port, kSelectorRequest, why);
      if (result == QEN_PREFIX_REQUEST) {
        const auto index = request ? ServedIndex(request->fileId) : std::nullopt;
        // The file may have changed between the offer and the request: it is offered again.
        const std::string path = index ? OfferedPath(places, kServedIds[*index]) : std::string();
        if (path.empty() || path != offered[*index]) {
          EndAtOnce(port);
          report.Fail({kExitProtocol, "a request on " + device + " that cannot be answered: " +
                                          (why.empty() ? "its file changed" : why)});
          break;
        }
        Source source{path, kServedIds[*index], request->fileSize};
        FileSummary summary;
        if (auto failure =
                SendBlocks(port, source, request->blockSize, guard, report, summary, "served")) {
          if (failure->exitCode != kExitInterrupted) report.Fail(*failure);
          break;
        }
        QenClose(port);
        break;
      }
      if (result == QEN_END_OF_TRANSMISSION) {
        EndAtOnce(port);
        break;
      }
      if (result == QEN_ABORTED) {
        guard.Disarm();
        EndAsReceiver(port);
        break;
      }
      EndAtOnce(port);
      if (request && (result == QEN_PREFIX_EMPTY_FILE || result == QEN_SEQUENCE_ERROR))
        report.Fail(ResultFailure("refused the request for " + Printable(request->fileId) +
                                      " on " + device + ": no such file is offered, or it is empty",
                                  result));
      else
        report.Fail(ResultFailure("a prefix exchange on " + device + " failed", result));
      break;
    }
  }
  return report.Finish(std::nullopt);
}

}  // namespace qencom::host
