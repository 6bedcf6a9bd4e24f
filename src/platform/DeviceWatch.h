// A device that the thread owning a notification window watches itself: its message wait ends
// when characters arrive on the device (or it goes away), and its message processing then sends
// the window the given message, once per arrival, as a worker's notification would be sent. The
// terminal and the network port hand their watch over so.
#pragma once

#include <cstdint>

#include "platform/Messages.h"

namespace qencom::platform {

// False when the owner's queue cannot watch devices; the caller then keeps watching itself.
// Callable from any thread.
bool WatchDevice(const WindowHandle& window, int handle, uint32_t message);
// Leaves the device out of the owner's sleep for milliseconds, so that arrivals before then do
// not wake it; 0 watches it again at once. What arrives meanwhile is waiting when the watch
// resumes and shows as an arrival then. Owner thread only.
void DeferDevice(const WindowHandle& window, int handle, uint32_t milliseconds);
// True when the calling thread owns window's queue and its sleep watches the device now (not
// left out, no arrival waiting to be delivered): what reaches the device from now on ends that
// sleep at once.
bool CallerSleepWatches(const WindowHandle& window, int handle);
// Ends the watch before the handle is released; an arrival not yet processed is dropped.
// Callable from any thread.
void UnwatchDevice(const WindowHandle& window, int handle);

}  // namespace qencom::platform
