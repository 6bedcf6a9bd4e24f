#include "qencom/Interrupt.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "qencom00.h"

namespace qencom::host {
namespace {

using Clock = std::chrono::steady_clock;

// How often the abort flag of an armed slot is set again while the process is interrupted or
// the slot's time limit has run out; the shortest a wait of the library takes to notice.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);
constexpr int kSignalExitBase = 128;

struct Armed {
  int32_t slot;
  std::optional<Clock::time_point> deadline;
  bool expired = false;
  bool armed = true;
};

struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, Armed> slots;
  int nextId = 1;
  bool stop = false;
  std::thread thread;
};

std::atomic<int> g_signal{0};
Watch* g_watch = nullptr;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void WatchLoop(Watch& watch) {
  const sigset_t signals = StopSignals();
  const timespec interval{0, std::chrono::nanoseconds(kWatchInterval).count()};
  for (;;) {
    const int taken = ::sigtimedwait(&signals, nullptr, &interval);
    if (taken > 0) {
      int none = 0;
      if (!g_signal.compare_exchange_strong(none, taken)) ::_exit(kSignalExitBase + taken);
    }
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (taken > 0) watch.changed.notify_all();
    if (watch.stop) return;
    const auto now = Clock::now();
    for (auto& [id, armed] : watch.slots) {
      if (armed.deadline && now >= *armed.deadline) armed.expired = true;
      if (armed.armed && (armed.expired || g_signal.load() != 0)) QenGetPutAbort(armed.slot, 1);
    }
  }
}

template <class Fn>
void WithEntry(int id, Fn fn) {
  if (g_watch == nullptr) return;
  std::lock_guard<std::mutex> lock(g_watch->mutex);
  if (auto found = g_watch->slots.find(id); found != g_watch->slots.end()) fn(found->second);
}

}  // namespace

void InstallInterruption() {
  if (g_watch != nullptr) return;
  const sigset_t signals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  g_watch = new Watch;
  g_watch->thread = std::thread([] { WatchLoop(*g_watch); });
}

void RemoveInterruption() {
  if (g_watch == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    g_watch->stop = true;
  }
  g_watch->thread.join();
  delete g_watch;
  g_watch = nullptr;
}

int InterruptSignal() {
  return g_signal.load();
}

void WaitForInterruption() {
  if (g_watch == nullptr) return;
  std::unique_lock<std::mutex> lock(g_watch->mutex);
  g_watch->changed.wait(lock, [] { return g_signal.load() != 0; });
}

AbortGuard::AbortGuard(int32_t slot, std::optional<std::chrono::milliseconds> limit) : id_(0) {
  if (g_watch == nullptr) return;
  std::lock_guard<std::mutex> lock(g_watch->mutex);
  id_ = g_watch->nextId++;
  Armed armed{slot, {}};
  if (limit) armed.deadline = Clock::now() + *limit;
  g_watch->slots.emplace(id_, armed);
}

AbortGuard::~AbortGuard() {
  if (g_watch == nullptr) return;
  std::lock_guard<std::mutex> lock(g_watch->mutex);
  g_watch->slots.erase(id_);
}

void AbortGuard::StopTimer() {
  WithEntry(id_, [](Armed& armed) {
    if (armed.deadline && Clock::now() >= *armed.deadline) armed.expired = true;
    armed.deadline.reset();
  });
}

bool AbortGuard::Expired() const {
  bool expired = false;
  WithEntry(id_, [&](Armed& armed) {
    expired = armed.expired || (armed.deadline && Clock::now() >= *armed.deadline);
  });
  return expired;
}

void AbortGuard::Disarm() {
  WithEntry(id_, [](Armed& armed) { armed.armed = false; });
}

}  // namespace qencom::host
