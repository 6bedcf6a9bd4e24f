// Windows: the owner's message wait watches no device of the port engine's; the receive worker
// reports its arrivals, as it does a COM port's.
#include "platform/DeviceWatch.h"

namespace qencom::platform {

bool WatchDevice(const WindowHandle&, int, uint32_t) { return false; }
void DeferDevice(const WindowHandle&, int, uint32_t) {}
bool CallerSleepWatches(const WindowHandle&, int) { return false; }
void UnwatchDevice(const WindowHandle&, int) {}

}  // namespace qencom::platform
