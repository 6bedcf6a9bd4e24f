#include "library/Globals.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/Threads.h"

namespace qencom::library {
namespace {

constexpr size_t kTableSize = kLastSlot + 1;  // indexed by slot; entry 0 unused

bool InRange(int32_t PortNo) {
  return PortNo >= kFirstSlot && PortNo <= kLastSlot;
}

// The application object's role: owner of every link object. The tables are written by the
// threads that drive the slots; the mutex guards the link table, which other threads read
// (abort flag, posts, the owner check), and the marks are atomic for the same reason.
struct Application {
  std::mutex mutex;
  std::array<std::unique_ptr<TMdQencom>, kTableSize> links;
  std::array<std::atomic<uint8_t>, kTableSize> created{};
  std::array<std::atomic<uint8_t>, kTableSize> modemUse{};
  std::array<std::atomic<int32_t>, kTableSize> busy{};
};

// Made when the library is loaded and torn down by DestroyAllLinks at unload, in that order
// rather than among the other static objects, so that no destroy handler meets a table or a
// thread registry that is already gone.
Application* g_app = new Application;

Application& App() {
  return *g_app;
}

}  // namespace

int32_t SlotCheck(int32_t PortNo) {
  if (!InRange(PortNo)) return kBadSlot;
  return App().created[PortNo] == 1 ? kSlotWithLink : kSlotWithoutLink;
}

SlotAccess AccessOf(int32_t PortNo) {
  if (!InRange(PortNo)) return SlotAccess::kOutOfRange;
  Application& app = App();
  std::lock_guard<std::mutex> lock(app.mutex);
  const TMdQencom* link = app.created[PortNo] == 1 ? app.links[PortNo].get() : nullptr;
  if (link == nullptr) return SlotAccess::kNoLink;
  if (link->OwnedByCallingThread()) return SlotAccess::kOwner;
  return link->OwnerEnded() ? SlotAccess::kOrphaned : SlotAccess::kOtherThread;
}

TMdQencom* LinkOf(int32_t PortNo) {
  return InRange(PortNo) ? App().links[PortNo].get() : nullptr;
}

TMdQencom* RecreateLink(int32_t PortNo) {
  Application& app = App();
  std::unique_ptr<TMdQencom> old;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    old = std::move(app.links[PortNo]);
  }
  old.reset();  // runs its destroy handler outside the lock
  auto link = std::make_unique<TMdQencom>();
  TMdQencom* raw = link.get();
  std::lock_guard<std::mutex> lock(app.mutex);
  app.links[PortNo] = std::move(link);
  app.created[PortNo] = 1;
  return raw;
}

uint8_t CreatedMark(int32_t PortNo) {
  return InRange(PortNo) ? App().created[PortNo].load() : 0;
}

void SetModemUseMark(int32_t PortNo, uint8_t Value) {
  if (InRange(PortNo)) App().modemUse[PortNo] = Value;
}

uint8_t ModemUseMark(int32_t PortNo) {
  return InRange(PortNo) ? App().modemUse[PortNo].load() : 0;
}

int32_t GetPutAbortAnyThread(int32_t PortNo, int32_t Value) {
  if (!InRange(PortNo)) return kBadSlot;
  Application& app = App();
  std::lock_guard<std::mutex> lock(app.mutex);
  TMdQencom* link = app.created[PortNo] == 1 ? app.links[PortNo].get() : nullptr;
  return link ? link->GetPutAbort(Value) : kBadSlot;
}

bool PostToSlot(int32_t PortNo, void (*fn)(void*), void* context) {
  if (!InRange(PortNo) || fn == nullptr) return false;
  Application& app = App();
  platform::QueueRef queue;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    if (TMdQencom* link = app.links[PortNo].get()) queue = link->Queue();
  }
  if (!queue) return false;
  platform::PostCallback(queue, [fn, context] { fn(context); });
  return true;
}

BusyScope::BusyScope(int32_t PortNo) : slot_(PortNo) {
  if (InRange(slot_)) ++App().busy[slot_];
}

BusyScope::~BusyScope() {
  if (InRange(slot_)) --App().busy[slot_];
}

bool BusyScope::IsBusy(int32_t PortNo) {
  return InRange(PortNo) && App().busy[PortNo] > 0;
}

void DestroyAllLinks() {
  Application& app = App();
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    std::unique_ptr<TMdQencom> link;
    {
      std::lock_guard<std::mutex> lock(app.mutex);
      link = std::move(app.links[slot]);
    }
    link.reset();
  }
  platform::JoinWorkerThreads();
  platform::ShutdownMessages();
  delete g_app;
  g_app = nullptr;
}

}  // namespace qencom::library
