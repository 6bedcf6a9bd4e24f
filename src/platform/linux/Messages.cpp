// The thread's message processing where the system has no thread message queue of its own:
// per-thread queues of posted callbacks, pending window sends, devices the thread watches and
// timers. The queue sleeps in the system's wait set, so that a device's input wakes it as a
// posted callback does.
#include "platform/Messages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/System.h"
#include "platform/ThreadQueues.h"
#include "platform/DeviceWatch.h"
#include "platform/linux/WaitSet.h"

namespace qencom::platform {

class WindowCore {
 public:
  WindowCore(QueueRef owner, WindowProc handler) : queue(std::move(owner)), proc(std::move(handler)) {}
  const QueueRef queue;
  const WindowProc proc;
  bool alive = true;  // guarded by the queue's mutex
};

namespace {

struct PendingSend {
  WindowHandle window;
  WindowMessage message;
  intptr_t result = 0;
  bool done = false;
};

// A device the queue's thread watches, and the window its arrivals are sent to.
struct Watch {
  int handle;
  WindowHandle window;
  uint32_t message;
  bool arrived = false;   // since the last processing
  bool deferred = false;  // the device is left out of the sleep until resumeAt
  uint32_t resumeAt = 0;
};

bool Reached(uint32_t now, uint32_t tick) {
  return static_cast<int32_t>(now - tick) >= 0;
}

std::atomic<bool> g_failTimerStarts{false};

}  // namespace

class MessageQueue {
 public:
  const std::thread::id owner = std::this_thread::get_id();
  std::atomic<bool> threadEnded{false};
  std::mutex mutex;
  std::condition_variable handled;  // a pending send was handled or dropped
  std::condition_variable arrived;  // the sleep where the system gives no wait set
  WaitSet waitSet;                  // the sleep, once made (under the mutex)
  std::deque<std::function<void()>> posted;
  std::deque<std::shared_ptr<PendingSend>> sends;
  std::vector<Timer*> timers;
  std::vector<Watch> watches;
  std::atomic<bool> watching{false};  // watches is not empty: processing looks at the devices
  bool woken = false;
  // The owner sleeps, or is about to: a change must end its sleep.
  bool sleeping = false;
  // Owner thread only: its last wait looked at the devices, so the processing that follows it
  // need not look again.
  std::atomic<bool> looked{false};

  // Called with the mutex held.
  bool Ready() const { return !posted.empty() || !sends.empty() || woken || Arrived(); }
  bool Arrived() const {
    return std::any_of(watches.begin(), watches.end(), [](const Watch& w) { return w.arrived; });
  }

  // Ends the owner's sleep after a change that it must see. Called with the mutex held; only a
  // sleeping owner costs the system a wake.
  void Signal() {
    if (!sleeping) return;
    if (waitSet.Ready())
      waitSet.Wake();
    else
      arrived.notify_all();
  }

  // Called with the mutex held.
  void MarkArrivals(const std::vector<int>& ready) {
    for (int handle : ready)
      for (Watch& watch : watches)
        if (watch.handle == handle) watch.arrived = true;
  }

  // Called with the mutex held: watches whose deferral has run out watch their device again;
  // what arrived meanwhile shows at the next look. True when one did.
  bool ResumeDeferred(uint32_t now) {
    bool resumed = false;
    for (Watch& watch : watches) {
      if (!watch.deferred || !Reached(now, watch.resumeAt)) continue;
      watch.deferred = false;
      waitSet.Watch(watch.handle);
      resumed = true;
    }
    return resumed;
  }

  // Milliseconds until the first deferral runs out, at most limit. Called with the mutex held.
  uint32_t UntilResume(uint32_t now, uint32_t limit) const {
    uint32_t until = limit;
    for (const Watch& watch : watches) {
      if (!watch.deferred) continue;
      until = Reached(now, watch.resumeAt) ? 0 : std::min(until, watch.resumeAt - now);
    }
    return until;
  }

  // Looks at the watched devices without sleeping (owner thread).
  void LookAtDevices() {
    if (!watching.load()) return;
    bool resumed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      resumed = ResumeDeferred(TickCount());
    }
    if (looked.exchange(false) && !resumed) return;
    std::vector<int> ready;
    waitSet.Sleep(0, ready);
    if (ready.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    MarkArrivals(ready);
  }

