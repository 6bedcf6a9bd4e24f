// SHA-256 with Windows' CNG (bcrypt.dll), which Wine implements too.
#include "platform/Sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <vector>

namespace qencom::platform {
namespace {

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

}  // namespace

// The algorithm, its hash object and the object's memory; failed stays set once any call has
// failed, and the digest is then refused.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  State& state = *state_;
  DWORD objectSize = 0, written = 0;
  state.failed =
      !Succeeded(BCryptOpenAlgorithmProvider(&state.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !Succeeded(BCryptGetProperty(state.algorithm, BCRYPT_OBJECT_LENGTH,
                                   reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize,
                                   &written, 0));
  if (state.failed) return;
  state.object.resize(objectSize);
  state.failed = !Succeeded(BCryptCreateHash(state.algorithm, &state.hash, state.object.data(),
                                             objectSize, nullptr, 0, 0));
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::Update(const void* data, size_t size) {
  State& state = *state_;
  const auto* bytes = static_cast<const UCHAR*>(data);
  // The call takes a ULONG count: a larger buffer goes in pieces.
  constexpr size_t kLargestPiece = 1u << 30;
  while (!state.failed && size > 0) {
    const size_t piece = std::min(size, kLargestPiece);
    state.failed = !Succeeded(
        BCryptHashData(state.hash, const_cast<PUCHAR>(bytes), static_cast<ULONG>(piece), 0));
    bytes += piece;
    size -= piece;
  }
}

bool Sha256::Finish(Sha256Digest& digest) {
  State& state = *state_;
  if (!state.failed)
    state.failed = !Succeeded(BCryptFinishHash(state.hash, digest.data(), digest.size(), 0));
  return !state.failed;
}

}  // namespace qencom::platform
