#include "platform/LocalFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qencom::platform {
namespace {

constexpr mode_t kFileMode = 0666;  // before the user's mask

class PosixPartFile final : public PartFile {
 public:
  PosixPartFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixPartFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (committed_) return;
    ::unlink(path_.c_str());
    // The name goes back only as this file left it: empty, unless another program has used it.
    struct stat info {};
    if (!reserved_.empty() && ::lstat(reserved_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size == 0)
      ::unlink(reserved_.c_str());
  }

  const std::string& Path() const override { return path_; }

  bool Write(const uint8_t* data, size_t size, std::string& error) override {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error = std::strerror(errno);
        return false;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }

  Commit Reserve(const std::string& final, std::string& error) override {
    const int fd = ::open(final.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      const int why = errno;
      error = std::strerror(why);
      return why == EEXIST ? Commit::kExists : Commit::kFailed;
    }
    ::close(fd);
    reserved_ = final;
    return Commit::kDone;
  }

  Commit MoveTo(const std::string& final, bool overwrite, std::string& error) override {
    if (final == reserved_) overwrite = true;
    const bool flushed = ::fsync(fd_) == 0;
    const int flushError = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!flushed || !closed) {
      error = std::strerror(flushed ? errno : flushError);
      return Commit::kFailed;
    }
    const int moved =
        overwrite ? ::rename(path_.c_str(), final.c_str())
                  : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE);
    if (moved != 0) {
      const int why = errno;
      error = std::strerror(why);
      return why == EEXIST ? Commit::kExists : Commit::kFailed;
    }
    committed_ = true;
    return Commit::kDone;
  }

 private:
  int fd_;
  std::string path_;
  std::string reserved_;
  bool committed_ = false;
};

}  // namespace

bool IsPathSeparator(char c) {
  return c == '/';
}

uint64_t CurrentProcessId() {
  return static_cast<uint64_t>(::getpid());
}

bool ProcessRuns(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool OwnRegularFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

bool MayWriteIn(const std::string& directory, std::string& error) {
  if (::access(directory.c_str(), W_OK | X_OK) == 0) return true;
  error = std::strerror(errno);
  return false;
}

std::unique_ptr<PartFile> PartFile::Create(const std::string& directory, const std::string& prefix,
                                           const std::string& suffix, std::string& error) {
  std::string pattern = directory + "/" + prefix + std::to_string(::getpid()) + "-" +
                        std::string(kPartRandomLength, 'X') + suffix;
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // mkstemps makes the file for its owner only; a received file gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, kFileMode & ~mask);
  return std::make_unique<PosixPartFile>(fd, pattern);
}

}  // namespace qencom::platform
