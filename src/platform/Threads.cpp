#include "platform/Threads.h"

#include <list>
#include <memory>
#include <mutex>

#include "platform/System.h"

namespace qencom::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::list<std::unique_ptr<NativeThread>> workers;

  // Releases the workers that have ended; called with the mutex held.
  void Reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      if ((*it)->Ended()) {
        (*it)->WaitEnded();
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
  auto worker = NativeThread::Start(std::move(body));
  if (!worker) return false;
  registry.workers.push_back(std::move(worker));
  return true;
}

void JoinWorkerThreads() {
  Registry* registry = g_registry;
  if (registry == nullptr) return;
  // Only the threads that drive links start workers, and at unload none of them runs library
  // code any more; the loop still takes any worker registered while the first ones are joined.
  for (;;) {
    std::list<std::unique_ptr<NativeThread>> all;
    {
      std::lock_guard<std::mutex> lock(registry->mutex);
      all.swap(registry->workers);
    }
    if (all.empty()) break;
    for (auto& worker : all) worker->WaitEnded();
  }
  g_registry = nullptr;
  delete registry;
}

}  // namespace qencom::platform
