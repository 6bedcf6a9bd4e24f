#include "qencom/Interrupt.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "qencom00.h"

namespace qencom::host {
namespace {


// How often the abort flag of an armed slot is set again while the process is interrupted; the
// shortest a wait of the library takes to notice.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);
constexpr int kSignalExitBase = 128;

struct Armed {
  int32_t slot;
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
std::atomic<unsigned> g_resizes{0};
Watch* g_watch = nullptr;

// The signals this host takes on its own thread: the two that stop it, and the resize.
sigset_t TakenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGWINCH);
  return set;
}

void WatchLoop(Watch& watch) {
  const sigset_t signals = TakenSignals();
  const timespec interval{0, std::chrono::nanoseconds(kWatchInterval).count()};
  for (;;) {
    int taken = ::sigtimedwait(&signals, nullptr, &interval);
    if (taken == SIGWINCH) {
      g_resizes.fetch_add(1);
      taken = 0;
    }
    if (taken > 0) {
      int none = 0;
      if (!g_signal.compare_exchange_strong(none, taken)) ::_exit(kSignalExitBase + taken);
    }
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (taken > 0) watch.changed.notify_all();
    if (watch.stop) return;
    for (auto& [id, armed] : watch.slots)
      if (armed.armed && g_signal.load() != 0) QenGetPutAbort(armed.slot, 1);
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
  const sigset_t signals = TakenSignals();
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

unsigned TerminalResizes() {
  return g_resizes.load();
}

int InterruptSignal() {
  return g_signal.load();
}

void WaitForInterruption() {
  if (g_watch == nullptr) return;
  std::unique_lock<std::mutex> lock(g_watch->mutex);
  g_watch->changed.wait(lock, [] { return g_signal.load() != 0; });
}

AbortGuard::AbortGuard(int32_t slot) : id_(0) {
  if (g_watch == nullptr) return;
  std::lock_guard<std::mutex> lock(g_watch->mutex);
  id_ = g_watch->nextId++;
  g_watch->slots.emplace(id_, Armed{slot});
}

AbortGuard::~AbortGuard() {
  if (g_watch == nullptr) return;
  std::lock_guard<std::mutex> lock(g_watch->mutex);
  g_watch->slots.erase(id_);
}

void AbortGuard::Disarm() {
  WithEntry(id_, [](Armed& armed) { armed.armed = false; });
}

}  // namespace qencom::host
