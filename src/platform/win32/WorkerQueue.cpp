// The worker's own thread message queue: PostThreadMessageA to it, WaitMessage and PeekMessageA
// on it. A thread has a queue only once it has called into the window system, so the worker
// makes it at Attach, and a post waits for that.
#include "platform/WorkerQueue.h"

#include <windows.h>

#include <atomic>

namespace qencom::platform {
namespace {

class ThreadMessageQueue final : public WorkerQueue {
 public:
  ThreadMessageQueue() : attached_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~ThreadMessageQueue() override {
    if (attached_) CloseHandle(attached_);
  }

  void Attach() override {
    MSG message;
    PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    thread_ = GetCurrentThreadId();
    SetEvent(attached_);
  }

  bool Post(const ThreadMessage& message) override {
    if (!attached_ || WaitForSingleObject(attached_, INFINITE) != WAIT_OBJECT_0) return false;
    return PostThreadMessageA(thread_, message.msg, message.wParam, message.lParam) != 0;
  }

  void Wait() override { WaitMessage(); }

  bool Take(ThreadMessage& message) override {
    MSG taken;
    if (!PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE)) return false;
    message = {taken.message, taken.wParam, taken.lParam};
    return true;
  }

 private:
  const HANDLE attached_;
  DWORD thread_ = 0;  // written before attached_ is set, read only after it
};

std::atomic<bool> g_failAllocations{false};

}  // namespace

std::shared_ptr<WorkerQueue> CreateWorkerQueue() {
  return std::make_shared<ThreadMessageQueue>();
}

void* AllocateBlock(size_t size) {
  if (g_failAllocations.load(std::memory_order_relaxed)) return nullptr;
  return reinterpret_cast<void*>(GlobalAlloc(GMEM_FIXED, size));
}

void FailBlockAllocationsForTesting(bool fail) {
  g_failAllocations.store(fail, std::memory_order_relaxed);
}

void FreeBlock(void* block) {
  if (block) GlobalFree(reinterpret_cast<HGLOBAL>(block));
}

}  // namespace qencom::platform
