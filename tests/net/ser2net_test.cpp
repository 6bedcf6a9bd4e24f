// Links over Debian's ser2net on the loopback: the server holds one end of a pty cable (or a
// remote station's pty), a link on the other end or the scripted station answers, and the link
// under test reaches the server through rfc2217:// or socket://.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Cable.h"
#include "fixtures/LinkHost.h"
#include "fixtures/RemoteStation.h"
#include "net/Ser2net.h"
#include "qencom00.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kNet = 81;     // the link that reaches the server
constexpr int32_t kLocal = 82;   // the link on the cable's other end
constexpr int32_t kServed = 83;  // the end the server holds (mapped, unused as a port)
constexpr int32_t kBlock = 256;
constexpr int kBlocks = 8;

void MapDevice(int32_t slot, const std::string& device) {
  ::setenv(("QENCOM_COM" + std::to_string(slot)).c_str(), device.c_str(), 1);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<Bytes> Blocks(uint8_t salt) {
  std::vector<Bytes> blocks;
  for (int i = 0; i < kBlocks; ++i)
    blocks.push_back(PatternBlock(kBlock, static_cast<uint8_t>(i * 37 + salt)));
  return blocks;
}

// What a sender writes for the blocks in plain mode, and what its receiver answers.
Bytes SenderBytes(const std::vector<Bytes>& blocks) {
  Bytes all = kEnquiry;
  for (const Bytes& block : blocks) all = Concat({all, BccFrame(block)});
  return Concat({all, kEot, kDisconnect});
}

// A link belongs to the thread that made it: a test's own calls run on a thread that then ends,
// so that the next link on the slot, on another thread, may take it over.
template <class Body>
auto OnAThreadOfItsOwn(Body body) {
  return std::async(std::launch::async, body).get();
}

// Sends the blocks from one slot to the other, both on threads of their own.
void Transfer(int32_t from, int32_t to, const std::vector<Bytes>& blocks) {
  auto receiver = StartLink(to, kBlock, [=] { return ReceiveUntilEnd(to, kBlock); });
  auto sender = std::async(std::launch::async, [&] {
    EXPECT_EQ(QenOpen(from, 9600, kBlock, 0), QEN_OK);
    for (const auto& block : blocks) EXPECT_EQ(QenSend(from, block.data()), QEN_OK);
    EXPECT_EQ(QenClose(from), QEN_OK);
  });
  sender.get();
  ASSERT_TRUE(EndsWithin(to, receiver, 30s));
  EXPECT_EQ(receiver.get(), blocks);
}

class OverSer2net : public ::testing::TestWithParam<bool> {
 protected:
  bool Telnet() const { return GetParam(); }
  std::string Url(const Ser2net& server) const {
    return Telnet() ? server.Rfc2217Url() : server.RawUrl();
  }
  void TearDown() override { ::unsetenv(("QENCOM_COM" + std::to_string(kNet)).c_str()); }
};

TEST_P(OverSer2net, PlainTransfersBothWaysCarryEveryByteValueUnchanged) {
  Cable cable(kServed, kLocal);
  Ser2net server({cable.Line().PathA()});
  QENCOM_START_SER2NET(server);
  MapDevice(kNet, Url(server));
  const auto there = Blocks(0);
  Transfer(kNet, kLocal, there);
  std::this_thread::sleep_for(100ms);
  // The server's side of the cable carried the frames byte for byte: no IAC left doubled.
  EXPECT_EQ(Hex(cable.FromA()), Hex(SenderBytes(there)));
  const auto back = Blocks(11);
  Transfer(kLocal, kNet, back);
}

// The numbered mode's check and refusal carry 0xFF; a block whose CRC holds it is found.
Bytes BlockWithFFInItsCrc(size_t size) {
  Bytes block = PatternBlock(size);
  for (int last = 0; last < 0x10000; ++last) {
    block[size - 2] = static_cast<uint8_t>(last >> 8);
    block[size - 1] = static_cast<uint8_t>(last);
    const Bytes frame = CrcFrame(block, 0);
    if (frame[frame.size() - 1] == 0xFF || frame[frame.size() - 2] == 0xFF) return block;
  }
  return {};
}

// The scripted station holds a pty behind the server. A pty has no line time: what the server
// writes waits in the station's side until the test reads it, and the server's purge of its
// output (which the link asks for after its last disconnect, and which a close brings too)
// drops it there. The link runs at a slow rate, so that its purge comes a line time after the
// bytes, by which the station has read them, and it closes once the station has them.
TEST_P(OverSer2net, NumberedModeCarries0xFFInDataCrcAndRefusal) {
  constexpr int32_t kSmall = 64;
  constexpr int32_t kSlowRate = 1200;
  RemoteStation remote(kServed);
  Ser2net server({remote.Line().SlavePath()});
  QENCOM_START_SER2NET(server);
  MapDevice(kNet, Url(server));
  const Bytes block = BlockWithFFInItsCrc(kSmall);
  ASSERT_FALSE(block.empty());
  const auto startLink = [&](auto body) {
    auto opened = std::make_shared<std::promise<void>>();
    auto ready = opened->get_future();
    auto link = std::async(std::launch::async, [=]() mutable {
      EXPECT_EQ(QenOpen(kNet, kSlowRate, kSmall, 0), QEN_OK);
      opened->set_value();
      return body();
    });
    ready.wait();
    return link;
  };

  // Receiving: the frame with 0xFF in its data and its check arrives whole.
  std::promise<void> receivingSeen;
  auto receivingDone = receivingSeen.get_future().share();
  auto receiving = startLink([&, receivingDone] {
    Bytes got(kSmall);
    EXPECT_EQ(QenRecv(kNet, got.data()), QEN_OK);
    EXPECT_EQ(got, block);
    EXPECT_EQ(QenRecv(kNet, got.data()), QEN_END_OF_TRANSMISSION);
    receivingDone.wait_for(10s);
    QenPortClose(kNet);
    return 0;
  });
  remote.Send(kNumberedEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), "10 02");
  remote.Send(CrcFrame(block, 0));
  EXPECT_EQ(Hex(remote.Receive(2)), "10 31");
  remote.Send(kEot);
  receivingSeen.set_value();
  ASSERT_TRUE(EndsWithin(kNet, receiving, 10s));
  receiving.get();
  remote.Line().Drain();

  // Sending: the frame leaves whole, and the numbered refusal 10 FF reaches the link.
  std::promise<void> sendingSeen;
  auto sendingDone = sendingSeen.get_future().share();
  auto sending = startLink([&, sendingDone] {
    Bytes scratch(kSmall);
    EXPECT_EQ(RecvBlock(kNet, scratch.data(), 5), QEN_RX_ENQUIRY);
    const int32_t result = QenSend(kNet, block.data());
    sendingDone.wait_for(10s);
    QenPortClose(kNet);
    return result;
  });
  remote.Send(kNumberedEnquiry);
  EXPECT_EQ(Hex(remote.Receive(4)), Hex(kEnquiry));
  remote.Send(kNumberedAck0First);
  EXPECT_EQ(Hex(remote.ReceiveFrame(kSmall, true)), Hex(CrcFrame(block, 0)));
  for (int i = 0; i < 7; ++i) {
    remote.Send(kNumberedNak);
    EXPECT_EQ(Hex(remote.Receive(2, 3s)), Hex(kDisconnect)) << "refusal " << i + 1;
  }
  sendingSeen.set_value();
  ASSERT_TRUE(EndsWithin(kNet, sending, 10s));
  EXPECT_EQ(sending.get(), QEN_ACK_REFUSED);
}

