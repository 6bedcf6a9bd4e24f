// A terminal server scripted byte by byte on the loopback, for the tests of the network port: it
// listens on a port of its own (the kernel's choice), takes one connection and says and reads
// what the test tells it, the Telnet negotiation and the com-port answers among it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <future>
#include <thread>

#include "platform/SerialPort.h"
#include "platform/NetworkPort.h"

#include "cable/Ser2net.h"
#include "fixtures/Pty.h"
#include "platform/Telnet.h"

namespace qencom::testing {

namespace scripted {
namespace tn = qencom::platform::telnet;
namespace cp = qencom::platform::telnet::comport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ScriptedServer {
 public:
  ScriptedServer() {
    listener_ = cable::ListenOnLoopback(1, port_);
    if (listener_ < 0) ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
  }
  ~ScriptedServer() {
    Drop();
    ::close(listener_);
  }

  std::string Url(bool telnet) const {
    return std::string(telnet ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(port_);
  }
  void Accept() {
    pollfd ready{listener_, POLLIN, 0};
    ASSERT_GT(::poll(&ready, 1, 5000), 0) << "the port did not connect";
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(client_, 0);
  }
  // The connection's end, for a test that floods it or leaves it unread.
  int Client() const { return client_; }
  // A small receive buffer for the connections still to come: a server that does not read then
  // stops the port's output soon.
  void ShrinkReceiveBuffer(int bytes) {
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // Sends what the socket takes of bytes without waiting; the bytes taken, 0 when none.
  size_t SendSome(const Bytes& bytes) {
    const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads count bytes (fewer on time-out).
  Bytes Read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    Bytes got;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < count && Clock::now() < deadline) {
      pollfd ready{client_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      uint8_t byte;
      if (::recv(client_, &byte, 1, 0) != 1) break;
      got.push_back(byte);
    }
    return got;
  }
  Bytes ReadUntilQuiet(std::chrono::milliseconds quiet) {
    Bytes got;
    for (;;) {
      Bytes more = Read(1, quiet);
      if (more.empty()) return got;
      got.push_back(more[0]);
    }
  }
  // Reads one com-port command of the client: its code and value.
  Bytes ReadComPort() {
    Bytes head = Read(4);
    if (head.empty()) return {};  // nothing more came: the caller's expectation tells
    if (head.size() < 4 || head[0] != tn::kIac || head[1] != tn::kSb || head[2] != tn::kOptionComPort) {
      ADD_FAILURE() << "not a com-port command: " << Hex(head);
      return {};
    }
    Bytes command = {head[3]};
    for (;;) {
      Bytes b = Read(1);
      if (b.empty()) return command;
      if (b[0] == tn::kIac) {
        Bytes next = Read(1);
        if (!next.empty() && next[0] == tn::kSe) return command;
      }
      command.push_back(b[0]);
    }
  }
  // The server's answer to a command: its code plus 100 and a value.
  void Answer(uint8_t command, const Bytes& value) {
    Bytes wire;
    tn::AppendComPort(wire, command + cp::kServerCode, value.data(), value.size());
    Send(wire);
  }
  // Takes the client's offers and agrees to everything, or refuses the com-port option; a
  // busy server answers them only after the delay.
  void Negotiate(bool comPort = true, std::chrono::milliseconds delay = 0ms) {
    Bytes expected;
    for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead}) {
      tn::AppendOption(expected, tn::kWill, option);
      tn::AppendOption(expected, tn::kDo, option);
    }
    tn::AppendOption(expected, tn::kWill, tn::kOptionComPort);
    EXPECT_EQ(Hex(Read(expected.size())), Hex(expected));
    std::this_thread::sleep_for(delay);
    Bytes answer;
    for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead}) {
      tn::AppendOption(answer, tn::kDo, option);
      tn::AppendOption(answer, tn::kWill, option);
    }
    tn::AppendOption(answer, comPort ? tn::kDo : tn::kDont, tn::kOptionComPort);
    Send(answer);
    if (!comPort) return;
    // The masks of the notifications, answered.
    for (int i = 0; i < 2; ++i) {
      Bytes mask = ReadComPort();
      if (mask.size() == 2) Answer(mask[0], {mask[1]});
    }
  }
  void Drop() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
};

}  // namespace scripted

using scripted::ScriptedServer;

namespace scripted {
using namespace qencom::platform;

// A network port opened against a scripted server, with the helpers that most tests use.
class Scripted : public ::testing::Test {
 protected:
  // Opens the port on another thread while the server takes the connection.
  SerialPortRef Open(bool telnet = true, bool comPort = true,
                     std::chrono::milliseconds negotiationDelay = std::chrono::milliseconds(0)) {
    auto opening = std::async(std::launch::async, [&] {
      OpenFailure failure;
      auto port = OpenNetworkPort(server.Url(telnet), &failure);
      EXPECT_TRUE(port) << failure.text;
      return port;
    });
    server.Accept();
    if (telnet) server.Negotiate(comPort, negotiationDelay);
    auto port = opening.get();
    if (port) {
      Timeouts limits;
      limits.readInterval = kNoIntervalLimit;
      port->SetTimeouts(limits);
      port->SetEventMask(kEvRxChar | kEvBreak | kEvErr);
    }
    return port;
  }
  // Waits until count bytes are waiting in the port, then reads them.
  Bytes ReadPort(SerialPort& port, size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    uint32_t errors = 0, waiting = 0;
    while (Clock::now() < deadline && port.ClearError(errors, waiting) && waiting < count)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bytes got(count);
    uint32_t done = 0;
    EXPECT_EQ(port.StartRead(got.data(), static_cast<uint32_t>(count), done), IoStatus::Done);
    got.resize(done);
    return got;
  }
  void Write(SerialPort& port, const Bytes& bytes) {
    uint32_t done = 0;
    IoStatus status = port.StartWrite(bytes.data(), static_cast<uint32_t>(bytes.size()), done);
    if (status == IoStatus::Pending) status = port.WaitWrite(done);
    EXPECT_EQ(status, IoStatus::Done);
    EXPECT_EQ(done, bytes.size());
  }

  ScriptedServer server;
};

}  // namespace scripted

using scripted::Scripted;




}  // namespace qencom::testing
