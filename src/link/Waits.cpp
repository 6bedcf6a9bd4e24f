#include <algorithm>
#include <cstdint>

#include "link/QENCOM.h"
#include "platform/Clock.h"

namespace qencom {

namespace {

constexpr uint32_t kPollPauseMs = 10;
constexpr int64_t kMsPerSecond = 1000;

// Seconds as a timer interval, without overflow: a huge limit is a long limit.
uint32_t SecondsToInterval(int32_t Seconds) {
  int64_t ms = static_cast<int64_t>(Seconds) * kMsPerSecond;
  if (ms > platform::Timer::kMaxInterval) return platform::Timer::kMaxInterval;
  return static_cast<uint32_t>(ms);
}

}  // namespace

void TMdQencom::WaitSeconds(int32_t Seconds) {
  TmWait.SetEnabled(false);
  if (Seconds <= 0) return;  // the timer would never expire
  TmWait.SetInterval(SecondsToInterval(Seconds));
  if (!TmWait.SetEnabled(true)) return;
  do {
    platform::ProcessMessages();
    platform::SleepMs(kPollPauseMs);
  } while (TmWait.Enabled());
}

void TMdQencom::StartTimeout(uint32_t SpanMs) {
  FTimeoutStart = platform::TickCount();
  FTimeoutSpan = SpanMs;
}

uint32_t TMdQencom::TimeoutElapsed() {
  uint32_t now = platform::TickCount();
  uint32_t elapsed = now >= FTimeoutStart ? now - FTimeoutStart : FTickWrap - FTimeoutStart + now;
  return elapsed > FTimeoutSpan ? FTickWrap : elapsed;
}

void TMdQencom::TimedPause(uint32_t SpanMs) {
  StartTimeout(SpanMs);
  while (TimeoutElapsed() != FTickWrap) platform::ProcessMessages();
}

int32_t TMdQencom::WaitForInput(int32_t Seconds, SilenceClock Clock) {
  auto inputWaiting = [this] { return FComm && FComm->ReceiveLength() >= 1; };
  if (inputWaiting()) return kOk;
  // The reply timer fires only on the thread that drives the link. A link torn down from another
  // thread (at unload, say) would wait for it forever, so there the pauses are counted instead.
  if (Clock == SilenceClock::ReplyTimer && platform::CurrentQueue() != FQueue)
    Clock = SilenceClock::PollTurns;
  TmRxOver.SetEnabled(false);
  if (Seconds > 0) {
    TmRxOver.SetInterval(SecondsToInterval(Seconds));
    if (!TmRxOver.SetEnabled(true)) return kPortError;
  }
  const int64_t limitMs = static_cast<int64_t>(Seconds) * kMsPerSecond;
  int64_t silentMs = 0;  // the polling pauses, each counted for at most its 10 ms
  while (!inputWaiting()) {
    if (!FPortExist || !FComm || FComm->PortLost()) return kPortError;
    // The pause ends early when the port reports a character (or a callback is posted), so
    // that an answer is taken at once rather than at the end of the pause.
    const uint32_t pauseStart = platform::TickCount();
    platform::WaitForMessages(kPollPauseMs);
    silentMs += std::min<uint32_t>(platform::TickCount() - pauseStart, kPollPauseMs);
    platform::ProcessMessages();
    if (FAbort.load() == 1) return kAborted;
    if (Seconds > 0) {
      bool ranOut = Clock == SilenceClock::PollTurns ? limitMs < silentMs : !TmRxOver.Enabled();
      if (ranOut) return kTimeout;
    }
  }
  return kOk;
}

}  // namespace qencom
