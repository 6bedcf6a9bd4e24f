// The system services beneath the portable platform code on Windows: GetTickCount and Sleep,
// the debug output, worker threads that can be waited for while the library is being unloaded,
// a fiber-local slot, and the library's entry point.
//
// Unloading and the loader lock. FreeLibrary runs the library's static destructors inside
// DllMain, under the loader lock, and they destroy every link and wait for every worker. A
// thread cannot finish ending while another holds that lock (ending a thread enters every
// loaded library's DllMain), so waiting for a worker's thread handle there would deadlock.
// Instead each worker signals an event of its own as its very last step, and it does so from
// a call that returns straight into the system's thread start-up code: once the event is set,
// the thread executes no more instruction of this library, and it may end after the library
// is gone. At process exit Windows stops every other thread before it unloads the library;
// nothing is waited for then (see ProcessEnding).
#include "platform/System.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/Threads.h"

namespace qencom::platform {

uint32_t SystemTickCount() {
  return GetTickCount();
}

void SystemSleepMs(uint32_t milliseconds) {
  Sleep(milliseconds);
}

void SystemDebugOutput(std::string_view line) {
  const std::string text(line);
  OutputDebugStringA(text.c_str());
}

namespace {

std::atomic<bool> g_processEnding{false};

// What a new worker thread starts with; it owns the record.
struct WorkerStart {
  std::function<void()> body;
  HANDLE ended;
};

}  // namespace

bool ProcessEnding() {
  return g_processEnding.load();
}

}  // namespace qencom::platform

// Runs the worker's body and returns the event that its entry sets last.
extern "C" __attribute__((used)) DWORD WINAPI QencomRunWorker(void* start) {
  using qencom::platform::WorkerStart;
  std::unique_ptr<WorkerStart> record(static_cast<WorkerStart*>(start));
  const HANDLE ended = record->ended;
  try {
    record->body();
  } catch (...) {
  }
  record.reset();  // what the body held goes while this library is still certainly loaded
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(ended));
}

// The thread entry: runs the worker, then jumps to SetEvent with the entry's own argument slot
// holding the event, so that SetEvent returns directly to the system's start-up code.
extern "C" DWORD WINAPI QencomWorkerEntry(void* start);
asm(R"(
  .text
  .globl _QencomWorkerEntry@4
  .def _QencomWorkerEntry@4; .scl 2; .type 32; .endef
_QencomWorkerEntry@4:
  pushl 4(%esp)
  call _QencomRunWorker@4
  movl %eax, 4(%esp)
  jmp *__imp__SetEvent@4
)");

namespace qencom::platform {
namespace {

class Win32Thread final : public NativeThread {
 public:
  explicit Win32Thread(HANDLE ended) : ended_(ended) {}
  ~Win32Thread() override { CloseHandle(ended_); }
  bool Ended() override { return WaitForSingleObject(ended_, 0) == WAIT_OBJECT_0; }
  // Lets messages sent to this thread's windows through meanwhile: a worker may be waiting in
  // a notification to this very thread before it can end.
  void WaitEnded() override {
    for (;;) {
      DWORD woken = MsgWaitForMultipleObjects(1, &ended_, FALSE, INFINITE, QS_SENDMESSAGE);
      if (woken != WAIT_OBJECT_0 + 1) return;
      MSG message;
      PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
  }

 private:
  const HANDLE ended_;
};

}  // namespace

std::unique_ptr<NativeThread> NativeThread::Start(std::function<void()> body) {
  HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ended == nullptr) return nullptr;
  auto* start = new (std::nothrow) WorkerStart{std::move(body), ended};
  HANDLE thread = start ? CreateThread(nullptr, 0, &QencomWorkerEntry, start, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    delete start;
    CloseHandle(ended);
    return nullptr;
  }
  CloseHandle(thread);
  return std::make_unique<Win32Thread>(ended);
}

namespace {

// The system calls a slot's release with its own calling convention, through this table.
struct SlotRelease {
  std::atomic<DWORD> index{FLS_OUT_OF_INDEXES};
  std::atomic<ThreadSlot::Release> release{nullptr};
};
constexpr int kMaxSlots = 4;
SlotRelease g_slotReleases[kMaxSlots];

template <int N>
VOID WINAPI ReleaseSlotValueOf(PVOID value) {
  if (auto release = g_slotReleases[N].release.load()) release(value);
}

constexpr PFLS_CALLBACK_FUNCTION kSlotCallbacks[kMaxSlots] = {
    &ReleaseSlotValueOf<0>, &ReleaseSlotValueOf<1>, &ReleaseSlotValueOf<2>, &ReleaseSlotValueOf<3>};

}  // namespace

ThreadSlot::ThreadSlot(Release release) : release_(release) {
  for (int n = 0; n < kMaxSlots; ++n) {
    ThreadSlot::Release none = nullptr;
    if (!g_slotReleases[n].release.compare_exchange_strong(none, release_)) continue;
    const DWORD index = FlsAlloc(kSlotCallbacks[n]);
    if (index == FLS_OUT_OF_INDEXES) {
      g_slotReleases[n].release.store(nullptr);
      return;
    }
    g_slotReleases[n].index.store(index);
    key_ = static_cast<uintptr_t>(n);
    live_ = true;
    return;
  }
}

void* ThreadSlot::Get() const {
  return live_ ? FlsGetValue(g_slotReleases[key_].index.load()) : nullptr;
}

void ThreadSlot::Set(void* value) {
  if (live_) FlsSetValue(g_slotReleases[key_].index.load(), value);
}

// Other threads' values are left to them: the table entry is cleared before the index is
// freed, so that freeing it calls no release of this library.
void ThreadSlot::Delete() {
  if (!live_) return;
  live_ = false;
  SlotRelease& entry = g_slotReleases[key_];
  const DWORD index = entry.index.load();
  if (void* value = FlsGetValue(index)) {
    FlsSetValue(index, nullptr);
    release_(value);
  }
  entry.release.store(nullptr);
  FlsFree(index);
  entry.index.store(FLS_OUT_OF_INDEXES);
}

}  // namespace qencom::platform

// The library's entry point. Load needs nothing; FreeLibrary is handled by the static objects
// that the C runtime destroys after this returns. At process exit (reserved not null) the
// other threads are gone already, and the teardown must not wait for any of them.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
    qencom::platform::g_processEnding.store(true);
  return TRUE;
}
