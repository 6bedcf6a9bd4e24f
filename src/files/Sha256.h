// SHA-256, to show that a file arrived as it was sent: the system's own (src/platform/Sha256.h),
// as the hex digits the summaries and the progress callback give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Sha256.h"

namespace qencom::files {

class Sha256 {
 public:
  void Update(const void* data, size_t size) { engine_.Update(data, size); }
  // The digest as 64 lower-case hex digits (empty when the system could not compute it); the
  // object is spent afterwards.
  std::string HexDigest();

 private:
  platform::Sha256 engine_;
};

// The digest of a whole file; nothing when it cannot be read.
std::optional<std::string> Sha256OfFile(const std::string& path);

}  // namespace qencom::files
