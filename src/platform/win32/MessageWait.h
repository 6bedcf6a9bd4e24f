// The thread's message wait joined to one object of the system's, for the pieces of win32/ whose
// operations end by setting an event of their own.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qencom::platform {

// As WaitForMessages, and ends as well, with true, once event is set; no event (nullptr): the
// message wait alone.
bool WaitForMessagesOrEvent(HANDLE event, uint32_t milliseconds);

}  // namespace qencom::platform
