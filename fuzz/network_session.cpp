// Fuzzes the network port with whole sessions of a hostile server: the input's first bytes
// choose the scheme, whether the server reads what the port sends, how often the stream repeats
// (a flood of it, up to 32 times) and when the host purges; the rest is the server's stream,
// options, subnegotiations and data as they come. The port runs on one end of a socket pair,
// its reader thread and all, while this side plays the server and the host: it feeds the
// stream as the socket takes it, reads the port's input as a link would, and at the end hangs
// up. Checked for every input: the input queue never holds more than the link's queue, what
// the port sends stays within what it may owe, the connection's end reaches the port, and the
// close returns (a hang is the fuzzer's time-out).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzLink.h"
#include "platform/SerialPort.h"
#include "platform/NetworkPort.h"

namespace {

namespace pf = qencom::platform;
using qencom::fuzzing::Fail;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "network session";
constexpr size_t kSetupSize = 3;
constexpr uint8_t kTelnetBit = 0x01;
constexpr uint8_t kServerReadsBit = 0x02;
constexpr uint8_t kNegotiationWaitBit = 0x04;  // the open waits a moment for the answers
constexpr uint8_t kStopsOutputBit = 0x08;      // the port's output gets a short time limit
constexpr uint8_t kRepeatMask = 0x1F;  // up to 32 times the stream: eight queues' worth
constexpr uint32_t kLinkQueue = 4096;
// How long this side sleeps while the port's reader catches up.
constexpr timespec kTurn{0, 20'000};
constexpr uint32_t kShortWriteLimitMs = 2;
constexpr uint32_t kNegotiationMs = 1;
// What a port may send: its offers, one refusal and kMaxOptionChanges answers per option and
// side, the signature once, and each purge's command.
constexpr size_t kOffersBytes = 15;
constexpr size_t kOptionSides = 512;
constexpr size_t kAnswersPerSide = 1 + 16;
constexpr size_t kOptionBytes = 3;
constexpr size_t kSignatureBytes = 14;
constexpr size_t kPurgeBytes = 7;
// A session that has not reached its end by then has lost it.
constexpr auto kSessionLimit = std::chrono::seconds(5);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kSetupSize) return 0;
  const uint8_t flags = input[0];
  const size_t repeats = 1 + (input[1] & kRepeatMask);
  const uint8_t purgeEvery = input[2];  // a purge each time this many pieces were fed; 0: never
  const bool telnet = (flags & kTelnetBit) != 0;
  const Bytes piece(input + kSetupSize, input + size);
  const size_t total = piece.size() * repeats;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  const int server = ends[0];
  ::fcntl(server, F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  const auto feed = [&] {
    while (fed < total) {
      const size_t at = fed % piece.size();
      const ssize_t n = ::send(server, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      fed += static_cast<size_t>(n);
    }
  };
  if (!piece.empty()) feed();
  auto port = pf::OpenNetworkPortOnSocketForTesting(
      ends[1], telnet, (flags & kNegotiationWaitBit) ? kNegotiationMs : 0);
  if (!port) {
    ::close(server);
    return 0;
  }
  port->SetupQueues(kLinkQueue, kLinkQueue);
  pf::Timeouts limits;
  limits.readInterval = pf::kNoIntervalLimit;
  if (flags & kStopsOutputBit) limits.writeTotalConstant = kShortWriteLimitMs;
  port->SetTimeouts(limits);

  size_t sent = 0, purges = 0, turns = 0;
  bool hungUp = false;
  Bytes buffer(kLinkQueue);
  const auto until = Clock::now() + kSessionLimit;
  for (;;) {
    feed();
    if (fed == total && !hungUp) {
      ::shutdown(server, SHUT_WR);
      hungUp = true;
    }
    if (flags & kServerReadsBit) {
      uint8_t sink[4096];
      ssize_t n;
      while ((n = ::recv(server, sink, sizeof sink, MSG_DONTWAIT)) > 0)
        sent += static_cast<size_t>(n);
    }
    uint32_t errors = 0, waiting = 0;
    port->ClearError(errors, waiting);
    if (waiting > kLinkQueue) Fail(kTarget, "the input queue grew beyond the link's size");
    uint32_t done = 0;
    port->StartRead(buffer.data(), kLinkQueue, done);
    if (purgeEvery != 0 && ++turns % purgeEvery == 0) {
      port->Purge(pf::kPurgeRxAbort | pf::kPurgeRxClear);
      ++purges;
    }
    if (hungUp && port->DeviceLost() && done == 0) break;
    if (Clock::now() > until) Fail(kTarget, "the port did not see the server hang up");
    if (done == 0) {
      pollfd ready{server, static_cast<short>(fed < total ? POLLOUT : POLLIN), 0};
      ::ppoll(&ready, 1, &kTurn, nullptr);
    }
  }
  port->Close();
  uint8_t sink[4096];
  ssize_t n;
  while ((n = ::recv(server, sink, sizeof sink, MSG_DONTWAIT)) > 0) sent += static_cast<size_t>(n);
  const size_t owed = kOffersBytes + kOptionSides * kAnswersPerSide * kOptionBytes +
                      kSignatureBytes + purges * kPurgeBytes;
  if (telnet && sent > owed) Fail(kTarget, "the port sent more than it may owe the server");
  if (!telnet && sent != 0) Fail(kTarget, "a raw port answered the server");
  ::close(server);
  return 0;
}
