#include "platform/Clock.h"

#include <atomic>

#include "platform/System.h"

namespace qencom::platform {
namespace {

std::atomic<TickSource> g_tickSource{nullptr};
std::atomic<SleepHook> g_sleepHook{nullptr};

}  // namespace

uint32_t TickCount() {
  TickSource source = g_tickSource.load(std::memory_order_relaxed);
  return source ? source() : SystemTickCount();
}

void SleepMs(uint32_t milliseconds) {
  if (SleepHook hook = g_sleepHook.load(std::memory_order_relaxed)) {
    hook(milliseconds);
    return;
  }
  SystemSleepMs(milliseconds);
}

void SetTickSource(TickSource source) {
  g_tickSource.store(source, std::memory_order_relaxed);
}

void SetSleepForTesting(SleepHook hook) {
  g_sleepHook.store(hook, std::memory_order_relaxed);
}

}  // namespace qencom::platform
