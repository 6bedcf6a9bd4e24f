// What the port component and its workers tell each other: the numbers of the notifications to
// the component's window and of the requests to the transmit worker, and the reports of the
// port's line events and errors.
#pragma once

#include <cstdint>

#include "platform/Messages.h"
#include "platform/SerialPort.h"

namespace qencom::comm {

// The component's window and the transmit worker's queue each number their own messages: the
// two sets never meet in one queue (the window's notifications go to the owner's thread, the
// requests to the worker's), so each range starts at 0x0500, above WM_USER where a thread's and
// a window's private messages start on Windows, as the component has always numbered them.
constexpr uint32_t kNotifyMessageBase = 0x0500;
constexpr uint32_t WM_COMM_RECEIVE = kNotifyMessageBase + 0;
constexpr uint32_t WM_COMM_BREAK = kNotifyMessageBase + 1;
constexpr uint32_t WM_COMM_ERROR = kNotifyMessageBase + 2;
// From the owner thread's own watch of the device, where the system allows one: characters
// arrived; the owner takes their line events and hands them to the handlers itself.
constexpr uint32_t WM_COMM_ARRIVAL = kNotifyMessageBase + 3;
constexpr uint32_t kTransMessageBase = 0x0500;
constexpr uint32_t WM_TRANS_REQUEST = kTransMessageBase + 0;
constexpr uint32_t WM_TRANS_WAKE = kTransMessageBase + 1;
// A write that the owner's thread started itself and that the driver has not finished: the
// worker waits for it, and resumes it as its own requests, before it takes the next one.
constexpr uint32_t WM_TRANS_STARTED = kTransMessageBase + 2;

// A worker's pause after its loop has ended, before its thread goes.
constexpr uint32_t kWorkerEndMs = 100;

// The line errors that reach the component's error handler: overrun, parity and framing.
uint32_t ReportedErrors(uint32_t errors);
// Reads and clears the port's error state and reports overrun, parity and framing errors to
// the window, waiting until the owner's thread has handled them.
void ReportErrors(const platform::WindowHandle& window, uint32_t errors);
void ReportErrorsTo(const platform::SerialPortRef& port, const platform::WindowHandle& window);
// The notifications of one line event, in their order: error, break, receive. errors: the
// port's error state, read and cleared.
void ReportLineEvent(const platform::WindowHandle& window, uint32_t errors, uint32_t events);

}  // namespace qencom::comm
