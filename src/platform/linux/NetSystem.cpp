// The network port's system on Linux: a non-blocking TCP socket, eventfds for its wakes, and
// ppoll over both.
#include "platform/NetSystem.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace qencom::platform::network {
namespace {

// What the kernel holds of the server's bytes behind the input queue: TCP's window for a serial
// line's rate over a long path (4 Mbit/s over 100 ms round trips is 50 KB) and little enough
// that a purge drops it at once. Set before the connection, as the window is agreed then.
constexpr int kSocketReceiveBuffer = 65536;
constexpr uint32_t kMsPerSecond = 1000;
constexpr int kKeepaliveProbes = 3;
constexpr int64_t kNsPerSecond = 1'000'000'000;

int MillisecondsUntil(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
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

}  // namespace

NetHandle Connect(const DeviceUrl& url, SteadyClock::time_point deadline,
                  const OpenStopFlag* stop, OpenFailure& failure) {
  const std::string endpoint = EndpointText(url);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(url.port);
  const int resolved = ::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    failure = OpenFailure{EHOSTUNREACH,
                        "cannot resolve " + url.host + ": " + ::gai_strerror(resolved)};
    return kNoNetHandle;
  }
  int error = ETIMEDOUT;
  NetHandle fd = kNoNetHandle;
  for (addrinfo* at = found; at != nullptr && fd == kNoNetHandle; at = at->ai_next) {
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
        return kNoNetHandle;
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
  if (fd == kNoNetHandle) {
    failure = OpenFailure{error, "cannot connect to " + endpoint + ": " + std::strerror(error)};
    return kNoNetHandle;
  }
  // Each acknowledgement of the block procedure is a few bytes that must not wait for more.
  const int on = 1;
  ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  KeepAlive(static_cast<int>(fd), url.keepaliveMs);
  return fd;
}


void CloseSocket(NetHandle socket) { ::close(static_cast<int>(socket)); }

NetIo SendSome(NetHandle socket, const uint8_t* bytes, size_t count) {
  for (;;) {
    const ssize_t n =
        ::send(static_cast<int>(socket), bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, true, false, errno};
  }
}

NetIo ReceiveSome(NetHandle socket, uint8_t* into, size_t count) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), into, count, MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n)};
    if (n == 0) return {0, false, false, true, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, true, false, errno};
  }
}

size_t BytesHeld(NetHandle socket) {
  int held = 0;
  if (::ioctl(static_cast<int>(socket), FIONREAD, &held) != 0) return 0;
  return static_cast<size_t>(std::max(held, 0));
}

// A server that holds its next piece until this one is acknowledged (Nagle) would otherwise
// wait for the delayed acknowledgement, some 40 ms, before each answer of the block procedure;
// the kernel leaves the quick mode on its own, so it is asked for after each read.
void AcknowledgeAtOnce(NetHandle socket) {
  const int quick = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

NetHandle MakeWake() {
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake < 0 ? kNoNetHandle : wake;
}

void RaiseWake(NetHandle wake) {
  uint64_t one = 1;
  ssize_t ignored = ::write(static_cast<int>(wake), &one, sizeof one);
  (void)ignored;
}

void LowerWake(NetHandle wake) {
  uint64_t count;
  ssize_t ignored = ::read(static_cast<int>(wake), &count, sizeof count);
  (void)ignored;
}

void CloseWake(NetHandle wake) { ::close(static_cast<int>(wake)); }

int WaitForItems(NetWaitItem* items, size_t count, std::optional<SteadyClock::time_point> until,
                 int& error) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = items[i].handle == kNoNetHandle ? -1 : static_cast<int>(items[i].handle);
    fds[i].events = static_cast<short>((items[i].readable ? POLLIN : 0) |
                                       (items[i].writable ? POLLOUT : 0));
  }
  timespec wait{};
  if (until) {
    const auto left = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(*until - SteadyClock::now()).count(),
        0);
    wait.tv_sec = static_cast<time_t>(left / kNsPerSecond);
    wait.tv_nsec = static_cast<long>(left % kNsPerSecond);
  }
  const int ready = ::ppoll(fds.data(), count, until ? &wait : nullptr, nullptr);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    error = errno;
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    items[i].gotReadable = (fds[i].revents & POLLIN) != 0;
    items[i].gotWritable = (fds[i].revents & POLLOUT) != 0;
    items[i].gotHangUp = (fds[i].revents & (POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

std::string NetErrorText(int error) { return std::strerror(error); }

}  // namespace qencom::platform::network
