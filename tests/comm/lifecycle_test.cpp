// The component's edges on a real pseudo-terminal: bad arguments, a device that goes away, and
// received characters reported as events rather than as a level.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "comm/CommX.h"
#include "fixtures/CommOutcome.h"
#include "fixtures/CommOnPty.h"
#include "fixtures/Elapsed.h"
#include "fixtures/MessageLoop.h"
#include "fixtures/Pty.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/Threads.h"

namespace qencom {
namespace {

using testing::Outcome;
using qencom::testing::MsSince;

using testing::Bytes;
using testing::Pty;
using testing::RunMessagesFor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Drives one component against one pseudo-terminal: a test writes to or closes the master end,
// pty_, and then checks what comm_ returns, queues, reports and clears. Receive notifications
// reach a handler while the test's thread runs its message loop, so the tests alternate between
// touching the line and running messages for a while. Time limits around the calls turn a hang
// into a failure.
constexpr int32_t kPort = 71;

// Workers end on their own after Close; at the end of the run they are joined, as the library's
// unload joins them.
class JoinWorkersAtExit : public ::testing::Environment {
 public:
  void TearDown() override { platform::JoinWorkerThreads(); }
};
// The initializer registers the environment before the tests run, as GoogleTest requires.
// GoogleTest owns the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kJoinWorkers =
    ::testing::AddGlobalTestEnvironment(new JoinWorkersAtExit);

// CPU time this process has used so far, user and system.
double CpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds both become milliseconds: 1 s and 250000 us give 1250.0.
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

class Lifecycle : public testing::CommOnPty<kPort> {};

TEST_F(Lifecycle, BadArgumentsGetClearResultsAndQueueNothing) {
  uint8_t buffer[4] = {};
  // Closed.
  EXPECT_TRUE(comm_.TransData(nullptr, 0).Ok());
  EXPECT_FALSE(comm_.TransData(buffer, 4).Ok());
  EXPECT_EQ(comm_.TransLength(), 0);
  // Outcome gives -1 for a failed read, which keeps it apart from 0, a read that took nothing.
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 4)), -1);
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  comm_.PurgeTrans();
  comm_.PurgeReceive();

  ASSERT_TRUE(comm_.Open().Ok());
  EXPECT_TRUE(comm_.TransData(buffer, -5).Ok());
  EXPECT_EQ(comm_.TransLength(), 0);
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 0)), 0);
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, -3)), 0);
  EXPECT_EQ(Outcome(comm_.ReceiveData(nullptr, 1)), -1);
  // Gives the transmit worker time to send anything queued by mistake; without it the read below,
  // which does not wait, could pass too early.
  platform::SleepMs(50);
  EXPECT_TRUE(pty_.Read(1, 0ms).empty()) << "nothing reached the line";
}

TEST_F(Lifecycle, ReceivedCharactersAreEventsNotALevel) {
  std::vector<int32_t> sizes;
  comm_.OnReceive = [&](TCustomCommX*, int32_t size) { sizes.push_back(size); };
  ASSERT_TRUE(comm_.Open().Ok());
  pty_.Write(Bytes{1});
  RunMessagesFor(150ms);
  EXPECT_EQ(sizes, std::vector<int32_t>{1});

  // With a byte waiting unread, neither the worker nor this thread may spin.
  const double cpuBefore = CpuMs();
  // The byte is still unread here. One thread spinning through these 300 ms would use about 300 ms
  // of CPU, twice the limit below.
  RunMessagesFor(300ms);
  EXPECT_EQ(sizes, std::vector<int32_t>{1}) << "no notification without an arrival";
  EXPECT_LT(CpuMs() - cpuBefore, 150.0) << "the receive worker spins on unread input";

  pty_.Write(Bytes{2, 3});
  RunMessagesFor(150ms);
  ASSERT_EQ(sizes.size(), 2u);
  // The handler is told all that waits, not just what arrived: 1 unread byte and 2 new ones make
  // 3.
  EXPECT_EQ(sizes[1], 3);
}

TEST_F(Lifecycle, ANotificationFindingTheQueueEmptyFiresNothing) {
  int fired = 0;
  comm_.OnReceive = [&](TCustomCommX*, int32_t) { ++fired; };
  ASSERT_TRUE(comm_.Open().Ok());
  pty_.Write(Bytes{7});
  platform::SleepMs(100);  // the worker waits to deliver; the byte is purged meanwhile
  comm_.PurgeReceive();
  // Only now can the pending notification be delivered, and it finds nothing to report.
  RunMessagesFor(100ms);
  EXPECT_EQ(fired, 0);
}

TEST_F(Lifecycle, ADeviceThatGoesAwayFailsReadsAndWritesAndNothingHangs) {
  // Far above the 2000 ms allowed below, so a read that merely ran to its time limit would fail
  // the test.
  comm_.SetTimeOutReceive(5000);
  EXPECT_FALSE(comm_.PortLost());
  ASSERT_TRUE(comm_.Open().Ok());
  EXPECT_FALSE(comm_.PortLost());
  std::thread unplug([&] {
    std::this_thread::sleep_for(200ms);
    pty_.CloseMaster();
  });
  uint8_t buffer[8];
  auto start = Clock::now();
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 8)), -1) << "a waiting read fails";
  EXPECT_LT(MsSince(start), 2000.0);
  unplug.join();
  EXPECT_TRUE(comm_.PortLost());

  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 8)), -1);
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  EXPECT_FALSE(comm_.IsCts());
  Bytes block(5000, 0x77);
  EXPECT_TRUE(comm_.TransData(block.data(), 5000).Ok()) << "queued; the writes fail";
  // The queue empties although no byte can be delivered; the 3 s cap stops the loop if it does
  // not.
  auto drained = Clock::now();
  while (comm_.TransLength() > 0 && MsSince(drained) < 3000) RunMessagesFor(1ms);
  EXPECT_EQ(comm_.TransLength(), 0);

  start = Clock::now();
  comm_.Close();
  EXPECT_LT(MsSince(start), 1500.0);
  EXPECT_FALSE(comm_.IsOpen());
  // Closing clears the lost state along with the port.
  EXPECT_FALSE(comm_.PortLost());
}

TEST_F(Lifecycle, DestroyingAComponentOnAVanishedDeviceIsSafe) {
  // A component of the test's own, so that it can be destroyed at a chosen moment, still open and
  // with a handler assigned.
  auto comm = std::make_unique<TCommX>();
  comm->SetPortNo(kPort);
  comm->OnReceive = [](TCustomCommX*, int32_t) {};
  ASSERT_TRUE(comm->Open().Ok());
  ASSERT_TRUE(comm->TransData("abc", 3).Ok());
  pty_.CloseMaster();
  platform::SleepMs(50);
  auto start = Clock::now();
  comm.reset();
  EXPECT_LT(MsSince(start), 1500.0);
}

}  // namespace
}  // namespace qencom
