// The network port's system on Windows: a non-blocking Winsock TCP socket, and WSAPoll over
// it and the wakes. A wake is a UDP socket on the loopback connected to itself, raised by a
// datagram to itself, so that one poll covers the socket and the wakes alike (WSAPoll takes
// sockets only, and lets two threads poll one socket at once, which an event object bound to
// the socket does not).
#include "platform/NetSystem.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qencom::platform::network {
namespace {

// What the system holds of the server's bytes behind the input queue: TCP's window for a
// serial line's rate over a long path and little enough that a purge drops it at once. Set
// before the connection, as the window is agreed then.
constexpr int kSocketReceiveBuffer = 65536;
constexpr ULONG kKeepaliveProbes = 3;
constexpr size_t kWakeDrainBytes = 64;

// Winsock is started once, by the first network port, and left to the process's end.
bool WinsockStarted() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET SocketOf(NetHandle handle) {
  return static_cast<SOCKET>(handle);
}

NetHandle HandleOf(SOCKET socket) {
  return socket == INVALID_SOCKET ? kNoNetHandle : static_cast<NetHandle>(socket);
}

int MillisecondsUntil(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
}

// A vanished server is noticed within keepaliveMs: a quiet connection is probed from half of
// it on, over the other half.
void KeepAlive(SOCKET socket, uint32_t keepaliveMs) {
  tcp_keepalive alive{};
  alive.onoff = 1;
  alive.keepalivetime = std::max<ULONG>(1, keepaliveMs / 2);
  alive.keepaliveinterval = std::max<ULONG>(1, keepaliveMs / 2 / kKeepaliveProbes);
  DWORD returned = 0;
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &alive, sizeof alive, nullptr, 0, &returned, nullptr,
           nullptr);
}

// Waits for a connection under way: 1 connected, 0 not before the deadline or the stop, -1
// refused (error set).
int AwaitConnection(SOCKET socket, SteadyClock::time_point deadline, const OpenStopFlag* stop,
                    int& error) {
  for (;;) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const int ms = std::min<int>(MillisecondsUntil(deadline), static_cast<int>(kStopLookMs));
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) {
      error = WSAGetLastError();
      return -1;
    }
    if (ready > 0) {
      int code = 0;
      int length = sizeof code;
      getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
      if (FD_ISSET(socket, &failed) || code != 0) {
        error = code != 0 ? code : WSAECONNREFUSED;
        return -1;
      }
      return 1;
    }
    if (Stopped(stop) || SteadyClock::now() >= deadline) return 0;
  }
}

}  // namespace

