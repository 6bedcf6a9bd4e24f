// A worker thread's request queue: thread messages that other threads post and the worker takes
// in posting order, each carrying a number and two parameters. On Windows it is the worker
// thread's own message queue; elsewhere the layer keeps one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qencom::platform {

struct ThreadMessage {
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

class WorkerQueue {
 public:
  virtual ~WorkerQueue() = default;
  // The worker calls this first of all on its own thread. Posts made before it wait for it.
  virtual void Attach() = 0;
  // Callable from any thread. False when the message could not be queued (the worker has ended);
  // what it carries is then still the poster's.
  virtual bool Post(const ThreadMessage& message) = 0;
  // Worker only: returns once a message has been posted since the queue was last found empty.
  virtual void Wait() = 0;
  // Worker only: takes the oldest message; false when none is waiting.
  virtual bool Take(ThreadMessage& message) = 0;
};

std::shared_ptr<WorkerQueue> CreateWorkerQueue();

// A block that one thread fills and another releases, such as a request's copy of the bytes to
// write (fixed global memory on Windows). nullptr when no memory is left.
void* AllocateBlock(size_t size);
void FreeBlock(void* block);
// Tests see what a writer does when no memory is left: while set, AllocateBlock gives nullptr.
void FailBlockAllocationsForTesting(bool fail);

}  // namespace qencom::platform
