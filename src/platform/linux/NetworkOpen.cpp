// The network port's connection and its negotiation: the socket connected within the
// device's time limit, kept alive, and for RFC 2217 the options agreed before the port is used.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/NetworkStream.h"

namespace qencom::platform {
namespace network {
namespace {

// What the kernel holds of the server's bytes behind the input queue: TCP's window for a serial
// line's rate over a long path (4 Mbit/s over 100 ms round trips is 50 KB) and little enough
// that a purge drops it at once. Set before the connection, as the window is agreed then.
constexpr int kSocketReceiveBuffer = 65536;
constexpr uint32_t kMsPerSecond = 1000;
constexpr int kKeepaliveProbes = 3;
// How often an open that waits looks at its stop flag: the pace of the host's interruption.
constexpr uint32_t kStopLookMs = 20;
constexpr uint8_t kNegotiated[] = {tn::kOptionBinary, tn::kOptionSuppressGoAhead,
                                   tn::kOptionComPort};

int MillisecondsUntil(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
}

OpenFailure FailureOf(int error, const std::string& text) {
  return {error, text};
}

// A vanished server is noticed within keepaliveMs: a quiet connection is probed from half of it
// on, kKeepaliveProbes times over the other half, and data left unacknowledged as long ends it.
void KeepAlive(int fd, uint32_t keepaliveMs) {
  const int on = 1;
  const int idle = std::max<int>(1, static_cast<int>(keepaliveMs / 2 / kMsPerSecond));
  const int interval =
      std::max<int>(1, static_cast<int>(keepaliveMs / 2 / kKeepaliveProbes / kMsPerSecond));
  const int probes = kKeepaliveProbes;
  const unsigned userTimeout = keepaliveMs;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

OpenFailure StoppedFailure(const std::string& endpoint) {
  return FailureOf(ECANCELED,
                   "the connection to " + endpoint + " was broken off before it was set up");
}

// A connection before the deadline to the first address that takes it; -1 with the last error.
int Connect(const DeviceUrl& url, const std::string& endpoint, SteadyClock::time_point deadline,
            const OpenStopFlag* stop, OpenFailure& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(url.port);
  const int resolved = ::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    failure = FailureOf(EHOSTUNREACH,
                        "cannot resolve " + url.host + ": " + ::gai_strerror(resolved));
    return -1;
  }
  int error = ETIMEDOUT;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    int attempt = ::socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (attempt < 0) {
      error = errno;
      continue;
    }
    ::setsockopt(attempt, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
                 sizeof kSocketReceiveBuffer);
    int result = ::connect(attempt, at->ai_addr, at->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd ready{attempt, POLLOUT, 0};
      result = -1;
      int polled;
      do {
        polled = ::poll(&ready, 1, std::min<int>(MillisecondsUntil(deadline), kStopLookMs));
      } while ((polled < 0 && errno == EINTR) ||
               (polled == 0 && !Stopped(stop) && SteadyClock::now() < deadline));
      if (polled == 0 && Stopped(stop)) {
        ::close(attempt);
        ::freeaddrinfo(found);
        failure = StoppedFailure(endpoint);
        return -1;
      }
      if (polled > 0) {
        socklen_t length = sizeof error;
        if (::getsockopt(attempt, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
          result = 0;
      } else {
        error = polled == 0 ? ETIMEDOUT : errno;
      }
    } else if (result != 0) {
      error = errno;
    }
    if (result == 0)
      fd = attempt;
    else
      ::close(attempt);
    if (SteadyClock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    failure = FailureOf(error, "cannot connect to " + endpoint + ": " + std::strerror(error));
    return -1;
  }
  // Each acknowledgement of the block procedure is a few bytes that must not wait for more.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  KeepAlive(fd, url.keepaliveMs);
  return fd;
}

}  // namespace

SerialPortRef NetworkStream::Open(const std::string& device, OpenFailure* failure,
                                const OpenStopFlag* stop) {
  OpenFailure reason;
  auto fail = [&](OpenFailure why) -> SerialPortRef {
    if (failure) *failure = std::move(why);
    return nullptr;
  };
  std::string error;
  auto url = ParseDeviceUrl(device, error);
  if (!url) return fail(FailureOf(EINVAL, "bad network device " + device + ": " + error));
  // The device's time limit covers the connection and the negotiation together.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(url->connectMs);
  const int fd = Connect(*url, EndpointText(*url), deadline, stop, reason);
  if (fd < 0) return fail(reason);
  return OnSocket(*url, fd, deadline, stop, failure);
}

NetworkStream::NetworkStream(DeviceUrl url, int fd, const int (&wakes)[4])
    : url_(std::move(url)),
      endpoint_(EndpointText(url_)),
      fd_(fd),
      readerWake_(wakes[0]),
      writeWake_(wakes[1]),
      arrivals_(wakes[2]),
      lineWake_(wakes[3]) {
  settings_.baudRate = kDefaultRate;
  settings_.flags =
      kFlagBinary | DtrControlFlags(kLineControlEnable) | RtsControlFlags(kLineControlEnable);
}

SerialPortRef NetworkStream::OnSocket(const DeviceUrl& url, int fd,
                                      SteadyClock::time_point deadline, const OpenStopFlag* stop,
                                      OpenFailure* failure) {
  int wakes[4];
  for (int& wake : wakes) wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (std::any_of(std::begin(wakes), std::end(wakes), [](int wake) { return wake < 0; })) {
    const int code = errno;
    for (int wake : wakes)
      if (wake >= 0) ::close(wake);
    ::close(fd);
    if (failure) *failure = FailureOf(code, std::strerror(code));
    return nullptr;
  }
  auto owned = std::make_unique<NetworkStream>(url, fd, wakes);
  NetworkStream& stream = *owned;
  // The engine comes first: the reader that Start runs reports to it.
  auto port = std::make_shared<PortEngine>(std::move(owned));
  OpenFailure reason;
  if (!stream.Start(deadline, stop, &reason)) {
    port->Close();
    if (failure) *failure = std::move(reason);
    return nullptr;
  }
  return port;
}

// The negotiation is done when none of our requests waits for its answer.
bool NetworkStream::SettledLocked() const {
  if (gone_) return true;
  for (uint8_t option : kNegotiated)
    if (options_[option].us.state == OptionState::kWantYes ||
        options_[option].him.state == OptionState::kWantYes)
      return false;
  return true;
}

// What the server left unanswered counts as refused: it does not use the option.
void NetworkStream::EndNegotiationLocked() {
  for (uint8_t option : kNegotiated) {
    OptionPair& pair = options_[option];
    if (pair.us.state == OptionState::kWantYes || pair.him.state == OptionState::kWantYes)
      NoteLocked("no answer to the negotiation of option " + std::to_string(option));
    for (OptionSide* side : {&pair.us, &pair.him})
      if (side->state == OptionState::kWantYes) side->state = OptionState::kNo;
  }
  UpdateNvtLocked();
  comPort_ = options_[tn::kOptionComPort].us.state == OptionState::kYes;
  if (!comPort_)
    NoteLocked("the server does not take the com-port option: line settings and modem lines "
               "are not carried");
}

bool NetworkStream::Start(SteadyClock::time_point deadline, const OpenStopFlag* stop,
                          OpenFailure* failure) {
  // Our requests are pending before the reader runs: ser2net greets with its own offers at
  // once, and an offer taken before them would be agreed and then asked for again, which a
  // server does not answer for an option already on.
  if (Telnet()) {
    Bytes wire;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead}) {
        tn::AppendOption(wire, tn::kWill, option);
        tn::AppendOption(wire, tn::kDo, option);
        options_[option].us.state = options_[option].him.state = OptionState::kWantYes;
      }
      tn::AppendOption(wire, tn::kWill, tn::kOptionComPort);
      options_[tn::kOptionComPort].us.state = OptionState::kWantYes;
    }
    Send(wire);
  }
  reader_ = std::thread([this] { ReaderLoop(); });
  std::unique_lock<std::mutex> lock(mutex_);
  if (Telnet()) {
    // Until the negotiation is done the connection cannot carry a byte correctly, and a
    // server that takes many connections at once answers late: it may take as long as the
    // connection may.
    const auto settled = [this] { return SettledLocked(); };
    while (!settled() && !Stopped(stop) && SteadyClock::now() < deadline)
      changed_.wait_until(
          lock, std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(kStopLookMs)),
          settled);
    if (!telnetSeen_)
      remark_ = "no Telnet answer from " + endpoint_ + ": is it a raw TCP port (socket://" +
                endpoint_ + ")?";
    if (!settled() && Stopped(stop)) {
      if (failure)
        *failure = telnetSeen_ ? StoppedFailure(endpoint_) : FailureOf(ECANCELED, remark_);
      return false;
    }
    EndNegotiationLocked();
  }
  if (gone_) {
    if (failure) *failure = FailureOf(ECONNRESET, lostText_);
    return false;
  }
  if (CarriesSettingsLocked()) {
    Bytes wire;
    const uint8_t lineMask = cp::kLineOverrun | cp::kLineParity | cp::kLineFraming | cp::kLineBreak;
    Ask(Question::kLineStateMask, cp::kSetLineStateMask, {lineMask}, wire);
    Ask(Question::kModemStateMask, cp::kSetModemStateMask, {cp::kModemAll}, wire);
    lock.unlock();
    Send(wire);
  }
  return true;
}

