// Waits that sleep until something is due: an idle link does not wake to look, an abort or a
// device going away wakes it, and a busy message loop does not stretch a limit measured on the
// clock. These check behaviour, not speed: the bounds are wide, a polling wait misses them by
// far (it wakes a hundred times a second, or spins).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fixtures/CommOnPty.h"
#include "fixtures/Elapsed.h"
#include "fixtures/LinkOnPty.h"
#include "fixtures/ThreadUsage.h"
#include "link/QENCOM.h"
#include "platform/Messages.h"

namespace qencom {
namespace {

using testing::LinkOnPty;
using testing::MsSince;
using testing::ThisThreadUsage;
using testing::ThreadUsage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kPort = 47;
// A second of polling every 10 ms sleeps a hundred times; a wait that sleeps until something
// is due, a few times.
constexpr long kFewSleeps = 20;
constexpr double kLittleCpuMs = 100;

struct Measured {
  int32_t result;
  long elapsedMs;
  ThreadUsage usage;
};

Measured Measure(const std::function<int32_t()>& wait) {
  const ThreadUsage before = ThisThreadUsage();
  const auto start = Clock::now();
  const int32_t result = wait();
  return {result, MsSince(start), ThisThreadUsage() - before};
}

TEST(QuietWaits, IdleFrameWaitSleepsUntilAnAbortFromAnotherThreadWakesIt) {
  LinkOnPty wire(kPort);
  std::thread host([&link = wire.Link()] {
    std::this_thread::sleep_for(1s);
    link.GetPutAbort(1);
  });
  const Measured m = Measure([&] { return wire.Receive(0); });
  host.join();
  EXPECT_EQ(m.result, kAborted);
  EXPECT_GE(m.elapsedMs, 900);
  EXPECT_LT(m.elapsedMs, 3000) << "the abort did not wake the wait";
  EXPECT_LT(m.usage.sleeps, kFewSleeps) << "the wait woke to poll";
  EXPECT_LT(m.usage.cpuMs, kLittleCpuMs);
}

TEST(QuietWaits, SilenceLimitsSleepToTheirDeadline) {
  LinkOnPty wire(kPort);
  const Measured frame = Measure([&] { return wire.Receive(1); });
  EXPECT_EQ(frame.result, kTimeout);
  EXPECT_GE(frame.elapsedMs, 1000);
  EXPECT_LT(frame.elapsedMs, 3000);
  EXPECT_LT(frame.usage.sleeps, kFewSleeps);

  char reply[8] = {};
  const Measured at = Measure([&] { return wire.Link().ReadReply(reply, 1, sizeof reply); });
  EXPECT_EQ(at.result, kTimeout);
  EXPECT_GE(at.elapsedMs, 1000);
  EXPECT_LT(at.elapsedMs, 3000);
  EXPECT_LT(at.usage.sleeps, kFewSleeps);
}

TEST(QuietWaits, PausesSleepAndStillRunWhatArrives) {
  TMdQencom link;
  std::atomic<int> ran{0};
  std::thread poster([queue = link.Queue(), &ran] {
    std::this_thread::sleep_for(200ms);
    platform::PostCallback(queue, [&ran] { ++ran; });
  });
  const Measured second = Measure([&] {
    link.WaitSeconds(1);
    return kOk;
  });
  poster.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_GE(second.elapsedMs, 1000);
  EXPECT_LT(second.usage.sleeps, kFewSleeps);

  // The recovery pause of the sending procedures once spun for its whole span.
  const Measured pause = Measure([&] {
    link.TimedPause(500);
    return kOk;
  });
  EXPECT_GE(pause.elapsedMs, 500);
  EXPECT_LT(pause.usage.cpuMs, kLittleCpuMs) << "the pause spun";
  EXPECT_LT(pause.usage.sleeps, kFewSleeps);
}

// Callbacks that keep the message loop busy: each runs for a few milliseconds and posts the
// next. A limit counted in pauses would never run out while they last.
TEST(QuietWaits, ABusyMessageLoopDoesNotStretchASilenceLimit) {
  LinkOnPty wire(kPort);
  constexpr int kBusyTurns = 1000;  // about 5 s of work
  int turns = 0;
  bool stop = false;
  std::function<void()> busy = [&] {
    std::this_thread::sleep_for(5ms);
    if (!stop && ++turns < kBusyTurns) platform::PostCallback(wire.Link().Queue(), busy);
  };
  platform::PostCallback(wire.Link().Queue(), busy);
  const Measured m = Measure([&] { return wire.Receive(1); });
  EXPECT_EQ(m.result, kTimeout);
  EXPECT_GE(m.elapsedMs, 1000);
  EXPECT_LT(m.elapsedMs, 3000) << "the limit stretched with the message handling";
  EXPECT_LT(turns, kBusyTurns);
  // The last link of the chain runs here, so that nothing refers to this test's frame later.
  stop = true;
  platform::ProcessMessages();
}

TEST(QuietWaits, DeviceGoingAwayWakesAWaitWithoutLimit) {
  LinkOnPty wire(kPort);
  std::thread remote([&] {
    std::this_thread::sleep_for(300ms);
    wire.Line().CloseMaster();
  });
  const Measured m = Measure([&] { return wire.Receive(0); });
  remote.join();
  EXPECT_EQ(m.result, kPortError);
  EXPECT_GE(m.elapsedMs, 250);
  EXPECT_LT(m.elapsedMs, 3000);
  EXPECT_LT(m.usage.sleeps, kFewSleeps);
}

class QuietPurge : public testing::CommOnPty<kPort> {};

// After every good frame both sides are purged: with nothing queued, that costs no pause.
TEST_F(QuietPurge, PurgeTransWithNothingQueuedDoesNotPause) {
  ASSERT_TRUE(comm_.Open().Ok());
  constexpr int kPurges = 200;
  const Measured m = Measure([&] {
    for (int i = 0; i < kPurges; ++i) comm_.PurgeTrans();
    return kOk;
  });
  EXPECT_LT(m.usage.sleeps, kFewSleeps) << "each purge paused";
}

TEST(MessageWaits, EndAtTheNextDueTimerAndAtAWake) {
  platform::Timer timer;
  int fired = 0;
  timer.OnTimer = [&] {
    ++fired;
    timer.SetEnabled(false);
  };
  timer.SetInterval(150);
  ASSERT_TRUE(timer.SetEnabled(true));
  auto start = Clock::now();
  platform::WaitForMessages(10000);
  EXPECT_GE(MsSince(start), 140);
  EXPECT_LT(MsSince(start), 2000) << "the wait slept past the timer";
  platform::ProcessMessages();
  EXPECT_EQ(fired, 1);

  std::thread waker([queue = platform::CurrentQueue()] {
    std::this_thread::sleep_for(150ms);
    platform::Wake(queue);
  });
  start = Clock::now();
  EXPECT_TRUE(platform::WaitForMessages(platform::kInfiniteWait));
  waker.join();
  EXPECT_GE(MsSince(start), 140);
  EXPECT_LT(MsSince(start), 2000);
  // A wake is used up by the wait it ended.
  start = Clock::now();
  EXPECT_FALSE(platform::WaitForMessages(100));
  EXPECT_GE(MsSince(start), 90);
}

}  // namespace
}  // namespace qencom
