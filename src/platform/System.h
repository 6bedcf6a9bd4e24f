// What each system's folder gives the portable platform code beneath the service headers: the
// system clock and sleep, the system's own debug channel, one worker thread as the system runs
// it, and a per-thread slot. Only files under src/platform/ include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qencom::platform {

// Milliseconds since the system started (or any fixed start), 32-bit, wrapping.
uint32_t SystemTickCount();

// Suspends the calling thread for milliseconds, as closely as the system's clock allows (on
// Linux never less, measured on the clock); 0 gives up the rest of the time slice.
void SystemSleepMs(uint32_t milliseconds);

// The system's debug channel, where it has one (nothing where it has none).
void SystemDebugOutput(std::string_view line);

// One worker thread.
class NativeThread {
 public:
  // Starts body on a new thread; nullptr when none could be started.
  static std::unique_ptr<NativeThread> Start(std::function<void()> body);
  virtual ~NativeThread() = default;
  // True once the thread runs no more library code.
  virtual bool Ended() = 0;
  // Waits until Ended; also safe while the library is being unloaded.
  virtual void WaitEnded() = 0;
};

// A pointer of the calling thread. The system calls release with a thread's non-null value when
// that thread ends; Delete ends the slot (the calling thread's value is released then, other
// threads' values are left to them) so that no later thread exit calls into an unloaded library.
class ThreadSlot {
 public:
  using Release = void (*)(void* value);
  explicit ThreadSlot(Release release);
  ~ThreadSlot() = default;
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  bool Live() const { return live_; }
  void* Get() const;
  void Set(void* value);
  void Delete();

 private:
  Release release_;
  bool live_ = false;
  uintptr_t key_ = 0;
};

}  // namespace qencom::platform
