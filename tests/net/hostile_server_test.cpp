// The network port against servers that try to take the host down: one that floods the input,
// one that keeps asking and offering and never reads, one that keeps the socket full while the
// host purges or closes, and the host program against such servers within its time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/ScriptedServer.h"
#include "platform/SerialPort.h"
#include "platform/NetworkPort.h"
#include "platform/Telnet.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::platform;
using namespace std::chrono_literals;
using qencom::testing::Bytes;
using qencom::testing::Host;
using qencom::testing::Scripted;
using qencom::testing::ScriptedServer;
using Clock = std::chrono::steady_clock;
namespace tn = qencom::platform::telnet;
namespace cp = qencom::platform::telnet::comport;

constexpr uint32_t kLinkQueue = 4096;  // the queue sizes a link asks for
constexpr size_t kPatternPeriod = 251;  // a prime: no piece of the stream lines up with it
constexpr uint8_t kNoiseByte = 0x55;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Occurrences(const Bytes& haystack, const Bytes& needle) {
  size_t count = 0;
  for (auto at = haystack.begin();
       (at = std::search(at, haystack.end(), needle.begin(), needle.end())) != haystack.end();
       ++at)
    ++count;
  return count;
}

// What a hostile server sends, over and over, as fast as the connection takes it.
enum class Flood {
  kCountedData,  // data bytes 0, 1, ... 250, 0, ... (IAC doubled on a Telnet port)
  kNoise,        // one data byte that means nothing to a link, over and over
  kSilence,      // nothing at all: not even an answer to the negotiation
  kOfferStorm,   // offers of an option the port refuses, and requests for its signature
};