void Signal(int eventFd) {
  uint64_t one = 1;
  ssize_t ignored = ::write(eventFd, &one, sizeof one);
  (void)ignored;
}

void Drain(int eventFd) {
  uint64_t count;
  ssize_t ignored = ::read(eventFd, &count, sizeof count);
  (void)ignored;
}

bool Stopped(const OpenStopFlag* stop) {
  return stop != nullptr && stop->load() == kStopOpen;
}

}  // namespace network

SerialPortRef OpenNetworkPort(const std::string& device, OpenFailure* failure,
                              const OpenStopFlag* stop) {
  return network::NetworkStream::Open(device, failure, stop);
}

SerialPortRef OpenNetworkPortOnSocketForTesting(int fd, bool telnet, uint32_t connectMs) {
  DeviceUrl url;
  url.scheme = telnet ? NetworkScheme::kRfc2217 : NetworkScheme::kRaw;
  url.host = "socket";
  url.connectMs = connectMs;
  return network::NetworkStream::OnSocket(
      url, fd, SteadyClock::now() + std::chrono::milliseconds(connectMs), nullptr, nullptr);
}

std::vector<std::string> NetworkPortNotes(SerialPort& port) {
  auto* engine = dynamic_cast<PortEngine*>(&port);
  return engine ? engine->Stream().Notes() : std::vector<std::string>{};
}

}  // namespace qencom::platform
