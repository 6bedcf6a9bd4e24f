// The system services beneath the portable platform code on Linux: the monotonic clock, standard
// threads, and a pthread key as the per-thread slot.
#include "platform/System.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"

namespace qencom::platform {

uint32_t SystemTickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemSleepMs(uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Linux has no debug channel of its own; QENCOM_TRACE names where the lines go.
void SystemDebugOutput(std::string_view) {}

namespace {

class StdThread final : public NativeThread {
 public:
  explicit StdThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          finished_.store(true);
        }) {}
  ~StdThread() override {
    if (thread_.joinable()) thread_.join();
  }
  bool Ended() override { return finished_.load(); }
  void WaitEnded() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NativeThread> NativeThread::Start(std::function<void()> body) {
  try {
    return std::make_unique<StdThread>(std::move(body));
  } catch (...) {
    return nullptr;
  }
}

ThreadSlot::ThreadSlot(Release release) : release_(release) {
  pthread_key_t key;
  live_ = pthread_key_create(&key, release_) == 0;
  if (live_) key_ = key;
}

void* ThreadSlot::Get() const {
  return live_ ? pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr;
}

void ThreadSlot::Set(void* value) {
  if (live_) pthread_setspecific(static_cast<pthread_key_t>(key_), value);
}

void ThreadSlot::Delete() {
  if (!live_) return;
  live_ = false;
  const auto key = static_cast<pthread_key_t>(key_);
  if (void* value = pthread_getspecific(key)) release_(value);
  pthread_setspecific(key, nullptr);
  pthread_key_delete(key);
}

}  // namespace qencom::platform
