#include "comm/ReceiveThread.h"

#include "comm/Notifications.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace qencom {

using namespace comm;
namespace pf = platform;

void TCommReceiveThread::Execute() {
  if (Terminated()) return;
  do {
    uint32_t events = 0;
    // A port that cannot wait (its device has gone away) leaves the worker asleep until Close
    // wakes it; the owner's thread is woken first, so that a wait there notices the loss.
    if (!FCommHandle->WaitEvent(events)) {
      pf::WakeOwner(FWindow);
      FWakeEvent.Wait();
    }
    if (Terminated()) break;
    uint32_t errors = 0, waiting = 0;
    FCommHandle->ClearError(errors, waiting);
    ReportLineEvent(FWindow, errors, events);
  } while (!Terminated());
  pf::SleepMs(kWorkerEndMs);
}

}  // namespace qencom