  // Sends each window whose device had an arrival its message, on the owner thread.
  void DeliverArrivals() {
    std::vector<std::pair<WindowHandle, uint32_t>> due;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (Watch& watch : watches) {
        if (!watch.arrived) continue;
        watch.arrived = false;
        if (watch.window->alive) due.emplace_back(watch.window, watch.message);
      }
    }
    for (const auto& [window, message] : due) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!window->alive) continue;
      }
      window->proc({message, 0, 0});
    }
  }

  // Milliseconds until the first of this thread's timers falls due (0: one is due now), at most
  // limit. Called with the mutex held, on the owner thread, which alone changes its timers.
  uint32_t UntilNextTimer(uint32_t now, uint32_t limit) const {
    uint32_t until = limit;
    for (const Timer* timer : timers) {
      if (!timer->enabled_ || timer->interval_ == 0) continue;
      until = std::min(until, timer->UntilDue(now));
    }
    return until;
  }

  // Takes the pending sends for one window, or for every window when window is null.
  std::deque<std::shared_ptr<PendingSend>> TakeSends(const WindowCore* window) {
    std::lock_guard<std::mutex> lock(mutex);
    std::deque<std::shared_ptr<PendingSend>> taken;
    auto keep = sends.begin();
    for (auto& send : sends) {
      if (window == nullptr || send->window.get() == window)
        taken.push_back(std::move(send));
      else
        *keep++ = std::move(send);
    }
    sends.erase(keep, sends.end());
    return taken;
  }

  void Deliver(const std::deque<std::shared_ptr<PendingSend>>& taken) {
    for (const auto& send : taken) {
      bool alive;
      {
        std::lock_guard<std::mutex> lock(mutex);
        alive = send->window->alive;
      }
      intptr_t result = alive ? send->window->proc(send->message) : 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        send->result = result;
        send->done = true;
      }
      // Woken after the unlock, a sender does not wake only to wait for the mutex.
      handled.notify_all();
    }
  }

  bool HasTimer(const Timer* timer) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(timers.begin(), timers.end(), timer) != timers.end();
  }

  void FireDueTimers() {
    std::vector<Timer*> snapshot;
    {
      std::lock_guard<std::mutex> lock(mutex);
      snapshot = timers;
    }
    for (Timer* timer : snapshot) {
      // A handler that ran before may have released this timer.
      if (!HasTimer(timer) || !timer->Due(TickCount())) continue;
      timer->Restart();
      if (timer->OnTimer) timer->OnTimer();
    }
  }
};

QueueRef CurrentQueue() {
  return ThreadQueues<MessageQueue>::Instance().Current();
}

void ShutdownMessages() {
  // The unloading thread's queue goes now; a thread that ends later no longer calls back.
  ThreadQueues<MessageQueue>::Instance().Shutdown();
}

void ProcessMessages() {
  QueueRef queue = CurrentQueue();
  std::deque<std::function<void()>> posted;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    posted.swap(queue->posted);
  }
  for (auto& fn : posted) fn();
  queue->LookAtDevices();
  queue->Deliver(queue->TakeSends(nullptr));
  queue->DeliverArrivals();
  queue->FireDueTimers();
}

bool WaitForMessages(uint32_t milliseconds) {
  QueueRef queue = CurrentQueue();
  std::unique_lock<std::mutex> lock(queue->mutex);
  const uint32_t now = TickCount();
  if (queue->ResumeDeferred(now)) queue->looked = false;
  const uint32_t span = queue->UntilResume(now, queue->UntilNextTimer(now, milliseconds));
  auto ready = [&] { return queue->Ready(); };
  if (!ready() && span != 0) {
    queue->sleeping = true;
    if (queue->waitSet.Ready()) {
      lock.unlock();
      std::vector<int> devices;
      queue->waitSet.Sleep(span, devices);
      lock.lock();
      queue->MarkArrivals(devices);
      // A device whose deferral ran out is looked at by the processing that follows.
      queue->looked = !queue->ResumeDeferred(TickCount());
    } else if (span == kInfiniteWait) {
      queue->arrived.wait(lock, ready);
    } else {
      queue->arrived.wait_for(lock, std::chrono::milliseconds(span), ready);
    }
    queue->sleeping = false;
  }
  const bool something = queue->Ready();
  queue->woken = false;
  return something;
}

bool IsCallingThreadsQueue(const QueueRef& queue) {
  return queue && queue->owner == std::this_thread::get_id();
}

bool QueueThreadEnded(const QueueRef& queue) {
  return queue && queue->threadEnded.load();
}

void Wake(const QueueRef& queue) {
  if (!queue) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->woken = true;
  queue->Signal();
}

void WakeOwner(const WindowHandle& window) {
  if (window) Wake(window->queue);
}

void PostCallback(const QueueRef& queue, std::function<void()> fn) {
  if (!queue || !fn) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->posted.push_back(std::move(fn));
  queue->Signal();
}

Timer::Timer() : queue_(CurrentQueue()) {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->timers.push_back(this);
}

Timer::~Timer() {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  std::erase(queue_->timers, this);
}

