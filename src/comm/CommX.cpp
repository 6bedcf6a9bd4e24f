#include "comm/CommX.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "comm/Notifications.h"
#include "comm/ReceiveThread.h"
#include "comm/TransThread.h"
#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/Threads.h"

namespace qencom {

namespace {

using namespace comm;
namespace pf = platform;

// Failure messages of the component.
constexpr const char* kMsgAlreadyOpen = "ポートは、すでにオープンされています";
constexpr const char* kMsgCannotOpen = "ポートをオープンできませんでした";
constexpr const char* kMsgTransThread = "送信用スレッドを生成できませんでした";
constexpr const char* kMsgReceiveThread = "受信用スレッドを生成できませんでした";
constexpr const char* kMsgBitRate = "通信速度の設定でエラーが発生しました";
constexpr const char* kMsgCharSize = "通信ビット数の設定でエラーが発生しました";
constexpr const char* kMsgParity = "通信パリティチェックの設定でエラーが発生しました";
constexpr const char* kMsgStopBits = "通信ストップビット数の設定でエラーが発生しました";
constexpr const char* kMsgFlowCtrl = "通信フロー制御の設定で失敗しました";
constexpr const char* kMsgTimeouts = "通信タイムアウト時間の設定で失敗しました";
constexpr const char* kMsgXonChar = "Ｘｏｎ文字の設定でエラーが発生しました";
constexpr const char* kMsgXoffChar = "Ｘｏｆｆ文字の設定でエラーが発生しました";
constexpr const char* kMsgBuffers = "通信用ポートのバッファを準備できませんでした";

// The last open failure of each port number. Torn down at unload, after the links (which only
// close ports then).
struct OpenOutcomes {
  std::mutex mutex;
  std::map<int32_t, pf::OpenFailure> failures;
};

OpenOutcomes& Outcomes() {
  static OpenOutcomes outcomes;
  return outcomes;
}

void RecordOpenOutcome(int32_t PortNo, const pf::OpenFailure& failure) {
  OpenOutcomes& outcomes = Outcomes();
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  if (failure.systemError == 0 && failure.text.empty())
    outcomes.failures.erase(PortNo);
  else
    outcomes.failures[PortNo] = failure;
}

constexpr uint32_t kWatchedEvents = pf::kEvRxChar | pf::kEvBreak | pf::kEvErr;
constexpr uint32_t kPurgeOutput = pf::kPurgeTxAbort | pf::kPurgeTxClear;
constexpr uint32_t kPurgeInput = pf::kPurgeRxAbort | pf::kPurgeRxClear;

constexpr int32_t kMaxPendingRequests = 32;
// More than any frame: what TakeCutBytes reports is only ever used up to a frame's length.
constexpr int32_t kMaxCutBytes = 1 << 16;
constexpr int32_t kReadAheadSize = 4096;  // a whole frame of the largest block in one or two reads
constexpr uint32_t kWaitTurnMs = 1;
constexpr uint32_t kWorkerStartMs = 100;
constexpr uint32_t kCloseSettleMs = 200;
constexpr int32_t kBitsPerCharacter = 10;
// A refill counts as paced when its bytes' line time is within this factor of the time since
// the refill before it, either way.
constexpr int64_t kPaceTolerance = 2;
// The longest the owner's wait leaves the device out for bytes still due: short beside every
// silence limit of the link (a second or more), so that none of them can run out unseen, and
// few enough bytes that the input queue holds them.
constexpr int64_t kMaxExpectMs = 100;
constexpr int64_t kMaxExpectBytes = 1024;
constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kUsPerMs = 1000;
constexpr int32_t kFlowThresholdDivisor = 4;
constexpr uint8_t kLineOn = 1;

// The flag words of the flow-control modes: binary mode and the parity check always; DTR on
// unless it handshakes (DTR/DSR); RTS on unless it handshakes (RTS/CTS) or cfcHalfHigh keeps it
// off at rest for the transmit worker to raise around each pass of writes.
constexpr uint32_t kFlagsAlways = pf::kFlagBinary | pf::kFlagParity;
constexpr uint32_t kFlagsRtsCts = kFlagsAlways | pf::DtrControlFlags(pf::kLineControlEnable) |
                                  pf::kFlagOutxCtsFlow |
                                  pf::RtsControlFlags(pf::kLineControlHandshake);
constexpr uint32_t kFlagsDtrDsr = kFlagsAlways | pf::DtrControlFlags(pf::kLineControlHandshake) |
                                  pf::kFlagOutxDsrFlow |
                                  pf::RtsControlFlags(pf::kLineControlEnable);
constexpr uint32_t kFlagsXonXoff = kFlagsAlways | pf::DtrControlFlags(pf::kLineControlEnable) |
                                   pf::kFlagOutX | pf::kFlagInX |
                                   pf::RtsControlFlags(pf::kLineControlEnable);
constexpr uint32_t kFlagsHalfHigh = kFlagsAlways | pf::DtrControlFlags(pf::kLineControlEnable) |
                                    pf::RtsControlFlags(pf::kLineControlDisable);
constexpr uint32_t kFlagsPlain = kFlagsAlways | pf::DtrControlFlags(pf::kLineControlEnable) |
                                 pf::RtsControlFlags(pf::kLineControlEnable);

// What the port's line settings carry for one choice of a property.
template <class Choice, class Code>
struct CodeFor {
  Choice choice;
  Code code;
};

template <class Choice, class Code, size_t N>
std::optional<Code> CodeOf(const CodeFor<Choice, Code> (&codes)[N], Choice choice) {
  for (const CodeFor<Choice, Code>& entry : codes)
    if (entry.choice == choice) return entry.code;
  return std::nullopt;
}

// cfcHalfLow, cfcNone and any other value have the plain flag word.
constexpr CodeFor<TCommFlowCtrls, uint32_t> kFlagWords[] = {{cfcRtsCts, kFlagsRtsCts},
                                                            {cfcDtrDsr, kFlagsDtrDsr},
                                                            {cfcXonXoff, kFlagsXonXoff},
                                                            {cfcHalfHigh, kFlagsHalfHigh}};
// A parity or stop-bit choice outside these leaves the port's settings as they are.
constexpr CodeFor<TCommParityBits, uint8_t> kParityCodes[] = {
    {cpbNone, pf::kNoParity}, {cpbOdd, pf::kOddParity}, {cpbEven, pf::kEvenParity}};
constexpr CodeFor<TCommStopBits, uint8_t> kStopBitsCodes[] = {
    {csb1, pf::kOneStopBit}, {csb1p5, pf::kOne5StopBits}, {csb2, pf::kTwoStopBits}};

uint32_t FlagWordOf(TCommFlowCtrls mode) {
  return CodeOf(kFlagWords, mode).value_or(kFlagsPlain);
}

// One ten-bit character plus one millisecond; none for a rate below ten bits per second.
std::optional<int32_t> CharTimeOf(int32_t bitRate) {
  const int32_t charsPerSecond = bitRate / kBitsPerCharacter;
  if (charsPerSecond == 0) return std::nullopt;
  return 1000 / charsPerSecond + 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, opening and closing

TCustomCommX::TCustomCommX()
    : FTransState(std::make_shared<TCommTransState>()),
      FReadAhead(std::make_unique<uint8_t[]>(kReadAheadSize)) {
  FWindow = pf::CreateNotifyWindow(
      [this](const pf::WindowMessage& message) { return WindowProc(message); });
  FDcb.flags = FlagWordOf(FFlowCtrl);
}

TCustomCommX::~TCustomCommX() {
  Close();
  pf::DestroyNotifyWindow(FWindow);
}

bool TCustomCommX::IsOpen() const {
  return FPort != nullptr;
}

CommResult TCustomCommX::Open() {
  if (IsOpen()) return CommResult::Failed(kMsgAlreadyOpen);
  pf::OpenFailure failure;
  pf::SerialPortRef port = pf::OpenSerialPort(FPortNo, &failure, FAbortFlag);
  RecordOpenOutcome(FPortNo, port ? pf::OpenFailure{} : failure);
  if (!port) return CommResult::Failed(kMsgCannotOpen);
  FPort = port;
  FHandle = port->NativeHandle();
  const CommResult result = Configure();
  if (!result.Ok()) {
    // The port's own reason for refusing a setting says more than the component's text.
    if (const std::string remark = FPort->Remark(); !remark.empty())
      RecordOpenOutcome(FPortNo, pf::OpenFailure{0, remark});
    Close();
  }
  return result;
}

CommResult TCustomCommX::Configure() {
  FTransState->Reset();
  FLineFree = {};
  if (CommResult result = ApplyBufferSizes(); !result.Ok()) return result;
  FPort->Purge(kPurgeOutput);
  FPort->Purge(kPurgeInput);
  SetDtr(kLineOn);
  SetRts(kLineOn);
  FPort->GetState(FDcb);
  // Each property as the component holds it, in this order; the first that the port refuses
  // ends the open, and those after it are not tried.
  using Step = CommResult (*)(TCustomCommX&);
  const Step properties[] = {
      [](TCustomCommX& comm) { return comm.SetBitRate(comm.FBitRate); },
      [](TCustomCommX& comm) { return comm.SetCharSize(comm.FCharSize); },
      [](TCustomCommX& comm) { return comm.SetParityBit(comm.FParityBit); },
      [](TCustomCommX& comm) { return comm.SetStopBit(comm.FStopBit); },
      [](TCustomCommX& comm) { return comm.SetFlowCtrl(comm.FFlowCtrl); },
      [](TCustomCommX& comm) { return comm.ApplyTimeouts(); },
      [](TCustomCommX& comm) { return comm.SetXonChar(comm.FXonChar); },
      [](TCustomCommX& comm) { return comm.SetXoffChar(comm.FXoffChar); },
  };
  for (Step property : properties)
    if (CommResult result = property(*this); !result.Ok()) return result;
  FPort->SetEventMask(kWatchedEvents);
  // Where the owner's thread can watch the device itself, input wakes it directly and the
  // receive worker is not woken for characters that the owner reads anyway.
  FPort->HandWatchToOwner(FWindow, WM_COMM_ARRIVAL);
  if (CommResult result = StartWorkers(); !result.Ok()) return result;
  if (JetEye) ApplyJetEye();
  return {};
}

CommResult TCustomCommX::StartWorkers() {
  FTransThread.reset();
  FReceiveThread.reset();
  std::optional<int32_t> charTime = CharTimeOf(FBitRate);
  if (!charTime) return CommResult::Failed(kMsgTransThread);
  FTransThread = std::make_shared<TCommTransThread>(FTransState, FPort, FWindow);
  FTransThread->FCharTime.store(*charTime);
  if (!FTransThread->Start()) return CommResult::Failed(kMsgTransThread);
  FReceiveThread = std::make_shared<TCommReceiveThread>(FPort, FWindow);
  if (!FReceiveThread->Start()) return CommResult::Failed(kMsgReceiveThread);
  pf::SleepMs(kWorkerStartMs);
  return {};
}

void TCustomCommX::Close() {
  if (!IsOpen()) return;
  PurgeTrans();
  PurgeReceive();
  if (FTransThread) {
    FTransThread->Terminate();
    FTransThread->Post(WM_TRANS_WAKE, 0, nullptr);
  }
  if (FReceiveThread) {
    FReceiveThread->Terminate();
    FPort->SetEventMask(0);
    FReceiveThread->Wake();
  }
  FTransThread.reset();
  FReceiveThread.reset();
  FPort->Close();
  FPort.reset();
  FHandle = kInvalidHandle;
  pf::SleepMs(kCloseSettleMs);
}

// ---------------------------------------------------------------------------------------------
// Transmit path

bool TCustomCommX::TransData(const void* Data, int32_t Count) {
  if (Count == 0) return true;
  const uint8_t* next = static_cast<const uint8_t*>(Data);
  int32_t left = Count;
  while (left > 0) {
    if (!IsOpen() || !FTransThread) return false;
    if (FTransState->Count() >= kMaxPendingRequests) {
      pf::ProcessMessages();
      pf::SleepMs(kWaitTurnMs);
      continue;
    }
    // A queue size below one byte would never make progress: such chunks carry one byte.
    const int32_t chunk = std::max(1, std::min(left, FBufLenTrans));
    // A chunk that cannot be queued ends the call with false: the bytes after it would reach
    // the line with a gap before them. What this call queued before stays queued.
    auto* copy = static_cast<uint8_t*>(pf::AllocateBlock(static_cast<size_t>(chunk)));
    if (!copy) return false;
    std::memcpy(copy, next, static_cast<size_t>(chunk));
    FTransState->Add(chunk);
    const auto now = std::chrono::steady_clock::now();
    FLineFree = std::max(FLineFree, now) + std::chrono::microseconds(LineTimeUs(chunk));
    const bool handed = MayWriteDirectly() ? WriteDirectly(copy, chunk)
                                           : FTransThread->Post(WM_TRANS_REQUEST, chunk, copy);
    if (!handed) {
      pf::FreeBlock(copy);
      FTransState->Finish(chunk);
      return false;
    }
    next += chunk;
    left -= chunk;
  }
  return true;
}

bool TCustomCommX::MayWriteDirectly() const {
  // Turning the line around a write is the worker's; a purge under way, or a request the worker
  // holds, would see this write overtake it.
  if (FFlowCtrl == cfcHalfHigh || FFlowCtrl == cfcHalfLow || FPurging) return false;
  return FTransState->Count() == 1;  // the chunk at hand alone
}

bool TCustomCommX::WriteDirectly(uint8_t* Copy, int32_t Count) {
  uint32_t written = 0;
  pf::IoStatus status;
  {
    std::lock_guard<pf::CriticalSection> lock(FTransState->FWriteLock);
    status = FPort->StartWrite(Copy, static_cast<uint32_t>(Count), written);
  }
  if (status == pf::IoStatus::Pending) {
    if (FTransThread->Post(WM_TRANS_STARTED, Count, Copy)) return true;
    // No worker takes it any more: the write is waited for here, as the port reads the copy.
    FPort->WaitWrite(written);
  } else if (status == pf::IoStatus::Failed) {
    ReportErrorsTo(FPort, FWindow);
  }
  pf::FreeBlock(Copy);
  FTransState->Finish(Count);
  return true;
}

bool TCustomCommX::TransChar(uint8_t Value) {
  return TransData(&Value, 1);
}

void TCustomCommX::PurgeTrans() {
  if (!IsOpen()) return;
  if (!FTransThread) {
    FPort->Purge(kPurgeOutput);
    return;
  }
  FTransThread->FDiscard.store(1);
  FPurging = true;
  // A request counts until the line has taken its last byte, so what is counted now may be
  // cut short: the part of the current request that has left already is counted too.
  FCutBytes = std::min(FCutBytes + FTransState->Bytes(), kMaxCutBytes);
  // With nothing queued or being written the purge has nothing to wait for.
  for (;;) {
    {
      std::lock_guard<pf::CriticalSection> lock(FTransState->FWriteLock);
      FPort->Purge(kPurgeOutput);
    }
    if (FTransState->Bytes() == 0) break;
    pf::SleepMs(kWaitTurnMs);
    pf::DispatchWindowMessages(FWindow);
  }
  FPurging = false;
  FTransThread->FDiscard.store(0);
}

int32_t TCustomCommX::TakeCutBytes() {
  return std::exchange(FCutBytes, 0);
}

int32_t TCustomCommX::TransLength() {
  return IsOpen() ? FTransState->Bytes() : 0;
}

int64_t TCustomCommX::TransQueued() {
  return IsOpen() ? int64_t{FTransState->Bytes()} + FPort->OutputQueued() : 0;
}

void TCustomCommX::OutputAnswered() {
  FLineFree = std::min(FLineFree, std::chrono::steady_clock::now());
}

uint32_t TCustomCommX::TransTimeLeft() {
  if (!IsOpen()) return 0;
  using namespace std::chrono;
  const int64_t queued = TransQueued();
  const int64_t lineUs = duration_cast<microseconds>(FLineFree - steady_clock::now()).count();
  const int64_t leftUs = std::max(lineUs, LineTimeUs(queued));
  if (queued == 0 && leftUs <= 0) return 0;
  // Rounded up, so that a wait for it never ends with a byte still to go.
  const int64_t leftMs = std::max<int64_t>((leftUs + kUsPerMs - 1) / kUsPerMs, 1);
  return static_cast<uint32_t>(std::min<int64_t>(leftMs, UINT32_MAX));
}

// ---------------------------------------------------------------------------------------------
// Receive path

int32_t TCustomCommX::ReceiveData(void* Buffer, int32_t Count) {
  if (!IsOpen() || !FReceiveThread || Buffer == nullptr) return -1;
  if (Count <= 0) return 0;
  // The port holds one read at a time; a handler that reads while a read waits gets -1.
  if (FReading) return -1;
  auto* bytes = static_cast<uint8_t*>(Buffer);
  const int32_t early = TakeReadAhead(bytes, Count);
  if (early == 0) return ReadPort(bytes, Count);
  // Bytes were waiting, so the read returns at once: with what the port holds besides, if any.
  if (early == Count) return early;
  uint32_t errors = 0, waiting = 0;
  FPort->ClearError(errors, waiting);
  if (waiting == 0) return early;
  const int32_t more = ReadPort(bytes + early, Count - early);
  return more > 0 ? early + more : early;
}

int32_t TCustomCommX::ReadPort(void* Buffer, int32_t Count) {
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
    if (FPort != port || !FReceiveThread) return -1;
    if (FAbortFlag && FAbortFlag->load() == 1) {
      // The read is cancelled; what it took from the line before is the caller's.
      port->Purge(pf::kPurgeRxAbort);
      port->ReadResult(done);
      return static_cast<int32_t>(done);
    }
    // The read's own end wakes the sleep, its count in or its time limit passed, whatever the
    // line events said of the characters it took; an abort wakes it too.
    const uint32_t elapsed = pf::TickCount() - start;
    const uint32_t limit = static_cast<uint32_t>(std::max(FTimeOutReceive, 0));
    port->WaitForReadOrMessages(elapsed < limit ? limit - elapsed : kWaitTurnMs);
  }
  if (status == pf::IoStatus::Done) return static_cast<int32_t>(done);
  ReportLineErrors(port);
  return -1;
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
  const int64_t us =
      int64_t{Count} * kBitsPerCharacter * kUsPerSecond / std::max<int64_t>(FBitRate, 1);
  return static_cast<uint32_t>(
      std::min<int64_t>(us / kUsPerMs, std::numeric_limits<uint32_t>::max()));
}

int32_t TCustomCommX::ReceiveByte(uint8_t& Byte) {
  if (ReadAheadLength() == 0) {
    const int32_t got = ReceiveData(FReadAhead.get(), kReadAheadSize);
    if (got < 1) return got;
    NoteRefill(got);
    FReadAheadNext = 0;
    FReadAheadEnd = std::min(got, kReadAheadSize);
  }
  Byte = FReadAhead[FReadAheadNext++];
  if (FReadAheadNext == FReadAheadEnd) DropReadAhead();
  return 1;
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
      if (FPort) {
        uint32_t errors = 0;
        const uint32_t events = FPort->TakeLineEvents(errors);
        ReportLineEvent(FWindow, errors, events);
      }
      return 0;
    default:
      return 0;
  }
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

// ---------------------------------------------------------------------------------------------
// Line control and status

void TCustomCommX::SendEscape(uint32_t Function) {
  if (IsOpen()) FPort->EscapeFunction(Function);
}

void TCustomCommX::SetRts(uint8_t Value) {
  SendEscape(Value == kLineOn ? pf::kSetRts : pf::kClrRts);
}

void TCustomCommX::SetDtr(uint8_t Value) {
  SendEscape(Value == kLineOn ? pf::kSetDtr : pf::kClrDtr);
}

bool TCustomCommX::IsCts() {
  return TestModemStatus(pf::kCtsOn);
}
bool TCustomCommX::IsDsr() {
  return TestModemStatus(pf::kDsrOn);
}
bool TCustomCommX::IsRlsd() {
  return TestModemStatus(pf::kRlsdOn);
}

bool TCustomCommX::TestModemStatus(uint32_t Mask) {
  if (!IsOpen()) return false;
  uint32_t status = 0;
  FPort->GetModemStatus(status);
  return (status & Mask) != 0;
}

bool TCustomCommX::PortLost() {
  return IsOpen() && FPort->DeviceLost();
}

// The bit rate signalled to an attached device on DTR and RTS.
void TCustomCommX::ApplyJetEye() {
  switch (FBitRate) {
    case 9600:
      SendEscape(pf::kClrDtr);
      SendEscape(pf::kSetRts);
      break;
    case 19200:
      SendEscape(pf::kClrRts);
      SendEscape(pf::kSetDtr);
      break;
    default:
      SendEscape(pf::kSetRts);
      SendEscape(pf::kSetDtr);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Properties and line settings

CommResult TCustomCommX::SendDcb(const char* Failure) {
  return FPort->SetState(FDcb) ? CommResult{} : CommResult::Failed(Failure);
}

template <class Field>
CommResult TCustomCommX::ApplyLineSetting(Field& Setting,
                                          std::type_identity_t<std::optional<Field>> Value,
                                          const char* Failure) {
  if (!IsOpen() || !Value) return {};
  Setting = *Value;
  return SendDcb(Failure);
}

CommResult TCustomCommX::ApplyTimeouts() {
  if (!IsOpen()) return {};
  pf::Timeouts limits;
  limits.readInterval = pf::kNoIntervalLimit;
  limits.readTotalMultiplier = 0;
  limits.readTotalConstant = static_cast<uint32_t>(FTimeOutReceive);
  limits.writeTotalMultiplier = 0;
  limits.writeTotalConstant = static_cast<uint32_t>(FTimeOutTrans);
  return FPort->SetTimeouts(limits) ? CommResult{} : CommResult::Failed(kMsgTimeouts);
}

CommResult TCustomCommX::ApplyBufferSizes() {
  if (!IsOpen()) return {};
  const bool set = FPort->SetupQueues(static_cast<uint32_t>(FBufLenReceive),
                                      static_cast<uint32_t>(FBufLenTrans));
  return set ? CommResult{} : CommResult::Failed(kMsgBuffers);
}

uint32_t TCustomCommX::Handle() const {
  return FHandle;
}

int32_t TCustomCommX::PortNo() const {
  return FPortNo;
}
CommResult TCustomCommX::SetPortNo(int32_t Value) {
  if (!IsOpen()) {
    FPortNo = Value;
    return {};
  }
  Close();
  FPortNo = Value;
  return Open();
}

int32_t TCustomCommX::BitRate() const {
  return FBitRate;
}
CommResult TCustomCommX::SetBitRate(int32_t Value) {
  FBitRate = Value;
  if (!IsOpen()) return {};
  FDcb.baudRate = static_cast<uint32_t>(Value);
  if (CommResult result = SendDcb(kMsgBitRate); !result.Ok()) return result;
  if (FTransThread) {
    // A rate with no character time is refused rather than left to divide by zero.
    std::optional<int32_t> charTime = CharTimeOf(Value);
    if (!charTime) return CommResult::Failed(kMsgBitRate);
    FTransThread->FCharTime.store(*charTime);
  }
  return {};
}

int32_t TCustomCommX::CharSize() const {
  return FCharSize;
}
CommResult TCustomCommX::SetCharSize(int32_t Value) {
  FCharSize = Value;
  return ApplyLineSetting(FDcb.byteSize, static_cast<uint8_t>(Value & 0xFF), kMsgCharSize);
}

TCommParityBits TCustomCommX::ParityBit() const {
  return FParityBit;
}
CommResult TCustomCommX::SetParityBit(TCommParityBits Value) {
  FParityBit = Value;
  return ApplyLineSetting(FDcb.parity, CodeOf(kParityCodes, Value), kMsgParity);
}

TCommStopBits TCustomCommX::StopBit() const {
  return FStopBit;
}
CommResult TCustomCommX::SetStopBit(TCommStopBits Value) {
  FStopBit = Value;
  return ApplyLineSetting(FDcb.stopBits, CodeOf(kStopBitsCodes, Value), kMsgStopBits);
}

TCommFlowCtrls TCustomCommX::FlowCtrl() const {
  return FFlowCtrl;
}
CommResult TCustomCommX::SetFlowCtrl(TCommFlowCtrls Value) {
  FFlowCtrl = Value;
  FTransState->FFlowCtrl.store(Value);
  if (!IsOpen()) return {};
  FDcb.flags = FlagWordOf(Value);
  const auto threshold = static_cast<uint16_t>(FBufLenReceive / kFlowThresholdDivisor);
  FDcb.xonLim = threshold;
  FDcb.xoffLim = threshold;
  return SendDcb(kMsgFlowCtrl);
}

int32_t TCustomCommX::TimeOutTrans() const {
  return FTimeOutTrans;
}
CommResult TCustomCommX::SetTimeOutTrans(int32_t Value) {
  FTimeOutTrans = Value;
  return ApplyTimeouts();
}

int32_t TCustomCommX::TimeOutReceive() const {
  return FTimeOutReceive;
}
CommResult TCustomCommX::SetTimeOutReceive(int32_t Value) {
  FTimeOutReceive = Value;
  return ApplyTimeouts();
}

uint8_t TCustomCommX::XonChar() const {
  return FXonChar;
}
CommResult TCustomCommX::SetXonChar(uint8_t Value) {
  FXonChar = Value;
  return ApplyLineSetting(FDcb.xonChar, Value, kMsgXonChar);
}

uint8_t TCustomCommX::XoffChar() const {
  return FXoffChar;
}
CommResult TCustomCommX::SetXoffChar(uint8_t Value) {
  FXoffChar = Value;
  return ApplyLineSetting(FDcb.xoffChar, Value, kMsgXoffChar);
}

int32_t TCustomCommX::BufLenTrans() const {
  return FBufLenTrans;
}
CommResult TCustomCommX::SetBufLenTrans(int32_t Value) {
  FBufLenTrans = Value;
  return ApplyBufferSizes();
}

int32_t TCustomCommX::BufLenReceive() const {
  return FBufLenReceive;
}
CommResult TCustomCommX::SetBufLenReceive(int32_t Value) {
  FBufLenReceive = Value;
  if (!IsOpen()) return {};
  if (CommResult result = ApplyBufferSizes(); !result.Ok()) return result;
  return SetFlowCtrl(FFlowCtrl);
}

pf::OpenFailure LastOpenFailure(int32_t PortNo) {
  OpenOutcomes& outcomes = Outcomes();
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  auto found = outcomes.failures.find(PortNo);
  return found == outcomes.failures.end() ? pf::OpenFailure{} : found->second;
}

}  // namespace qencom
