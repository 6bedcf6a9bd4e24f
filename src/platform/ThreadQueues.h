// Each thread's message queue, on every system. It hangs on a thread slot rather than a
// thread_local object: a thread_local with a destructor would pin the library in memory and make
// unloading a no-op. The slot is deleted at unload, so that no thread's exit calls into an
// unloaded library.
#pragma once

#include <atomic>
#include <memory>

#include "platform/System.h"

namespace qencom::platform {

template <class Queue>
class ThreadQueues {
 public:
  // The process's one set of queues of this kind.
  static ThreadQueues& Instance() {
    static ThreadQueues queues;
    return queues;
  }

  // The calling thread's queue, made on first use; after Shutdown a queue of the moment.
  std::shared_ptr<Queue> Current() {
    if (!slot_.Live()) return std::make_shared<Queue>();
    if (auto* queue = static_cast<std::shared_ptr<Queue>*>(slot_.Get())) return *queue;
    auto* queue = new std::shared_ptr<Queue>(std::make_shared<Queue>());
    slot_.Set(queue);
    return *queue;
  }
  // At unload: the calling thread's queue goes now, and threads that end later call nothing.
  void Shutdown() { slot_.Delete(); }

 private:
  // At the thread's end: links made on it can no longer be driven from it, and may be taken
  // over by another thread.
  static void Release(void* queue) {
    auto* ref = static_cast<std::shared_ptr<Queue>*>(queue);
    (*ref)->threadEnded.store(true);
    delete ref;
  }

  ThreadSlot slot_{&Release};  // trivially destroyed, so a static of this type runs nothing at exit
};

}  // namespace qencom::platform
