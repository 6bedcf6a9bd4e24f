// The system services beneath the portable platform code on Linux: the monotonic clock, a sleep
// that ends on its deadline, standard threads, and a pthread key as the per-thread slot.
#include "platform/System.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/Threads.h"

namespace qencom::platform {

uint32_t SystemTickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
// Beyond the thread's timer slack, how early the sleep ends: about what a wake-up takes.
constexpr int64_t kWakeUpNs = 20'000;

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

timespec TimespecOf(int64_t ns) {
  return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

}  // namespace

// A plain sleep ends up to the thread's timer slack (50 us unless the host chose otherwise) plus
// a wake-up after its time: 7% on the 1 ms pause before every frame. So the sleep ends that much
// before its deadline, and the last microseconds are spun on the clock: the pause never lasts
// less than asked and rarely more, and costs the system one call. The slack is only read, never
// changed: once per thread, and again after a pause that woke well past its deadline (a host
// that raised the slack, or a loaded machine, where one call more is nothing beside the delay).
// A host that lowered it finds its pauses spinning a little longer.
constexpr int64_t kSlackRereadLateNs = 200'000;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void SystemSleepMs(uint32_t milliseconds) {
  if (milliseconds == 0) {
    ::sched_yield();
    return;
  }
  const int64_t deadline = MonotonicNs() + int64_t{milliseconds} * kNsPerMs;
  thread_local int slack = -1;
  if (slack < 0) slack = std::max(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 0);
  const timespec wake = TimespecOf(deadline - slack - kWakeUpNs);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  int64_t now = MonotonicNs();
  if (now > deadline + kSlackRereadLateNs) slack = -1;
  while (now < deadline) {
    CpuRelax();
    now = MonotonicNs();
  }
}

// At exit the other threads keep running while the static objects are destroyed.
bool ProcessEnding() {
  return false;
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
