#include "platform/CriticalSection.h"

#include <mutex>

namespace qencom::platform {

struct CriticalSection::Native {
  std::mutex mutex;
};

CriticalSection::CriticalSection() : native_(std::make_unique<Native>()) {}
CriticalSection::~CriticalSection() = default;

void CriticalSection::lock() {
  native_->mutex.lock();
}

void CriticalSection::unlock() {
  native_->mutex.unlock();
}

}  // namespace qencom::platform
