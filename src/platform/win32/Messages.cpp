// The thread's message processing on the thread's own Windows message queue: letting pending
// messages run is a PeekMessageA / TranslateMessage / DispatchMessageA loop, so that the host's
// windows keep working while a link waits; notification windows are hidden windows whose
// procedure the workers reach with SendMessageA; timers are window timers of a hidden window of
// the thread; an early-ending wait is MsgWaitForMultipleObjectsEx. Callbacks that a host posts
// to a thread wait in a queue of the thread and wake it with a thread message.
#include "platform/Messages.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/System.h"
#include "platform/ThreadQueues.h"
#include "platform/Trace.h"
#include "platform/win32/MessageWait.h"

namespace qencom::platform {

namespace {

constexpr char kWindowClass[] = "QencomNotifyWindow";
// System messages go to the default window procedure; the library's own start here.
constexpr UINT kFirstPrivateMessage = WM_USER;
constexpr int kWindowAttempts = 40;
constexpr DWORD kWindowRetryMs = 50;

std::atomic<bool> g_failTimerStarts{false};

// What a window of the library stands for; its procedure reaches it through the window's
// user data, which is cleared before the target goes.
class WindowTarget {
 public:
  virtual ~WindowTarget() = default;
  virtual bool Handle(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
};

LRESULT CALLBACK LibraryWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* target = reinterpret_cast<WindowTarget*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  LRESULT result = 0;
  if (target != nullptr && target->Handle(msg, wParam, lParam, result)) return result;
  return DefWindowProcA(window, msg, wParam, lParam);
}

HINSTANCE LibraryInstance() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&LibraryWindowProc), &module);
  return module;
}

// Every window the library made and has not destroyed, so that unload can disarm those that
// live on in threads it cannot destroy them from.
std::mutex g_windowsMutex;
std::set<HWND> g_windows;
std::once_flag g_classOnce;

HWND CreateLibraryWindow(WindowTarget* target) {
  std::call_once(g_classOnce, [] {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &LibraryWindowProc;
    windowClass.hInstance = LibraryInstance();
    windowClass.lpszClassName = kWindowClass;
    RegisterClassA(&windowClass);  // already registered by an earlier load: that class serves
  });
  // Windows makes a message-only window at once. Wine refuses every window to a thread that
  // first asked for one while Wine's desktop process was starting or closing, until the thread
  // is attached to its desktop again: each retry does that first. Attaching a thread to the
  // desktop it has changes nothing on Windows (and is refused once the thread has windows).
  HWND window = nullptr;
  for (int attempt = 0; attempt < kWindowAttempts && window == nullptr; ++attempt) {
    if (attempt > 0) {
      Sleep(kWindowRetryMs);
      SetThreadDesktop(GetThreadDesktop(GetCurrentThreadId()));
    }
    window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             LibraryInstance(), nullptr);
  }
  if (window == nullptr) {
    const DWORD error = GetLastError();
    DebugOutput("no window for the library on thread " + std::to_string(GetCurrentThreadId()) +
                ": CreateWindowExA failed with error " + std::to_string(error));
    return nullptr;
  }
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(target));
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  g_windows.insert(window);
  return window;
}

// Destroys the window when it belongs to the calling thread; otherwise leaves it to its thread,
// cut off from its target.
void ReleaseLibraryWindow(HWND window) {
  if (window == nullptr) return;
  SetWindowLongPtrA(window, GWLP_USERDATA, 0);
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) DestroyWindow(window);
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  g_windows.erase(window);
}

}  // namespace

// The calling thread's queue: its timer window, its timers and the host's posted callbacks.
class MessageQueue final : public WindowTarget {
 public:
  MessageQueue() : owner(GetCurrentThreadId()) { window = CreateLibraryWindow(this); }
  ~MessageQueue() override { ReleaseLibraryWindow(window); }

  bool Handle(UINT msg, WPARAM wParam, LPARAM, LRESULT& result) override {
    if (msg != WM_TIMER) return false;
    Fire(static_cast<UINT_PTR>(wParam));
    result = 0;
    return true;
  }

  void Fire(UINT_PTR id) {
    Timer* timer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (auto found = timers.find(id); found != timers.end()) timer = found->second;
    }
    if (timer == nullptr) {
      KillTimer(window, id);  // a timer released meanwhile
      return;
    }
    if (timer->OnTimer) timer->OnTimer();
  }

  std::deque<std::function<void()>> TakePosted() {
    std::lock_guard<std::mutex> lock(mutex);
    std::deque<std::function<void()>> taken;
    taken.swap(posted);
    return taken;
  }

  const DWORD owner;
  std::atomic<bool> threadEnded{false};
  HWND window = nullptr;
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  std::map<UINT_PTR, Timer*> timers;
  UINT_PTR nextTimerId = 1;
};

