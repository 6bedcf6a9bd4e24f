#include "platform/WorkerQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

namespace qencom::platform {
namespace {

class LocalWorkerQueue final : public WorkerQueue {
 public:
  void Attach() override {}

  // The worker is woken after the unlock, so that it does not wake only to wait for the lock.
  bool Post(const ThreadMessage& message) override {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ready_.notify_one();
    return true;
  }

  void Wait() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty(); });
  }

  bool Take(ThreadMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return false;
    message = messages_.front();
    messages_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ThreadMessage> messages_;
};

std::atomic<bool> g_failAllocations{false};

}  // namespace

std::shared_ptr<WorkerQueue> CreateWorkerQueue() {
  return std::make_shared<LocalWorkerQueue>();
}

void* AllocateBlock(size_t size) {
  if (g_failAllocations.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(size);
}

void FailBlockAllocationsForTesting(bool fail) {
  g_failAllocations.store(fail, std::memory_order_relaxed);
}

void FreeBlock(void* block) {
  std::free(block);
}

}  // namespace qencom::platform
