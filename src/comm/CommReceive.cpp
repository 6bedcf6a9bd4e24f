// The port component's receive path: its reads, the read-ahead that the link's readers take
// bytes from, the pacing of the owner's wait for the rest of a frame, the purge of the input
// and the line events that reach the component's handlers.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "comm/CommShared.h"
#include "comm/CommX.h"
#include "comm/Notifications.h"
#include "platform/Clock.h"

namespace qencom {
namespace {

using namespace comm;
namespace pf = platform;

// A refill counts as paced when its bytes' line time is within this factor of the time since
// the refill before it, either way.
constexpr int64_t kPaceTolerance = 2;
// The longest the owner's wait leaves the device out for bytes still due: short beside every
// silence limit of the link (a second or more), so that none of them can run out unseen, and
// few enough bytes that the input queue holds them.
constexpr int64_t kMaxExpectMs = 100;
constexpr int64_t kMaxExpectBytes = 1024;

}  // namespace


CommResult TCustomCommX::ReceiveData(void* Buffer, int32_t Count) {
  if (!IsOpen() || !FReceiveThread) return CommResult::Failed(kMsgNotOpen);
  if (Buffer == nullptr) return CommResult::Failed(kMsgReceiveFailed);
  if (Count <= 0) return CommResult::Done(0);
  // The port holds one read at a time; a handler that reads while a read waits fails.
  if (FReading) return CommResult::Failed(kMsgReceiveBusy);
  auto* bytes = static_cast<uint8_t*>(Buffer);
  const int32_t early = TakeReadAhead(bytes, Count);
  if (early == 0) return ReadPort(bytes, Count);
  // Bytes were waiting, so the read returns at once: with what the port holds besides, if any.
  if (early == Count) return CommResult::Done(early);
  uint32_t errors = 0, waiting = 0;
  FPort->ClearError(errors, waiting);
  if (waiting == 0) return CommResult::Done(early);
  const CommResult more = ReadPort(bytes + early, Count - early);
  return CommResult::Done(early + more.Bytes());
}

CommResult TCustomCommX::ReadPort(void* Buffer, int32_t Count) {
  FReading = true;
  struct ReadingMark {
    bool& flag;
    ~ReadingMark() { flag = false; }
  } mark{FReading};

  const pf::SerialPortRef port = FPort;
  const uint32_t start = pf::TickCount();
  uint32_t done = 0;
  pf::IoStatus status = port->StartRead(Buffer, static_cast<uint32_t>(Count), done);
  while (status == pf::IoStatus::Pending) {
    status = port->ReadResult(done);
    if (status != pf::IoStatus::Pending) break;
    pf::ProcessMessages();
    if (FPort != port || !FReceiveThread) return CommResult::Failed(kMsgNotOpen);
    if (FAbortFlag && FAbortFlag->load() == 1) {
      // The read is cancelled; what it took from the line before is the caller's.
      port->Purge(pf::kPurgeRxAbort);
      port->ReadResult(done);
      return CommResult::Done(static_cast<int32_t>(done));
    }
    // The read's own end wakes the sleep, its count in or its time limit passed, whatever the
    // line events said of the characters it took; an abort wakes it too.
    const uint32_t elapsed = pf::TickCount() - start;
    const uint32_t limit = static_cast<uint32_t>(std::max(FTimeOutReceive, 0));
    port->WaitForReadOrMessages(elapsed < limit ? limit - elapsed : kWaitTurnMs);
  }
  if (status == pf::IoStatus::Done) return CommResult::Done(static_cast<int32_t>(done));
  ReportLineErrors(port);
  return CommResult::Failed(kMsgReceiveFailed);
}

int32_t TCustomCommX::TakeReadAhead(uint8_t* Buffer, int32_t Count) {
  const int32_t taken = std::min(Count, ReadAheadLength());
  if (taken <= 0) return 0;
  std::memcpy(Buffer, FReadAhead.get() + FReadAheadNext, static_cast<size_t>(taken));
  FReadAheadNext += taken;
  if (FReadAheadNext == FReadAheadEnd) DropReadAhead();
  return taken;
}

void TCustomCommX::DropReadAhead() {
  FReadAheadNext = 0;
  FReadAheadEnd = 0;
}

void TCustomCommX::NoteRefill(int32_t Count) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const int64_t sinceUs = duration_cast<microseconds>(now - FLastRefill).count();
  const int64_t lineUs = LineTimeUs(Count);
  FLinePaced = lineUs * kPaceTolerance >= sinceUs && lineUs <= sinceUs * kPaceTolerance;
  FLastRefill = now;
}

int64_t TCustomCommX::LineTimeUs(int64_t Count) const {
  return Count * kBitsPerCharacter * kUsPerSecond / std::max<int64_t>(FBitRate, 1);
}

