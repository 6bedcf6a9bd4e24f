// What the file layer needs of the local file system beyond the standard library: a file
// written under a temporary name and moved to its final one without replacing a file that
// appeared meanwhile, the owner and liveness checks that tell a dead receiver's leftovers from
// a running one's, and the separators of a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qencom::platform {

bool IsPathSeparator(char c);

uint64_t CurrentProcessId();

// False only when the system says that no process with this id exists.
bool ProcessRuns(uint64_t pid);

// Whether path, not followed through a symbolic link, is a regular file of the calling user.
bool OwnRegularFile(const std::string& path);

// Whether the calling user may make files in directory; why not in error.
bool MayWriteIn(const std::string& directory, std::string& error);

// A new file of a name no other file has, removed when destroyed unless committed.
class PartFile {
 public:
  enum class Commit { kDone, kExists, kFailed };

  // Creates directory/<prefix><process id>-<six random letters or digits><suffix>; null, with
  // the system's text in error, when it cannot.
  static std::unique_ptr<PartFile> Create(const std::string& directory, const std::string& prefix,
                                          const std::string& suffix, std::string& error);
  virtual ~PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  virtual const std::string& Path() const = 0;
  virtual bool Write(const uint8_t* data, size_t size, std::string& error) = 0;
  // Takes the name final for this file before it is complete: makes an empty file of that name
  // only if none exists (kExists otherwise), which MoveTo then replaces, and which goes with
  // this file if it is never moved there.
  virtual Commit Reserve(const std::string& final, std::string& error) = 0;
  // Flushes the file to the disk and moves it to final; without overwrite a file there stays
  // (kExists), unless it is the name this file reserved. error holds the system's text of a
  // failure.
  virtual Commit MoveTo(const std::string& final, bool overwrite, std::string& error) = 0;

 protected:
  PartFile() = default;
};

// How many random characters PartFile::Create puts in a name.
inline constexpr size_t kPartRandomLength = 6;

}  // namespace qencom::platform