termios2 TermiosOf(const std::string& path) {
  termios2 tio{};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
  }
  return tio;
}

uint32_t SpeedOf(const termios2& tio) {
  switch (tio.c_cflag & CBAUD) {
    case B9600:
      return 9600;
    case B38400:
      return 38400;
    case B115200:
      return 115200;
    default:
      return tio.c_ospeed;
  }
}

TEST_P(OverSer2net, TheLinksLineSettingsReachThePtyOnlyOverRfc2217) {
  Pty far(kServed);
  Ser2net server({far.SlavePath()});
  QENCOM_START_SER2NET(server);
  MapDevice(kNet, Url(server));
  struct Setting {
    int32_t rate;
    uint8_t noFlow;
  };
  for (const Setting setting : {Setting{38400, 0}, Setting{115200, 1}}) {
    OnAThreadOfItsOwn([&] {
      ASSERT_EQ(QenOpen(kNet, setting.rate, 16, setting.noFlow), QEN_OK);
      qencom_port_status_t status{};
      qencom_port_status(kNet, &status);
      EXPECT_EQ(status.open, 1) << status.error_text;
      const termios2 tio = TermiosOf(far.SlavePath());
      if (Telnet()) {
        EXPECT_EQ(SpeedOf(tio), static_cast<uint32_t>(setting.rate));
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, setting.noFlow == 0);
      } else {
        EXPECT_EQ(SpeedOf(tio), 9600u);  // the server's own setting: nothing is carried
      }
      QenPortClose(kNet);
    });
  }
}