namespace {

ThreadQueues<MessageQueue>& Queues() {
  static ThreadQueues<MessageQueue> queues;
  return queues;
}

}  // namespace

QueueRef CurrentQueue() {
  return Queues().Current();
}

void ShutdownMessages() {
  Queues().Shutdown();
  // Windows of threads that live on keep only the default procedure: nothing of this library
  // runs for them once it is gone.
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  for (HWND window : g_windows) {
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
  }
  g_windows.clear();
  UnregisterClassA(kWindowClass, LibraryInstance());
}

void ProcessMessages() {
  QueueRef queue = CurrentQueue();
  for (auto& fn : queue->TakePosted()) fn();
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // The host's own loop ends on it.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

// The thread's timers are window timers: their expiry is input that ends the wait (an infinite
// span is the system's INFINITE).
bool WaitForMessagesOrEvent(HANDLE event, uint32_t milliseconds) {
  QueueRef queue = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (!queue->posted.empty()) return true;
  }
  const DWORD objects = event != nullptr ? 1 : 0;
  const DWORD woken = MsgWaitForMultipleObjectsEx(objects, event != nullptr ? &event : nullptr,
                                                  milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  return woken <= WAIT_OBJECT_0 + objects;  // the event, or the thread's input after it
}

bool WaitForMessages(uint32_t milliseconds) {
  return WaitForMessagesOrEvent(nullptr, milliseconds);
}

bool IsCallingThreadsQueue(const QueueRef& queue) {
  return queue && queue->owner == GetCurrentThreadId();
}

bool QueueThreadEnded(const QueueRef& queue) {
  return queue && queue->threadEnded.load();
}

// A thread message that nothing handles ends the owner's wait for input.
void Wake(const QueueRef& queue) {
  if (queue) PostThreadMessageA(queue->owner, WM_NULL, 0, 0);
}

void PostCallback(const QueueRef& queue, std::function<void()> fn) {
  if (!queue || !fn) return;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->posted.push_back(std::move(fn));
  }
  Wake(queue);
}

Timer::Timer() : queue_(CurrentQueue()) {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  id_ = queue_->nextTimerId++;
  queue_->timers[id_] = this;
}

Timer::~Timer() {
  KillTimer(queue_->window, id_);
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->timers.erase(id_);
}

void Timer::SetInterval(uint32_t milliseconds) {
  interval_ = std::min(milliseconds, kMaxInterval);
  if (enabled_) Restart();
}

bool Timer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled_) {
    KillTimer(queue_->window, id_);
    return true;
  }
  if (g_failTimerStarts.load()) {
    enabled_ = false;
    return false;
  }
  Restart();
  return enabled_;
}

void Timer::FailStartsForTesting(bool fail) {
  g_failTimerStarts.store(fail);
}

// A timer of interval 0 raises nothing; SetTimer on a running timer starts its interval again.
void Timer::Restart() {
  if (interval_ == 0) {
    KillTimer(queue_->window, id_);
    return;
  }
  // A timer window that could not be made with the queue is tried again when it is needed.
  if (queue_->window == nullptr && queue_->owner == GetCurrentThreadId())
    queue_->window = CreateLibraryWindow(queue_.get());
  if (queue_->window == nullptr || SetTimer(queue_->window, id_, interval_, nullptr) == 0) {
    KillTimer(queue_->window, id_);
    enabled_ = false;
  }
}

bool Timer::Due(uint32_t) const {
  return false;  // the system decides
}

class WindowCore final : public WindowTarget {
 public:
  explicit WindowCore(WindowProc proc) : proc_(std::move(proc)) {
    window_ = CreateLibraryWindow(this);
  }
  ~WindowCore() override { Release(); }

  bool Handle(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    if (msg < kFirstPrivateMessage) return false;
    result = proc_({msg, wParam, lParam});
    return true;
  }

  HWND Window() const { return window_.load(); }
  void Release() { ReleaseLibraryWindow(window_.exchange(nullptr)); }

 private:
  const WindowProc proc_;
  std::atomic<HWND> window_{nullptr};
};

WindowHandle CreateNotifyWindow(WindowProc proc) {
  return std::make_shared<WindowCore>(std::move(proc));
}

void DestroyNotifyWindow(const WindowHandle& window) {
  if (window) window->Release();
}

intptr_t SendWindowMessage(const WindowHandle& window, const WindowMessage& message) {
  if (!window) return 0;
  HWND target = window->Window();
  if (target == nullptr) return 0;
  return SendMessageA(target, message.msg, message.wParam, message.lParam);
}

void WakeOwner(const WindowHandle& window) {
  if (!window) return;
  if (HWND target = window->Window())
    PostThreadMessageA(GetWindowThreadProcessId(target, nullptr), WM_NULL, 0, 0);
}

// Messages sent from other threads are delivered inside PeekMessage.
void DispatchWindowMessages(const WindowHandle& window) {
  if (!window) return;
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

}  // namespace qencom::platform