NetHandle Connect(const DeviceUrl& url, SteadyClock::time_point deadline,
                  const OpenStopFlag* stop, OpenFailure& failure) {
  const std::string endpoint = EndpointText(url);
  if (!WinsockStarted()) {
    failure = OpenFailure{WSASYSNOTREADY, "cannot connect to " + endpoint + ": " +
                                              NetErrorText(WSASYSNOTREADY)};
    return kNoNetHandle;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(url.port);
  const int resolved = getaddrinfo(url.host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    failure = OpenFailure{resolved, "cannot resolve " + url.host + ": " + NetErrorText(resolved)};
    return kNoNetHandle;
  }
  int error = WSAETIMEDOUT;
  SOCKET connected = INVALID_SOCKET;
  for (addrinfo* at = found; at != nullptr && connected == INVALID_SOCKET; at = at->ai_next) {
    SOCKET attempt = socket(at->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (attempt == INVALID_SOCKET) {
      error = WSAGetLastError();
      continue;
    }
    u_long nonBlocking = 1;
    ioctlsocket(attempt, FIONBIO, &nonBlocking);
    setsockopt(attempt, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSocketReceiveBuffer),
               sizeof kSocketReceiveBuffer);
    int state = 1;
    if (connect(attempt, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
      error = WSAGetLastError();
      state = error == WSAEWOULDBLOCK ? AwaitConnection(attempt, deadline, stop, error) : -1;
      if (state == 0 && Stopped(stop)) {
        closesocket(attempt);
        freeaddrinfo(found);
        failure = StoppedFailure(endpoint);
        return kNoNetHandle;
      }
      if (state == 0) error = WSAETIMEDOUT;
    }
    if (state == 1)
      connected = attempt;
    else
      closesocket(attempt);
    if (SteadyClock::now() >= deadline) break;
  }
  freeaddrinfo(found);
  if (connected == INVALID_SOCKET) {
    failure = OpenFailure{error, "cannot connect to " + endpoint + ": " + NetErrorText(error)};
    return kNoNetHandle;
  }
  // Each acknowledgement of the block procedure is a few bytes that must not wait for more.
  const BOOL on = TRUE;
  setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  KeepAlive(connected, url.keepaliveMs);
  return HandleOf(connected);
}

void CloseSocket(NetHandle socket) { closesocket(SocketOf(socket)); }

NetIo SendSome(NetHandle socket, const uint8_t* bytes, size_t count) {
  const int n = send(SocketOf(socket), reinterpret_cast<const char*>(bytes),
                     static_cast<int>(std::min<size_t>(count, INT32_MAX)), 0);
  if (n >= 0) return {static_cast<size_t>(n)};
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return {0, true};
  return {0, false, true, false, error};
}

NetIo ReceiveSome(NetHandle socket, uint8_t* into, size_t count) {
  const int n = recv(SocketOf(socket), reinterpret_cast<char*>(into),
                     static_cast<int>(std::min<size_t>(count, INT32_MAX)), 0);
  if (n > 0) return {static_cast<size_t>(n)};
  if (n == 0) return {0, false, false, true, 0};
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return {0, true};
  return {0, false, true, false, error};
}

size_t BytesHeld(NetHandle socket) {
  u_long held = 0;
  if (ioctlsocket(SocketOf(socket), FIONREAD, &held) != 0) return 0;
  return held;
}

// Windows acknowledges without the delay that Linux's quick mode turns off on each read.
void AcknowledgeAtOnce(NetHandle) {}

NetHandle MakeWake() {
  if (!WinsockStarted()) {
    errno = EAGAIN;
    return kNoNetHandle;
  }
  SOCKET wake = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (wake == INVALID_SOCKET) {
    errno = WSAGetLastError();
    return kNoNetHandle;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long nonBlocking = 1;
  if (bind(wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(wake, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ioctlsocket(wake, FIONBIO, &nonBlocking) != 0) {
    errno = WSAGetLastError();
    closesocket(wake);
    return kNoNetHandle;
  }
  return HandleOf(wake);
}

// A wake already raised stays raised; a datagram the full buffer refuses changes nothing.
void RaiseWake(NetHandle wake) {
  const char one = 1;
  send(SocketOf(wake), &one, 1, 0);
}

void LowerWake(NetHandle wake) {
  char drained[kWakeDrainBytes];
  while (recv(SocketOf(wake), drained, sizeof drained, 0) > 0) {
  }
}

void CloseWake(NetHandle wake) { closesocket(SocketOf(wake)); }

int WaitForItems(NetWaitItem* items, size_t count, std::optional<SteadyClock::time_point> until,
                 int& error) {
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> of;
  for (size_t i = 0; i < count; ++i) {
    items[i].gotReadable = items[i].gotWritable = items[i].gotHangUp = false;
    if (items[i].handle == kNoNetHandle) continue;
    WSAPOLLFD fd{};
    fd.fd = SocketOf(items[i].handle);
    fd.events = static_cast<SHORT>((items[i].readable ? POLLRDNORM : 0) |
                                   (items[i].writable ? POLLWRNORM : 0));
    fds.push_back(fd);
    of.push_back(i);
  }
  const int ms = until ? MillisecondsUntil(*until) : -1;
  if (fds.empty()) {
    Sleep(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return 0;
  }
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  if (ready == SOCKET_ERROR) {
    error = WSAGetLastError();
    return -1;
  }
  for (size_t k = 0; k < fds.size(); ++k) {
    NetWaitItem& item = items[of[k]];
    item.gotReadable = (fds[k].revents & POLLRDNORM) != 0;
    item.gotWritable = (fds[k].revents & POLLWRNORM) != 0;
    item.gotHangUp = (fds[k].revents & (POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

std::string NetErrorText(int error) {
  char text[256] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string said(text, length);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' ||
                           said.back() == '.'))
    said.pop_back();
  return said.empty() ? "error " + std::to_string(error) : said;
}

}  // namespace qencom::platform::network
