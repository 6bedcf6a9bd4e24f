#include "platform/Threads.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qencom::platform {
namespace {

struct Worker {
  std::thread thread;
  std::atomic<bool> finished{false};
};

struct Registry {
  std::mutex mutex;
  std::list<std::unique_ptr<Worker>> workers;

  // Joins the workers that have ended; called with the mutex held.
  void Reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      if ((*it)->finished.load()) {
        (*it)->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Made at load; released by JoinWorkerThreads at unload, once every worker has been joined.
Registry* g_registry = new Registry;

}  // namespace

bool StartWorkerThread(std::function<void()> body) {
  if (g_registry == nullptr) return false;
  Registry& registry = *g_registry;
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.Reap();
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  try {
    raw->thread = std::thread([raw, body = std::move(body)] {
      body();
      raw->finished.store(true);
    });
  } catch (...) {
    return false;
  }
  registry.workers.push_back(std::move(worker));
  return true;
}

void JoinWorkerThreads() {
  Registry* registry = g_registry;
  if (registry == nullptr) return;
  // Only the threads that drive links start workers, and at unload none of them runs library
  // code any more; the loop still takes any worker registered while the first ones are joined.
  for (;;) {
    std::list<std::unique_ptr<Worker>> all;
    {
      std::lock_guard<std::mutex> lock(registry->mutex);
      all.swap(registry->workers);
    }
    if (all.empty()) break;
    for (auto& worker : all)
      if (worker->thread.joinable()) worker->thread.join();
  }
  g_registry = nullptr;
  delete registry;
}

}  // namespace qencom::platform