void TCustomCommX::ExpectBytes(int32_t Count) {
  using namespace std::chrono;
  if (!IsOpen() || !FLinePaced || Count <= 0 || FBitRate <= 0) {
    FExpectedLeft = 0;
    return;
  }
  const auto now = steady_clock::now();
  const auto lineDue = now + microseconds(LineTimeUs(Count));
  // The bytes still needed follow on the line those already taken, which may have waited for
  // the reader (the end of its last wait, a driver's batch): they are due by the time counted
  // when this run of them was first expected, never later than their line time from now.
  FExpectedDue = (FExpectedLeft == 0 || Count > FExpectedLeft) ? lineDue
                                                               : std::min(FExpectedDue, lineDue);
  FExpectedLeft = Count;
  const int64_t dueUs = duration_cast<microseconds>(FExpectedDue - now).count();
  // Whole milliseconds, rounded down: the wait ends before the last of them is due, and the
  // arrival of the rest wakes it as usual.
  const int64_t ms = std::min(dueUs, LineTimeUs(kMaxExpectBytes)) / kUsPerMs;
  if (ms > 0) FPort->DeferArrivals(static_cast<uint32_t>(std::min(ms, kMaxExpectMs)));
}

uint32_t TCustomCommX::LineTimeMs(int32_t Count) const {
  if (Count <= 0) return 0;
  return static_cast<uint32_t>(
      std::min<int64_t>(LineTimeUs(Count) / kUsPerMs, std::numeric_limits<uint32_t>::max()));
}

CommResult TCustomCommX::ReceiveByte(uint8_t& Byte) {
  if (ReadAheadLength() == 0) {
    const CommResult got = ReceiveData(FReadAhead.get(), kReadAheadSize);
    if (!got.Ok() || got.Bytes() < 1) return got;
    NoteRefill(got.Bytes());
    FReadAheadNext = 0;
    FReadAheadEnd = std::min(got.Bytes(), kReadAheadSize);
  }
  Byte = FReadAhead[FReadAheadNext++];
  if (FReadAheadNext == FReadAheadEnd) DropReadAhead();
  return CommResult::Done(1);
}

void TCustomCommX::ReportLineErrors(const pf::SerialPortRef& Port) {
  ReportErrorsTo(Port, FWindow);
}

int32_t TCustomCommX::ReceiveLength() {
  if (!IsOpen()) return 0;
  uint32_t errors = 0, waiting = 0;
  FPort->ClearError(errors, waiting);
  const int64_t all = int64_t{ReadAheadLength()} + waiting;
  return static_cast<int32_t>(std::min<int64_t>(all, INT32_MAX));
}

bool TCustomCommX::InputWaits(bool BeforeSleep) {
  return IsOpen() && (ReadAheadLength() > 0 || FPort->InputWaits(BeforeSleep));
}

void TCustomCommX::PurgeReceive() {
  DropReadAhead();
  FLinePaced = false;
  FExpectedLeft = 0;
  // Whatever was expected is void: the next arrival wakes the owner again.
  if (IsOpen()) FPort->DeferArrivals(0);
  if (IsOpen()) FPort->Purge(kPurgeInput);
}

intptr_t TCustomCommX::WindowProc(const pf::WindowMessage& Message) {
  switch (Message.msg) {
    case WM_COMM_RECEIVE:
      DoReceive();
      return 0;
    case WM_COMM_BREAK:
      DoBreak();
      return 0;
    case WM_COMM_ERROR:
      DoError(static_cast<int32_t>(Message.lParam));
      return 0;
    case WM_COMM_ARRIVAL:
      TakeOwnArrival();
      return 0;
    default:
      return 0;
  }
}

// The owner's own watch woke it for an arrival: the line events go to the handlers at once, in
// the order of the worker's notifications, with no message to the component's own window.
void TCustomCommX::TakeOwnArrival() {
  if (!FPort) return;
  uint32_t errors = 0;
  const uint32_t events = FPort->TakeLineEvents(errors);
  if (const uint32_t reported = ReportedErrors(errors); reported != 0)
    DoError(static_cast<int32_t>(reported));
  if (events & pf::kEvBreak) DoBreak();
  if (events & pf::kEvRxChar) DoReceive();
}

void TCustomCommX::DoReceive() {
  if (!IsOpen() || !OnReceive) return;
  const int32_t size = ReceiveLength();
  if (size != 0) OnReceive(this, size);
}

void TCustomCommX::DoBreak() {
  if (IsOpen() && OnBreak) OnBreak(this);
}

void TCustomCommX::DoError(int32_t ErrorState) {
  if (IsOpen() && OnError) OnError(this, ErrorState);
}

}  // namespace qencom
