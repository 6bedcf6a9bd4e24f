#include "platform/LocalFiles.h"

#include <windows.h>

#include <random>

namespace qencom::platform {
namespace {

constexpr char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kNameAttempts = 100;

std::string SystemText(DWORD error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string out(text, length);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out;
}

class WindowsPartFile final : public PartFile {
 public:
  WindowsPartFile(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}
  ~WindowsPartFile() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (committed_) return;
    DeleteFileA(path_.c_str());
    // The name goes back only as this file left it: empty, unless another program has used it.
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!reserved_.empty() &&
        GetFileAttributesExA(reserved_.c_str(), GetFileExInfoStandard, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nFileSizeHigh == 0 &&
        info.nFileSizeLow == 0)
      DeleteFileA(reserved_.c_str());
  }

  const std::string& Path() const override { return path_; }

  bool Write(const uint8_t* data, size_t size, std::string& error) override {
    while (size > 0) {
      DWORD written = 0;
      if (!WriteFile(file_, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
        error = SystemText(GetLastError());
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  Commit Reserve(const std::string& final, std::string& error) override {
    HANDLE file = CreateFileA(final.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD why = GetLastError();
      error = SystemText(why);
      return why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS ? Commit::kExists
                                                                     : Commit::kFailed;
    }
    CloseHandle(file);
    reserved_ = final;
    return Commit::kDone;
  }

  Commit MoveTo(const std::string& final, bool overwrite, std::string& error) override {
    if (final == reserved_) overwrite = true;
    const bool flushed = FlushFileBuffers(file_) != 0;
    const DWORD flushError = GetLastError();
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (!flushed) {
      error = SystemText(flushError);
      return Commit::kFailed;
    }
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (overwrite ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExA(path_.c_str(), final.c_str(), flags)) {
      const DWORD why = GetLastError();
      error = SystemText(why);
      return why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS ? Commit::kExists
                                                                     : Commit::kFailed;
    }
    committed_ = true;
    return Commit::kDone;
  }

 private:
  HANDLE file_;
  std::string path_;
  std::string reserved_;
  bool committed_ = false;
};

}  // namespace

bool IsPathSeparator(char c) {
  return c == '/' || c == '\\';
}

uint64_t CurrentProcessId() {
  return GetCurrentProcessId();
}

bool ProcessRuns(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// Windows gives files no owner a host could compare cheaply; a regular file that is no link
// counts as the user's, as the directory is the user's to write in.
bool OwnRegularFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool MayWriteIn(const std::string& directory, std::string& error) {
  const DWORD attributes = GetFileAttributesA(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = SystemText(GetLastError());
    return false;
  }
  return true;
}

std::unique_ptr<PartFile> PartFile::Create(const std::string& directory, const std::string& prefix,
                                           const std::string& suffix, std::string& error) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kNameCharacters - 2);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = directory + "/" + prefix + std::to_string(GetCurrentProcessId()) + "-";
    for (size_t i = 0; i < kPartRandomLength; ++i) path += kNameCharacters[pick(random)];
    path += suffix;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return std::make_unique<WindowsPartFile>(file, path);
    if (GetLastError() != ERROR_FILE_EXISTS) {
      error = SystemText(GetLastError());
      return nullptr;
    }
  }
  error = SystemText(ERROR_FILE_EXISTS);
  return nullptr;
}

}  // namespace qencom::platform