void Timer::SetInterval(uint32_t milliseconds) {
  interval_ = std::min(milliseconds, kMaxInterval);
  if (enabled_) Restart();
}

bool Timer::SetEnabled(bool enabled) {
  if (enabled && g_failTimerStarts.load()) {
    enabled_ = false;
    return false;
  }
  enabled_ = enabled;
  if (enabled_) Restart();
  return true;
}

void Timer::FailStartsForTesting(bool fail) {
  g_failTimerStarts.store(fail);
}

void Timer::Restart() {
  started_ = TickCount();
}

bool Timer::Due(uint32_t now) const {
  return enabled_ && interval_ != 0 && UntilDue(now) == 0;
}

// The tick count counts whole milliseconds: only a tick past the interval is sure to lie a whole
// interval after the start.
uint32_t Timer::UntilDue(uint32_t now) const {
  const uint32_t elapsed = now - started_;
  return elapsed > interval_ ? 0 : interval_ - elapsed + 1;
}

WindowHandle CreateNotifyWindow(WindowProc proc) {
  return std::make_shared<WindowCore>(CurrentQueue(), std::move(proc));
}

void DestroyNotifyWindow(const WindowHandle& window) {
  if (!window) return;
  MessageQueue& queue = *window->queue;
  std::lock_guard<std::mutex> lock(queue.mutex);
  window->alive = false;
  std::erase_if(queue.watches, [&](const Watch& watch) {
    if (watch.window != window) return false;
    queue.waitSet.Unwatch(watch.handle);
    return true;
  });
  queue.watching.store(!queue.watches.empty());
  auto keep = queue.sends.begin();
  for (auto& send : queue.sends) {
    if (send->window == window)
      send->done = true;
    else
      *keep++ = std::move(send);
  }
  queue.sends.erase(keep, queue.sends.end());
  queue.handled.notify_all();
}

intptr_t SendWindowMessage(const WindowHandle& window, const WindowMessage& message) {
  if (!window) return 0;
  MessageQueue& queue = *window->queue;
  if (std::this_thread::get_id() == queue.owner) {
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      if (!window->alive) return 0;
    }
    return window->proc(message);
  }
  auto send = std::make_shared<PendingSend>();
  send->window = window;
  send->message = message;
  std::unique_lock<std::mutex> lock(queue.mutex);
  if (!window->alive) return 0;
  queue.sends.push_back(send);
  queue.Signal();
  queue.handled.wait(lock, [&] { return send->done; });
  return send->result;
}

void DispatchWindowMessages(const WindowHandle& window) {
  if (!window) return;
  window->queue->Deliver(window->queue->TakeSends(window.get()));
}

bool WatchDevice(const WindowHandle& window, int handle, uint32_t message) {
  if (!window) return false;
  MessageQueue& queue = *window->queue;
  std::lock_guard<std::mutex> lock(queue.mutex);
  if (!window->alive || !queue.waitSet.Ready() || !queue.waitSet.Watch(handle)) return false;
  queue.watches.push_back({handle, window, message});
  queue.watching.store(true);
  return true;
}

void DeferDevice(const WindowHandle& window, int handle, uint32_t milliseconds) {
  if (!window) return;
  MessageQueue& queue = *window->queue;
  std::lock_guard<std::mutex> lock(queue.mutex);
  for (Watch& watch : queue.watches) {
    if (watch.handle != handle || watch.window != window) continue;
    if (milliseconds == 0) {
      if (watch.deferred) queue.waitSet.Watch(handle);
      watch.deferred = false;
      queue.looked = false;
      return;
    }
    if (!watch.deferred) queue.waitSet.Unwatch(handle);
    watch.deferred = true;
    watch.resumeAt = TickCount() + milliseconds;
    return;
  }
}

bool CallerSleepWatches(const WindowHandle& window, int handle) {
  if (!window || !IsCallingThreadsQueue(window->queue)) return false;
  MessageQueue& queue = *window->queue;
  std::lock_guard<std::mutex> lock(queue.mutex);
  return std::any_of(queue.watches.begin(), queue.watches.end(), [&](const Watch& w) {
    return w.handle == handle && w.window == window && !w.deferred && !w.arrived;
  });
}

void UnwatchDevice(const WindowHandle& window, int handle) {
  if (!window) return;
  MessageQueue& queue = *window->queue;
  std::lock_guard<std::mutex> lock(queue.mutex);
  const auto watched = [&](const Watch& w) { return w.handle == handle && w.window == window; };
  if (std::erase_if(queue.watches, watched) == 0) return;
  queue.waitSet.Unwatch(handle);
  queue.watching.store(!queue.watches.empty());
}

}  // namespace qencom::platform
