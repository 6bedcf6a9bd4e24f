// SHA-256 with nettle.
#include "platform/Sha256.h"

#include <nettle/sha2.h>

namespace qencom::platform {

static_assert(SHA256_DIGEST_SIZE == kSha256Bytes);

struct Sha256::State {
  sha256_ctx context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  sha256_init(&state_->context);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  sha256_update(&state_->context, size, static_cast<const uint8_t*>(data));
}

bool Sha256::Finish(Sha256Digest& digest) {
  sha256_digest(&state_->context, digest.size(), digest.data());
  return true;
}

}  // namespace qencom::platform