// A thread that keeps the server's side of the connection full until it is stopped; it reads
// and drops what the port sends, or leaves it unread.
class Flooder {
 public:
  Flooder(ScriptedServer& server, Flood flood, bool telnet, bool readsBack)
      : server_(server), flood_(flood), telnet_(telnet), readsBack_(readsBack) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flooder() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  Bytes NextPiece() {
    Bytes raw;
    if (flood_ == Flood::kNoise) return Bytes(kLinkQueue, kNoiseByte);
    if (flood_ == Flood::kCountedData) {
      for (size_t i = 0; i < kLinkQueue; ++i)
        raw.push_back(static_cast<uint8_t>(next_++ % kPatternPeriod));
      if (!telnet_) return raw;
      Bytes wire;
      tn::AppendData(wire, raw.data(), raw.size(), false);
      return wire;
    }
    for (int i = 0; i < 256; ++i) {
      tn::AppendOption(raw, tn::kWill, 24);
      tn::AppendOption(raw, tn::kDo, 31);
      tn::AppendComPort(raw, cp::kSignature + cp::kServerCode, nullptr, 0);
    }
    return raw;
  }
  void Run() {
    Bytes pending;
    uint8_t sink[4096];
    while (!stop_.load()) {
      if (flood_ == Flood::kSilence) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (pending.empty()) pending = NextPiece();
      const size_t sent = server_.SendSome(pending);
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(sent));
      if (readsBack_)
        while (::recv(server_.Client(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      if (sent == 0) {
        pollfd ready{server_.Client(), POLLOUT, 0};
        ::poll(&ready, 1, 20);
      }
    }
  }

  ScriptedServer& server_;
  const Flood flood_;
  const bool telnet_;
  const bool readsBack_;
  uint64_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Hostile : public Scripted, public ::testing::WithParamInterface<bool> {
 protected:
  bool Telnet() const { return GetParam(); }
};

// The input queue holds what a link's queue holds, however fast the server sends; TCP holds the
// rest back, and the bytes come out whole and in order as the host reads them.
TEST_P(Hostile, AFloodFillsTheInputQueueOnlyToItsSizeAndLosesNothing) {
  auto port = Open(Telnet());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetupQueues(kLinkQueue, kLinkQueue));
  Flooder flooder(server, Flood::kCountedData, Telnet(), true);
  std::this_thread::sleep_for(500ms);
  uint32_t errors = 0, waiting = 0;
  ASSERT_TRUE(port->ClearError(errors, waiting));
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, kLinkQueue) << "the queue grew beyond the link's size";
  constexpr size_t kRead = 1 << 20;
  size_t got = 0;
  const auto deadline = Clock::now() + 20s;
  Bytes buffer(kLinkQueue);
  while (got < kRead && Clock::now() < deadline) {
    uint32_t done = 0;
    const auto want = static_cast<uint32_t>(std::min<size_t>(kLinkQueue, kRead - got));
    ASSERT_EQ(port->StartRead(buffer.data(), want, done), IoStatus::Done);
    for (uint32_t i = 0; i < done; ++i, ++got)
      ASSERT_EQ(buffer[i], got % kPatternPeriod) << "byte " << got << " lost or changed";
    ASSERT_TRUE(port->ClearError(errors, waiting));
    ASSERT_LE(waiting, kLinkQueue);
  }
  EXPECT_EQ(got, kRead);
  flooder.Stop();
  port->Close();
}

// Neither the purge, which drops what the socket holds, nor the close waits for a server that
// keeps the socket full: each looks at the socket a piece at a time.
TEST_P(Hostile, PurgeAndCloseEndWhileTheServerKeepsTheSocketFull) {
  const Flood floods[] = {Flood::kCountedData, Flood::kOfferStorm};
  for (Flood flood : floods) {
    if (flood == Flood::kOfferStorm && !Telnet()) continue;
    SCOPED_TRACE(flood == Flood::kOfferStorm ? "offer storm" : "data");
    auto port = Open(Telnet());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->SetupQueues(kLinkQueue, kLinkQueue));
    Flooder flooder(server, flood, Telnet(), true);
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    auto purging = std::async(std::launch::async,
                              [&] { return port->Purge(kPurgeRxAbort | kPurgeRxClear); });
    const bool purged = purging.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(purged) << "the purge kept reading what the server sends";
    // Unanswered by this server, a purge on a quiet line waits for the answer limit at most.
    if (purged) {
      EXPECT_LT(SecondsSince(start), kAnswerLimitMs / 1000.0 + 1);
    }
    start = Clock::now();
    auto closing = std::async(std::launch::async, [&] { port->Close(); });
    EXPECT_EQ(closing.wait_for(3s), std::future_status::ready) << "the close waited for the reader";
    flooder.Stop();
    purging.get();
    closing.get();
    server.Drop();
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, Hostile, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Rfc2217" : "RawTcp"; });

// A server that repeats its offers and its questions has each answered once, and one that
// flips an option for ever is followed only so far: the answers owed stay a few bytes.
TEST_F(Scripted, RepeatedOffersAndQuestionsAreAnsweredOnce) {
  auto port = Open();
  ASSERT_TRUE(port);
  constexpr int kRepeats = 2000;
  Bytes storm;
  for (int i = 0; i < kRepeats; ++i) {
    tn::AppendOption(storm, tn::kWill, 24);
    tn::AppendOption(storm, tn::kDo, 31);
    tn::AppendComPort(storm, cp::kSignature + cp::kServerCode, nullptr, 0);
    tn::AppendOption(storm, i % 2 == 0 ? tn::kWont : tn::kWill, tn::kOptionBinary);
  }
  storm.push_back(0x5A);
  auto sending = std::async(std::launch::async, [&] { server.Send(storm); });
  const Bytes answers = server.ReadUntilQuiet(500ms);
  sending.get();
  Bytes refuse24, refuse31, signature;
  tn::AppendOption(refuse24, tn::kDont, 24);
  tn::AppendOption(refuse31, tn::kWont, 31);
  const std::string name = "QENCOM00";
  tn::AppendComPort(signature, cp::kSignature, reinterpret_cast<const uint8_t*>(name.data()),
                    name.size());
  EXPECT_EQ(Occurrences(answers, refuse24), 1u);
  EXPECT_EQ(Occurrences(answers, refuse31), 1u);
  EXPECT_EQ(Occurrences(answers, signature), 1u);
  // Each flip of the server's binary side followed is answered with three bytes.
  constexpr size_t kFlipsFollowed = 16;
  EXPECT_LE(answers.size(),
            refuse24.size() + refuse31.size() + signature.size() + 3 * kFlipsFollowed)
      << qencom::testing::Hex(answers);
  uint32_t errors = 0, waiting = 0;
  EXPECT_TRUE(port->ClearError(errors, waiting));
  EXPECT_FALSE(port->DeviceLost());
  port->Close();
}

// A server that stops reading stops the port's output; once it has stood still for the write
// time limit the port counts as gone, as a device that no longer takes bytes.
TEST_F(Scripted, AServerThatNeverReadsIsAPortErrorOnceTheOutputStandsStill) {
  constexpr uint32_t kWriteLimitMs = 300;
  server.ShrinkReceiveBuffer(4096);
  auto port = Open(false);
  ASSERT_TRUE(port);
  Timeouts limits;
  limits.readInterval = kNoIntervalLimit;
  limits.writeTotalConstant = kWriteLimitMs;
  ASSERT_TRUE(port->SetTimeouts(limits));
  LineSettings fast;
  fast.baudRate = 2'000'000'000;  // no line time worth waiting for
  fast.byteSize = 8;
  ASSERT_TRUE(port->SetState(fast));
  const Bytes chunk(1 << 16, 0x55);
  const auto start = Clock::now();
  while (!port->DeviceLost() && SecondsSince(start) < 10) {
    uint32_t done = 0;
    if (port->StartWrite(chunk.data(), static_cast<uint32_t>(chunk.size()), done) ==
        IoStatus::Pending)
      port->WaitWrite(done);
  }
  EXPECT_TRUE(port->DeviceLost()) << "the output stood still for 10 s and the port still counts";
  EXPECT_LT(SecondsSince(start), 5);
  uint32_t done = 0;
  EXPECT_EQ(port->StartWrite(chunk.data(), 1, done), IoStatus::Failed);
  port->Close();
}

// ---------------------------------------------------------------------------------------------
// The host program against such servers

struct HostileCase {
  const char* name;
  bool telnet;
  Flood flood;
  bool readsBack;
};

class HostAgainst : public ::testing::TestWithParam<HostileCase> {};

// recv --timeout ends by its time limit, as "no sender", whatever the server does: the
// connection and the negotiation count within the limit.
TEST_P(HostAgainst, RecvEndsByItsTimeLimit) {
  const HostileCase& c = GetParam();
  ScriptedServer server;
  constexpr int kLimitSeconds = 2;
  qencom::testing::TempDir into;
  auto recv = Host({"recv", into.Path(), "--device",
                    server.Url(c.telnet), "--timeout", std::to_string(kLimitSeconds), "--no-flow"});
  server.Accept();
  Flooder flooder(server, c.flood, c.telnet, c.readsBack);
  const auto start = Clock::now();
  ASSERT_TRUE(recv->Wait(std::chrono::seconds(4 * kLimitSeconds)))
      << "still running: " << recv->Both();
  EXPECT_GE(SecondsSince(start), kLimitSeconds * 0.9);
  EXPECT_LT(SecondsSince(start), kLimitSeconds + 1.5) << recv->Both();
  EXPECT_EQ(recv->ExitCode(), 5) << recv->Both();
}

// The first interruption ends the host, the abort being looked at whatever the server sends.
TEST_P(HostAgainst, TheFirstInterruptionEndsRecv) {
  const HostileCase& c = GetParam();
  ScriptedServer server;
  qencom::testing::TempDir into;
  auto recv = Host({"recv", into.Path(), "--device",
                    server.Url(c.telnet), "--no-flow"});
  server.Accept();
  Flooder flooder(server, c.flood, c.telnet, c.readsBack);
  std::this_thread::sleep_for(1s);
  const auto start = Clock::now();
  recv->Signal(SIGINT);
  ASSERT_TRUE(recv->Wait(5s)) << "still running after SIGINT: " << recv->Both();
  EXPECT_LT(SecondsSince(start), 3);
  EXPECT_EQ(recv->ExitCode(), 130) << recv->Both();
}

const HostileCase kHostileServers[] = {
    {"RawFlood", false, Flood::kNoise, false},
    {"TelnetFlood", true, Flood::kNoise, false},
    {"OfferStormNeverRead", true, Flood::kOfferStorm, false},
    {"OfferStormRead", true, Flood::kOfferStorm, true},
    {"SilentTelnet", true, Flood::kSilence, false},
};

INSTANTIATE_TEST_SUITE_P(Servers, HostAgainst, ::testing::ValuesIn(kHostileServers),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
