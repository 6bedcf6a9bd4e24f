// The thread's message processing: per-thread queues, timers that fire only from their own
// thread's processing, notification windows whose senders wait until the owner has handled the
// message, and callbacks that a host posts to a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qencom::platform {

class MessageQueue;
using QueueRef = std::shared_ptr<MessageQueue>;

// The calling thread's queue (created on first use).
QueueRef CurrentQueue();

// Releases what the message processing holds process-wide; called once at unload.
void ShutdownMessages();

// Lets the calling thread's pending messages run: posted callbacks, pending window
// notifications (their senders are released), and due timers. Returns when the queue is empty.
void ProcessMessages();

// A wait of WaitForMessages without a limit of its own.
inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;

// Sleeps until something is due on the calling thread: a callback posted to it, a notification
// sent to one of its windows (a received character, for instance), a Wake, or one of its timers
// falling due; at most milliseconds. True when something is waiting to be processed; a due
// timer fires at the next ProcessMessages.
bool WaitForMessages(uint32_t milliseconds);

// Whether the calling thread is the one whose queue this is. Makes no queue for the caller.
bool IsCallingThreadsQueue(const QueueRef& queue);
// Whether the queue's thread has ended: nothing processes its messages or fires its timers.
bool QueueThreadEnded(const QueueRef& queue);

// Ends a wait of the queue's thread without giving it anything to run, so that it looks again
// at what it waits for (an abort flag set from another thread). Callable from any thread.
void Wake(const QueueRef& queue);

// Queues fn to run on the queue's thread at its next ProcessMessages. Callable from any thread.
void PostCallback(const QueueRef& queue, std::function<void()> fn);

// A timer of the thread that created it. Enabled with a non-zero interval, it raises OnTimer
// every Interval milliseconds, from its thread's ProcessMessages only. Setting Enabled (or the
// interval while enabled) restarts the interval.
class Timer {
 public:
  // Largest interval a timer accepts; longer spans are clamped to it.
  static constexpr uint32_t kMaxInterval = 0x7FFFFFFF;
  static constexpr uint32_t kDefaultInterval = 1000;

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t milliseconds);
  bool Enabled() const { return enabled_; }
  // Returns false when the platform refused to start the timer; it is then disabled.
  bool SetEnabled(bool enabled);

  std::function<void()> OnTimer;

  // Test hook: makes every later start of a timer fail until cleared.
  static void FailStartsForTesting(bool fail);

 private:
  friend class MessageQueue;
  void Restart();
  bool Due(uint32_t now) const;
  // Milliseconds until the interval has passed, 0 once it has.
  uint32_t UntilDue(uint32_t now) const;

  QueueRef queue_;
  uint32_t interval_ = kDefaultInterval;
  bool enabled_ = false;
  uint32_t started_ = 0;
  uintptr_t id_ = 0;  // the system's timer, where the system runs the timers
};

// Window messages carry a number and two parameters, as on Windows.
struct WindowMessage {
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
};

class WindowCore;
// A window handle: copies may be held by other threads; a send to a released window returns 0
// without effect.
using WindowHandle = std::shared_ptr<WindowCore>;

using WindowProc = std::function<intptr_t(const WindowMessage&)>;

// Creates a hidden notification window owned by the calling thread.
WindowHandle CreateNotifyWindow(WindowProc proc);
// Releases the window: waiting senders return 0; later sends do nothing.
void DestroyNotifyWindow(const WindowHandle& window);
// Delivers the message on the window's owner thread and returns its result once it has been
// handled there; called on the owner thread itself, the procedure runs at once.
intptr_t SendWindowMessage(const WindowHandle& window, const WindowMessage& message);
// Handles the notifications that senders are waiting to deliver to this window (owner thread).
void DispatchWindowMessages(const WindowHandle& window);
// Wake for the thread that owns the window (a worker whose device has gone away).
void WakeOwner(const WindowHandle& window);

}  // namespace qencom::platform
