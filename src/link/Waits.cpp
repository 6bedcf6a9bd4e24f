#include <algorithm>
#include <cstdint>

#include "link/Line.h"
#include "platform/Clock.h"

namespace qencom {

namespace {

constexpr int64_t kMsPerSecond = 1000;

// Milliseconds as a timer interval, without overflow: a huge limit is a long limit.
uint32_t MsToInterval(int64_t ms) {
  return static_cast<uint32_t>(std::min<int64_t>(ms, platform::Timer::kMaxInterval));
}

uint32_t SecondsToInterval(int32_t Seconds) {
  return MsToInterval(static_cast<int64_t>(Seconds) * kMsPerSecond);
}

// How long a wait may sleep before a time limit of limitMs, started at start, has run out:
// until the first millisecond past the limit.
uint32_t SleepBefore(uint32_t start, int64_t limitMs) {
  const int64_t elapsed = static_cast<uint32_t>(platform::TickCount() - start);
  const int64_t left = limitMs - elapsed + 1;
  if (left <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(left, platform::kInfiniteWait - 1));
}

}  // namespace

// Every wait below sleeps until something is due (a message, a notification, a timer, a wake,
// the end of its span) and lets the messages run as soon as they arrive: an idle link costs
// nothing, and a loaded message loop cannot stretch a limit measured on the clock.

void Line::WaitSeconds(int32_t Seconds) {
  TmWait.SetEnabled(false);
  if (Seconds <= 0) return;  // the timer would never expire
  // TmWait fires only on the thread that drives the link; a link torn down from another thread
  // (at unload, or taken over after its thread ended) pauses on the clock instead.
  if (!OwnedByCallingThread()) {
    TimedPause(SecondsToInterval(Seconds));
    return;
  }
  TmWait.SetInterval(SecondsToInterval(Seconds));
  if (!TmWait.SetEnabled(true)) return;
  for (;;) {
    platform::ProcessMessages();
    if (!TmWait.Enabled()) return;
    // An abort set from another thread wakes the wait and ends the pause with it.
    if (FAbort.load() == 1) {
      TmWait.SetEnabled(false);
      return;
    }
    platform::WaitForMessages(platform::kInfiniteWait);  // TmWait's expiry ends it at the latest
  }
}

void Line::StartTimeout(uint32_t SpanMs) {
  FTimeoutStart = platform::TickCount();
  FTimeoutSpan = SpanMs;
}

uint32_t Line::TimeoutElapsed() {
  uint32_t now = platform::TickCount();
  uint32_t elapsed = now >= FTimeoutStart ? now - FTimeoutStart : FTickWrap - FTimeoutStart + now;
  return elapsed > FTimeoutSpan ? FTickWrap : elapsed;
}

void Line::TimedPause(uint32_t SpanMs) {
  StartTimeout(SpanMs);
  for (;;) {
    platform::ProcessMessages();
    if (Expired()) return;
    platform::WaitForMessages(SleepBefore(FTimeoutStart, FTimeoutSpan));
  }
}

bool Line::InputReadAhead() const {
  return FComm && FComm->ReadAheadLength() > 0;
}

// One look at the device tells both whether input waits and whether the device has gone, and
// stays true until the link sleeps or lets messages run (a handler may read, bytes may come, the
// port may change): the checks of a wait between two wakes ask the device once, not each time.
// A look that a sleep follows, which the next arrival ends, may be answered from what the port
// knows; the look that decides a time-out, and any look on a port that the wait leaves at
// once, ask the device.
class Line::InputLook {
 public:
  explicit InputLook(Line& link) : link_(link) {}

  bool Waiting() {
    Look(true);
    return waiting_;
  }
  // Whether input waits, asked of the device: nothing sleeps after this look.
  bool WaitingNow() {
    Forget();
    Look(false);
    return waiting_;
  }
  bool PortGone() {
    if (!link_.FPortExist || !link_.FComm) return true;
    Look(true);
    return lost_;
  }
  // The link slept or ran messages: what the device said before may no longer hold.
  void Forget() { comm_ = nullptr; }

 private:
  void Look(bool beforeSleep) {
    TCommX* comm = link_.FComm.get();
    if (comm == nullptr) {
      comm_ = nullptr;
      waiting_ = false;
      return;
    }
    if (comm == comm_) return;
    // A missing or lost port and a set abort flag end the wait without a sleep: what it
    // returns then may rest on whether input waits, and the device is asked.
    const bool sleepsNext = beforeSleep && link_.FPortExist && link_.FAbort.load() != 1 &&
                            !comm->PortFoundLost();
    waiting_ = comm->InputWaits(sleepsNext);
    lost_ = comm->PortFoundLost();
    comm_ = comm;
  }

