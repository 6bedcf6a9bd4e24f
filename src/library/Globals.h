// Library-wide data: the port slot table, the created marks and the modem-use marks, the slot
// check, and the owner of every link object.
#pragma once

#include <cstdint>

#include "link/QENCOM.h"
#include "platform/Messages.h"

namespace qencom::library {

constexpr int32_t kFirstSlot = QENCOM_FIRST_SLOT;
constexpr int32_t kLastSlot = QENCOM_LAST_SLOT;

// Slot check results besides kBadSlot.
constexpr int32_t kSlotWithoutLink = 0;
constexpr int32_t kSlotWithLink = 1;

// 15 outside 1..256, else 1 when the slot's created mark is set, else 0.
int32_t SlotCheck(int32_t PortNo);

// What the calling thread may do with a slot's link. A link is driven only from the thread
// that created it: its timers fire and its port's notifications arrive there alone.
enum class SlotAccess {
  kOutOfRange,   // not a slot number
  kNoLink,       // no link object yet
  kOwner,        // the calling thread drives the link
  kOtherThread,  // another thread drives it: the call is refused and touches nothing
  kOrphaned,     // the thread that drove it has ended: an open or close takes the slot over
};
SlotAccess AccessOf(int32_t PortNo);

// The slot's link object, or nullptr (also for a slot out of range).
TMdQencom* LinkOf(int32_t PortNo);

// Destroys the slot's link object, if any, creates a new one owned by the library, and sets
// the created mark. Slot must be in range.
TMdQencom* RecreateLink(int32_t PortNo);

uint8_t CreatedMark(int32_t PortNo);
void SetModemUseMark(int32_t PortNo, uint8_t Value);
uint8_t ModemUseMark(int32_t PortNo);

// Sets the abort flag of the slot's link object from any thread; 15 when it has none.
int32_t GetPutAbortAnyThread(int32_t PortNo, int32_t Value);

// Posts fn to the thread that drives the slot; false when the slot has no link object.
bool PostToSlot(int32_t PortNo, void (*fn)(void*), void* context);

// Marks an operation running on the slot for as long as the scope lives; nested exports that
// would release the slot's link object or port refuse while it is set.
class BusyScope {
 public:
  explicit BusyScope(int32_t PortNo);
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  static bool IsBusy(int32_t PortNo);

 private:
  int32_t slot_;
};

// Destroys every link object (each runs its destroy handler) and waits for the port workers
// to end. Runs when the library is unloaded.
void DestroyAllLinks();

}  // namespace qencom::library
