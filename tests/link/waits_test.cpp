// Pauses, millisecond time limits with wrap-around, and the thread affinity of timers.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/LinkOnPty.h"
#include "fixtures/LinkProbe.h"
#include "link/QENCOM.h"
#include "platform/Clock.h"
#include "platform/Messages.h"

using qencom::testing::Probe;

namespace {

using qencom::testing::MsSince;

using namespace qencom;
using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> g_fakeTicks{0};
uint32_t FakeTicks() {
  return g_fakeTicks.load();
}

struct FakeTickSource {
  explicit FakeTickSource(uint32_t start) {
    g_fakeTicks = start;
    platform::SetTickSource(&FakeTicks);
  }
  ~FakeTickSource() { platform::SetTickSource(nullptr); }
};

TEST(TimeLimit, ElapsedAcrossTheTickWrap) {
  TMdQencom link;
  FakeTickSource ticks(0xFFFFFF00);
  link.StartTimeout(500);
  EXPECT_EQ(link.TimeoutElapsed(), 0u);
  g_fakeTicks = 0xFFFFFFFF;
  EXPECT_EQ(link.TimeoutElapsed(), 0xFFu);
  g_fakeTicks = 0x00000010;
  EXPECT_EQ(link.TimeoutElapsed(), 271u);
  g_fakeTicks = 0x000000F4;  // 500 ms counted the library's way: still within the span
  EXPECT_EQ(link.TimeoutElapsed(), 499u);
  EXPECT_FALSE(link.Expired());
  g_fakeTicks = 0x000000F6;
  EXPECT_EQ(link.TimeoutElapsed(), 0xFFFFFFFFu);
  EXPECT_TRUE(link.Expired());
}

TEST(TimeLimit, RealClockExpiresAfterTheSpan) {
  TMdQencom link;
  link.StartTimeout(500);
  EXPECT_LE(link.TimeoutElapsed(), 500u);
  std::this_thread::sleep_for(std::chrono::milliseconds(520));
  EXPECT_EQ(link.TimeoutElapsed(), TMdQencom::FTickWrap);
}

TEST(TimeLimit, TimedPauseLetsMessagesRunForItsSpan) {
  TMdQencom link;
  int ran = 0;
  platform::PostCallback(link.Queue(), [&] { ++ran; });
  auto start = Clock::now();
  link.TimedPause(200);
  EXPECT_GE(MsSince(start), 200);
  EXPECT_LT(MsSince(start), 1500);
  EXPECT_EQ(ran, 1);
}

// A pause wakes a little before its deadline and gives up the processor until the deadline has
// passed: it never ends early, also when the calling thread's timer slack is large (the pause
// reads the slack, it does not change it), and it does not stretch far beyond its time.
TEST(Pause, LastsAtLeastItsTimeOnTheClockWhateverTheTimerSlack) {
  struct Case {
    uint32_t ms;
    unsigned long slackNs;  // 0: the system's default
  };
  constexpr int kPauses = 20;
  const Case cases[] = {{1, 0}, {2, 0}, {20, 0}, {1, 1}, {1, 5'000'000}, {3, 20'000'000}};
  for (const Case c : cases) {
    std::vector<double> lasted;
    unsigned long slackSeen = 0;
    // A thread of its own, so that the slack set here stays with it.
    std::thread pauser([&] {
      ::prctl(PR_SET_TIMERSLACK, c.slackNs, 0, 0, 0);
      slackSeen = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
      for (int i = 0; i < kPauses; ++i) {
        const auto start = Clock::now();
        platform::SleepMs(c.ms);
        lasted.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      EXPECT_EQ(static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)), slackSeen)
          << "the pause changed the thread's timer slack";
    });
    pauser.join();
    std::sort(lasted.begin(), lasted.end());
    EXPECT_GE(lasted.front(), c.ms) << c.ms << " ms with slack " << slackSeen << " ns";
    // Wide bounds: the machine may be loaded.
    EXPECT_LT(lasted[kPauses / 2], c.ms + 5.0) << c.ms << " ms with slack " << slackSeen << " ns";
    EXPECT_LT(lasted.back(), c.ms + 200.0) << c.ms << " ms with slack " << slackSeen << " ns";
  }
}

TEST(WaitSeconds, LastsASecondAndRunsWhatAnotherThreadPosted) {
  TMdQencom link;
  std::atomic<int> ran{0};
  std::thread poster([queue = link.Queue(), &ran] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::PostCallback(queue, [&ran] { ++ran; });
  });
  auto start = Clock::now();
  link.WaitSeconds(1);
  long elapsed = MsSince(start);
  poster.join();
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 2500);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(Probe(link).TmWait().Enabled());
}

TEST(WaitSeconds, ReturnsAtOnceWhenTheTimerCannotRun) {
  TMdQencom link;
  auto start = Clock::now();
  link.WaitSeconds(0);
  link.WaitSeconds(-5);
  platform::Timer::FailStartsForTesting(true);
  link.WaitSeconds(1);
  platform::Timer::FailStartsForTesting(false);
  EXPECT_LT(MsSince(start), 500);
  EXPECT_FALSE(Probe(link).TmWait().Enabled());
}

