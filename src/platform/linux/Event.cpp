#include "platform/Event.h"

#include <condition_variable>
#include <mutex>

namespace qencom::platform {

struct AutoResetEvent::Native {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

AutoResetEvent::AutoResetEvent() : native_(std::make_unique<Native>()) {}
AutoResetEvent::~AutoResetEvent() = default;

// The waiter is woken after the unlock, so that it does not wake only to wait for the lock.
void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(native_->mutex);
    native_->signalled = true;
  }
  native_->cv.notify_one();
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> lock(native_->mutex);
  native_->cv.wait(lock, [this] { return native_->signalled; });
  native_->signalled = false;
}

}  // namespace qencom::platform
