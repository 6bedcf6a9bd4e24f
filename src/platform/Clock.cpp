#include "platform/Clock.h"

#include <atomic>

#include "platform/System.h"

namespace qencom::platform {
namespace {

std::atomic<TickSource> g_tickSource{nullptr};

}  // namespace

uint32_t TickCount() {
  TickSource source = g_tickSource.load(std::memory_order_relaxed);
  return source ? source() : SystemTickCount();
}

void SetTickSource(TickSource source) {
  g_tickSource.store(source, std::memory_order_relaxed);
}

}  // namespace qencom::platform
