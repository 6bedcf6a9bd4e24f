// SHA-256 from the system's own cryptography rather than a copy of ours: nettle on Linux,
// CNG (bcrypt) on Windows, the build choosing the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qencom::platform {

constexpr size_t kSha256Bytes = 32;
using Sha256Digest = std::array<uint8_t, kSha256Bytes>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything given; false when the system could not compute it. The object
  // is spent afterwards.
  bool Finish(Sha256Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qencom::platform
