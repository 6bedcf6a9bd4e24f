// What the network port needs of the system, one file per system beneath (linux/NetSystem.cpp
// on sockets, eventfd and ppoll; win32/NetSystem.cpp on Winsock and WSAPoll): a connected TCP
// socket, wakes that end another thread's wait, and one wait over both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/DeviceUrl.h"
#include "platform/SerialPort.h"

namespace qencom::platform::network {

using SteadyClock = std::chrono::steady_clock;

// A socket or a wake, as the system numbers it.
using NetHandle = intptr_t;
inline constexpr NetHandle kNoNetHandle = -1;

// How often an open that waits looks at its stop flag: the pace of the host's interruption.
inline constexpr uint32_t kStopLookMs = 20;
// Whether the open is to be broken off, and how that is said (NetworkOpen.cpp).
bool Stopped(const OpenStopFlag* stop);
OpenFailure StoppedFailure(const std::string& endpoint);

// Connects to the device's server before the deadline, to the first address that takes it,
// until stop holds kStopOpen; kNoNetHandle with the reason in failure ("cannot connect to
// 127.0.0.1:3001: Connection refused"). The socket does not block, answers small writes at
// once and is kept alive within the device's keepalive time.
NetHandle Connect(const DeviceUrl& url, SteadyClock::time_point deadline,
                  const OpenStopFlag* stop, OpenFailure& failure);
void CloseSocket(NetHandle socket);

// What a send or a receive came to: the bytes moved; none now (the socket would block); or
// the end of the connection (a receive of nothing: closed by the server) or its failure, with
// the system's error.
struct NetIo {
  size_t bytes = 0;
  bool wouldBlock = false;
  bool failed = false;
  bool closed = false;
  int error = 0;
};
NetIo SendSome(NetHandle socket, const uint8_t* bytes, size_t count);
NetIo ReceiveSome(NetHandle socket, uint8_t* into, size_t count);
// The bytes the system holds for the socket, not yet received.
size_t BytesHeld(NetHandle socket);
// After each receive: the acknowledgement goes out at once, not delayed for the next send.
void AcknowledgeAtOnce(NetHandle socket);

// A wake: raised by any thread, it ends the waits that include it until it is lowered.
NetHandle MakeWake();  // kNoNetHandle with the system's error in errno on failure
void RaiseWake(NetHandle wake);
void LowerWake(NetHandle wake);
void CloseWake(NetHandle wake);

// One handle of a wait: what it waits for (a wake: readable once raised), and what it found.
struct NetWaitItem {
  NetHandle handle = kNoNetHandle;  // kNoNetHandle: left out
  bool readable = false;
  bool writable = false;
  bool gotReadable = false;
  bool gotWritable = false;
  bool gotHangUp = false;  // the connection ended or failed
};
// Waits until an item is ready or until (without one, for as long as it takes); the items
// ready, 0 at the time, -1 when the system failed (its error in error; an interruption is no
// failure: 0).
int WaitForItems(NetWaitItem* items, size_t count, std::optional<SteadyClock::time_point> until,
                 int& error);

// The text of a system error.
std::string NetErrorText(int error);

}  // namespace qencom::platform::network