// The purge is done at the server when it returns: what the station sent before is gone, and
// what it sends right after the purge (and right after the open, which purges) arrives.
TEST_P(OverSer2net, APurgeDropsWhatWaitsAndLeavesWhatComesAfter) {
  RemoteStation remote(kServed);
  Ser2net server({remote.Line().SlavePath()});
  QENCOM_START_SER2NET(server);
  MapDevice(kNet, Url(server));
  OnAThreadOfItsOwn([&] {
    ASSERT_EQ(QenOpen(kNet, 9600, 16, 0), QEN_OK);
    remote.Send(Bytes(300, 0xFF));
    for (int i = 0; i < 300 && GetReceiveLength(kNet) < 300; ++i) {
      qencom_process_messages();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(GetReceiveLength(kNet), 300) << server.Log();
    DiscardInBuffer(kNet);
    EXPECT_EQ(GetReceiveLength(kNet), 0);
    remote.Send({0x41, 0xFF, 0x42});
    Bytes got(3);
    SetTimeOutReceive(kNet, 3000);
    int32_t total = 0;
    for (int i = 0; i < 3 && total < 3; ++i) {
      const int32_t n = ReceiveBlock(kNet, got.data() + total, 3 - total);
      if (n > 0) total += n;
    }
    EXPECT_EQ(Hex(got), "41 FF 42");
    QenPortClose(kNet);
  });
}

TEST_P(OverSer2net, AServerStoppedMidTransferIsAPortErrorAtOnceAndAReopenConnectsAgain) {
  Cable cable(kServed, kLocal, 115200);
  Ser2net server({cable.Line().PathA()});
  QENCOM_START_SER2NET(server);
  MapDevice(kNet, Url(server));
  constexpr int32_t kBig = 1024;
  const Bytes block = PatternBlock(kBig, 3);
  auto receiver = StartLink(kLocal, kBig, [] {
    Bytes got(kBig);
    int32_t result;
    while ((result = QenRecv(kLocal, got.data())) == QEN_OK) {
    }
    QenPortClose(kLocal);
    return result;
  });
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stopped{false};
  struct Ended {
    int32_t result;
    Clock::time_point at;
  };
  auto sender = std::async(std::launch::async, [&] {
    EXPECT_EQ(QenOpen(kNet, 115200, kBig, 0), QEN_OK);
    int32_t result = QEN_OK;
    for (int i = 0; i < 200 && result == QEN_OK; ++i) {
      result = QenSend(kNet, block.data());
      if (result == QEN_OK && !stopped.load()) ++acknowledged;
      else if (result == QEN_OK) ADD_FAILURE() << "a block reported sent after the stop";
    }
    const Ended ended{result, Clock::now()};
    QenPortClose(kNet);
    return ended;
  });
  for (int i = 0; i < 3000 && acknowledged.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(acknowledged.load(), 3) << server.Log();
  const Clock::time_point stoppedAt = Clock::now();
  stopped.store(true);
  server.Stop();
  ASSERT_TRUE(EndsWithin(kNet, sender, 10s));
  const Ended ended = sender.get();
  EXPECT_EQ(ended.result, QEN_PORT_ERROR);
  EXPECT_LT(std::chrono::duration<double>(ended.at - stoppedAt).count(), 1.5)
      << "the lost connection was not noticed at once";
  QenGetPutAbort(kLocal, 1);
  receiver.wait();

  // While the server is down the reopen names the refusal; once it is up again, it connects.
  OnAThreadOfItsOwn([&] {
    EXPECT_EQ(QenOpen(kNet, 9600, 16, 0), QEN_OK);
    qencom_port_status_t status{};
    qencom_port_status(kNet, &status);
    EXPECT_EQ(status.open, 0);
    EXPECT_NE(std::string(status.error_text).find("Connection refused"), std::string::npos)
        << status.error_text;
    QenPortClose(kNet);
  });
  QENCOM_START_SER2NET(server);
  Transfer(kNet, kLocal, Blocks(5));
}

// Noise on the cable between the server and the far link damages the same bytes as on a direct
// cable: the protocol's repeats are the same, byte for byte.
TEST_P(OverSer2net, NoiseOnTheFarSideGivesTheSameLineAsDirect) {
  qencom::cable::Options noisy;
  noisy.noise.bitErrorRate = 2e-4;
  noisy.seed = 7;
  noisy.tap = true;
  const auto blocks = Blocks(3);
  Bytes direct[2];
  {
    Cable cable(kServed, kLocal, noisy);
    Transfer(kServed, kLocal, blocks);
    std::this_thread::sleep_for(100ms);
    direct[0] = cable.FromA();
    direct[1] = cable.FromB();
  }
  Cable cable(kServed, kLocal, noisy);
  Ser2net server({cable.Line().PathA()});
  QENCOM_START_SER2NET(server);
  MapDevice(kNet, Url(server));
  Transfer(kNet, kLocal, blocks);
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(cable.Line().FromA().damagedBytes + cable.Line().FromB().damagedBytes, 0u);
  EXPECT_EQ(Hex(cable.FromA()), Hex(direct[0]));
  EXPECT_EQ(Hex(cable.FromB()), Hex(direct[1]));
}

// The host takes a network device wherever it takes a path: the spy relays between one and a
// local pty, and the port list shows the address that the map names.
TEST(HostOverSer2net, TheSpyRelaysBetweenANetworkPortAndALocalOneAndPortsListsTheAddress) {
  Pty far(kServed), local(kLocal);
  Ser2net server({far.SlavePath()});
  QENCOM_START_SER2NET(server);
  const std::string url = server.Rfc2217Url();
  auto spy = Host({"spy", url, local.SlavePath(), "--no-flow", "--seconds", "4"});
  for (int i = 0; i < 500 && spy->Errors().find("spying between") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(spy->Errors().find("spying between"), std::string::npos) << spy->Both();
  far.Write(Bytes{'Q', 'E', 'N', 0x05});
  EXPECT_EQ(Hex(local.Read(4, 3s)), "51 45 4E 05");
  local.Write(Bytes{0x10, 0x06, 0xFF});
  EXPECT_EQ(Hex(far.Read(3, 3s)), "10 06 FF");
  ASSERT_TRUE(spy->Wait(10s));
  EXPECT_EQ(spy->ExitCode(), 0) << spy->Both();
  EXPECT_NE(spy->Output().find(url + " > " + local.SlavePath() + "  ENQ bid"), std::string::npos)
      << spy->Output();
  EXPECT_NE(spy->Output().find(local.SlavePath() + " > " + url + "  ACK0"), std::string::npos)
      << spy->Output();

  ::setenv("QENCOM_COM9", url.c_str(), 1);
  const HostResult ports = RunHostToEnd({"ports"});
  ::unsetenv("QENCOM_COM9");
  EXPECT_EQ(ports.exitCode, 0) << ports.err;
  EXPECT_NE(ports.out.find("COM9"), std::string::npos) << ports.out;
  EXPECT_NE(ports.out.find(url), std::string::npos) << ports.out;
}

INSTANTIATE_TEST_SUITE_P(Schemes, OverSer2net, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Rfc2217" : "RawTcp"; });

}  // namespace