TEST(WaitSeconds, HugeSecondsAreALongLimitNotAnOverflow) {
  TMdQencom link;
  uint32_t seenInterval = 0;
  platform::PostCallback(link.Queue(), [&] {
    seenInterval = Probe(link).TmWait().Interval();
    link.TmWaitTimer();  // end the wait as an expiry would
  });
  link.WaitSeconds(INT32_MAX);
  EXPECT_EQ(seenInterval, platform::Timer::kMaxInterval);
  platform::PostCallback(link.Queue(), [&] {
    seenInterval = Probe(link).TmWait().Interval();
    link.TmWaitTimer();
  });
  link.WaitSeconds(4294968);  // 4294968000 ms would wrap a 32-bit product to a few ms
  EXPECT_EQ(seenInterval, platform::Timer::kMaxInterval);
}

TEST(Timers, FireOnlyFromTheirOwnThreadsMessageProcessing) {
  platform::Timer timer;
  std::atomic<int> fired{0};
  std::thread::id firedOn;
  timer.OnTimer = [&] {
    ++fired;
    firedOn = std::this_thread::get_id();
    timer.SetEnabled(false);
  };
  timer.SetInterval(20);
  ASSERT_TRUE(timer.SetEnabled(true));
  std::thread other([] {
    auto until = Clock::now() + std::chrono::milliseconds(150);
    while (Clock::now() < until) platform::ProcessMessages();
  });
  other.join();
  EXPECT_EQ(fired.load(), 0) << "a timer fired on a thread that did not create it";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  platform::ProcessMessages();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(firedOn, std::this_thread::get_id());
}

TEST(Timers, ZeroIntervalNeverFires) {
  platform::Timer timer;
  int fired = 0;
  timer.OnTimer = [&] { ++fired; };
  timer.SetInterval(0);
  timer.SetEnabled(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  platform::ProcessMessages();
  EXPECT_EQ(fired, 0);
}

TEST(LinkObject, StartsClosedWithItsInitialFields) {
  TMdQencom link;
  EXPECT_EQ(Probe(link).FLinkState(), kLinkClosed);
  EXPECT_EQ(Probe(link).FOpenState(), kOpenNone);
  EXPECT_EQ(Probe(link).FPortExist(), 1);
  EXPECT_EQ(Probe(link).FModemUseFLG(), 0);
  EXPECT_EQ(Probe(link).FOffHook(), 0);
  EXPECT_EQ(TMdQencom::FTickWrap, 0xFFFFFFFFu);
  EXPECT_EQ(Probe(link).FAbort().load(), 0);
  EXPECT_EQ(Probe(link).FBlockSize(), 0);
  ASSERT_NE(Probe(link).FSeqNo(), nullptr);
  EXPECT_EQ(Probe(link).FSeqNo()->FMode, 0);
  EXPECT_FALSE(Probe(link).TmWait().Enabled());
  EXPECT_FALSE(Probe(link).TmRxOver().Enabled());
  EXPECT_EQ(Probe(link).TmWait().Interval(), 1000u);
  for (const auto& area : Probe(link).FPrefix())
    for (uint8_t byte : area) ASSERT_EQ(byte, 0);
  EXPECT_EQ(link.CloseLink(false), kOk);
}

TEST(LinkObject, BlockSizeOutsideTheFrameBufferIsIgnored) {
  TMdQencom link;
  link.SetBlockSize(128);
  for (int32_t bad : {0, -1, 4097, INT32_MAX, INT32_MIN}) {
    link.SetBlockSize(bad);
    EXPECT_EQ(Probe(link).FBlockSize(), 128) << bad;
  }
  link.SetBlockSize(1);
  EXPECT_EQ(Probe(link).FBlockSize(), 1);
  link.SetBlockSize(4096);
  EXPECT_EQ(Probe(link).FBlockSize(), 4096);
}

TEST(LinkObject, AbortFlagMaySetFromAnotherThread) {
  TMdQencom link;
  std::thread setter([&] { link.GetPutAbort(1); });
  setter.join();
  EXPECT_EQ(link.GetPutAbort(-1), 1);
}

}  // namespace

namespace {

// At unload a link may be torn down by a thread other than the one that drives it; its reply
// timer never fires there, so a reply wait must still end by its limit.
TEST(ReplyWait, EndsByItsLimitOnAThreadThatDoesNotDriveTheLink) {
  std::unique_ptr<qencom::testing::LinkOnPty> wire;
  std::thread owner([&] { wire = std::make_unique<qencom::testing::LinkOnPty>(64); });
  owner.join();
  char reply[16] = {};
  auto start = Clock::now();
  EXPECT_EQ(wire->Link().ReadReply(reply, 1, sizeof reply), kTimeout);
  EXPECT_GE(MsSince(start), 1000);
  EXPECT_LT(MsSince(start), 3000);
  wire.reset();
}

}  // namespace