  Line& link_;
  TCommX* comm_ = nullptr;  // the component looked at; none: no look holds
  bool waiting_ = false;
  bool lost_ = false;
};

// The remote station cannot answer what has not reached it: a frame that lasts longer on the
// line than the silence allowed for its answer would otherwise be asked after while it is still
// going out, and the answer to that request would cross the frame's own. Output that stands
// still for a whole silence limit (flow control holds it, nobody reads the line) is not on its
// way, and the remote station's silence counts from then. Output that has left the driver only
// has its line time to run: the silence limit is longer by that (LineMs), and the wait for the
// answer sleeps once.
ResultCode Line::AwaitOwnOutput(int32_t Seconds, InputLook& Look, uint32_t& LineMs) {
  LineMs = 0;
  const int64_t stallMs = static_cast<int64_t>(Seconds) * kMsPerSecond;
  int64_t queued = -1;
  uint32_t movedAt = 0;
  for (;;) {
    if (Look.PortGone()) return kPortError;
    if (FAbort.load() == 1) return kAborted;
    if (Look.Waiting()) return kOk;
    const int64_t nowQueued = FComm->TransQueued();
    const uint32_t left = FComm->TransTimeLeft(nowQueued);
    if (left == 0) return kOk;
    if (nowQueued == 0) {
      LineMs = left;
      return kOk;
    }
    if (nowQueued != queued) {
      queued = nowQueued;
      movedAt = platform::TickCount();
    }
    uint32_t sleep = left;
    if (static_cast<uint32_t>(platform::TickCount() - movedAt) > stallMs) return kOk;
    sleep = std::min(sleep, SleepBefore(movedAt, stallMs));
    // Arriving characters and an abort end the sleep early, as in the silence wait.
    platform::WaitForMessages(sleep);
    platform::ProcessMessages();
    Look.Forget();
  }
}

ResultCode Line::WaitForInput(int32_t Seconds, SilenceClock Clock) {
  InputLook look(*this);
  if (look.Waiting()) return kOk;
  uint32_t lineMs = 0;
  if (Seconds > 0) {
    const ResultCode sent = AwaitOwnOutput(Seconds, look, lineMs);
    if (sent != kOk || look.Waiting()) return sent;
  }
  // The reply timer fires only on the thread that drives the link. A link torn down from another
  // thread (at unload, say) would wait for it forever, so there the clock is read instead.
  if (Clock == SilenceClock::ReplyTimer && !OwnedByCallingThread())
    Clock = SilenceClock::TickCount;
  TmRxOver.SetEnabled(false);
  const int64_t limitMs = static_cast<int64_t>(Seconds) * kMsPerSecond + lineMs;
  if (Seconds > 0) {
    TmRxOver.SetInterval(MsToInterval(limitMs));
    if (!TmRxOver.SetEnabled(true)) return kPortError;
  }
  const uint32_t start = platform::TickCount();
  auto ranOut = [&] {
    if (Clock == SilenceClock::TickCount)
      return static_cast<uint32_t>(platform::TickCount() - start) > limitMs;
    return !TmRxOver.Enabled();
  };
  while (!look.Waiting()) {
    if (look.PortGone()) return kPortError;
    // A flag set before this wait began woke an earlier one: it is not waited on again.
    if (FAbort.load() == 1) return kAborted;
    // Arriving characters end the sleep through the receive worker's notification, an abort
    // set from another thread through its wake, a vanished device through the worker's.
    const bool limited = Seconds > 0 && Clock == SilenceClock::TickCount;
    platform::WaitForMessages(limited ? SleepBefore(start, limitMs) : platform::kInfiniteWait);
    platform::ProcessMessages();
    look.Forget();
    if (FAbort.load() == 1) return kAborted;
    // Bytes that arrived while this thread could not look (a host's handler that ran long, a
    // stopped process) end the silence however late it is: reporting a time-out would make
    // the reader start afresh on the middle of a frame and take its data for control bytes.
    if (Seconds > 0 && ranOut() && !look.WaitingNow()) return kTimeout;
  }
  return kOk;
}

}  // namespace qencom
