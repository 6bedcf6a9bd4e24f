#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qencom::platform {
namespace {

uint32_t SystemTicks() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<TickSource> g_tickSource{nullptr};
std::atomic<SleepHook> g_sleepHook{nullptr};

}  // namespace

uint32_t TickCount() {
  TickSource source = g_tickSource.load(std::memory_order_relaxed);
  return source ? source() : SystemTicks();
}

void SleepMs(uint32_t milliseconds) {
  if (SleepHook hook = g_sleepHook.load(std::memory_order_relaxed)) {
    hook(milliseconds);
    return;
  }
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetTickSource(TickSource source) {
  g_tickSource.store(source, std::memory_order_relaxed);
}

void SetSleepForTesting(SleepHook hook) {
  g_sleepHook.store(hook, std::memory_order_relaxed);
}

}  // namespace qencom::platform
