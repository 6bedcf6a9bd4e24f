/*
 * Opens, configures and closes one serial port, and keeps its line settings in step with the
 * component's properties. Open takes the port from the platform layer, then Configure pushes each
 * stored property through the same setters that callers use and starts the transmit and receive
 * workers last. A setter stores its value first and touches the port only while one is open, so
 * values set on a closed component take effect at the next Open. FDcb is the shared copy of the
 * line settings: setters change a field of it and send the whole block. Close runs the sequence
 * backwards and also cleans up after an open that failed halfway. Failure reasons are kept per
 * port number, outside the component, for LastOpenFailure.
 */
#include "comm/CommX.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "comm/CommShared.h"
#include "comm/Notifications.h"
#include "comm/ReceiveThread.h"
#include "comm/TransThread.h"
#include "platform/Clock.h"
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
  // Guards failures, which is shared by every component in the process.
  std::mutex mutex;
  std::map<int32_t, pf::OpenFailure> failures;
};

// The function-local static is built on first use, and the language makes that first call
// thread-safe.
OpenOutcomes& Outcomes() {
  static OpenOutcomes outcomes;
  return outcomes;
}

// A blank failure stands for success and erases the entry, so the map holds just the ports with a
// recorded reason. Erasing a port that has no entry does nothing.
void RecordOpenOutcome(int32_t PortNo, const pf::OpenFailure& failure) {
  OpenOutcomes& outcomes = Outcomes();
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  if (failure.systemError == 0 && failure.text.empty())
    outcomes.failures.erase(PortNo);
  else
    outcomes.failures[PortNo] = failure;
}

constexpr uint32_t kWatchedEvents = pf::kEvRxChar | pf::kEvBreak | pf::kEvErr;
constexpr uint32_t kWorkerStartMs = 100;
constexpr uint32_t kCloseSettleMs = 200;
// Fraction of the receive buffer used for both flow-control thresholds; see SetFlowCtrl.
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

// The first matching entry wins. What a missing entry means is left to the caller: FlagWordOf
// falls back to the plain flags, while ApplyLineSetting sends nothing.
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
  // Integer division, so the extra millisecond below covers the part rounded away. At 9600 this
  // gives 960 characters per second, then 1000 / 960 + 1 = 2 ms; at 300 it gives 30, then 33 + 1 =
  // 34 ms; at 115200 the quotient is 0 and the result 1 ms.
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
  // The callback captures this, so the window must not outlive the component; the destructor
  // destroys it.
  FWindow = pf::CreateNotifyWindow(
      [this](const pf::WindowMessage& message) { return WindowProc(message); });
  FDcb.flags = FlagWordOf(FFlowCtrl);
}

TCustomCommX::~TCustomCommX() {
  // Both workers were given FWindow, so they are told to end before the window goes.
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
  // Success records a blank failure, which clears the reason left by an earlier attempt on this
  // port.
  RecordOpenOutcome(FPortNo, port ? pf::OpenFailure{} : failure);
  if (!port) return CommResult::Failed(kMsgCannotOpen);
  // FPort must be set before Configure runs: IsOpen tests it, and the setters would otherwise just
  // store their values and report success.
  FPort = port;
  FHandle = port->NativeHandle();
  const CommResult result = Configure();
  // The remark has to be read and recorded before Close, which releases FPort. Close also ends a
  // worker that had already started.
  if (!result.Ok()) {
    // The port's own reason for refusing a setting says more than the component's text.
    if (const std::string remark = FPort->Remark(); !remark.empty())
      RecordOpenOutcome(FPortNo, pf::OpenFailure{0, remark});
    Close();
  }
  return result;
}

CommResult TCustomCommX::Configure() {
  // The transmit state and the line-free time may still describe the previous connection; without
  // this, its bytes could count against the new one.
  FTransState->Reset();
  FLineFree = {};
  if (CommResult result = ApplyBufferSizes(); !result.Ok()) return result;
  FPort->Purge(kPurgeOutput);
  FPort->Purge(kPurgeInput);
  SetDtr(kLineOn);
  SetRts(kLineOn);
  // Starts from the port's own settings, so fields that the component has no property for go back
  // unchanged when FDcb is sent.
  FPort->GetState(FDcb);
  // Each property as the component holds it, in this order; the first that the port refuses
  // ends the open, and those after it are not tried.
  using Step = CommResult (*)(TCustomCommX&);
  // The lambdas capture nothing, which lets them convert to plain function pointers. Each one
  // passes the stored property back to its own setter, now with the port open.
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
  // Comes last because the steps above also drive DTR and RTS, and the levels set here have to
  // remain.
  if (JetEye) ApplyJetEye();
  return {};
}

CommResult TCustomCommX::StartWorkers() {
  FTransThread.reset();
  FReceiveThread.reset();
  // SetBitRate could not hand over a character time during Configure, as no worker existed yet, so
  // it is worked out here from the stored rate.
  std::optional<int32_t> charTime = CharTimeOf(FBitRate);
  if (!charTime) return CommResult::Failed(kMsgTransThread);
  FTransThread = std::make_shared<TCommTransThread>(FTransState, FPort, FWindow);
  // Stored before Start so that the worker finds its character time in place from its first
  // moment.
  FTransThread->FCharTime.store(*charTime);
  if (!FTransThread->Start()) return CommResult::Failed(kMsgTransThread);
  FReceiveThread = std::make_shared<TCommReceiveThread>(FPort, FWindow);
  // On failure here the transmit worker is already running; Open answers the failed result with
  // Close, which ends it.
  if (!FReceiveThread->Start()) return CommResult::Failed(kMsgReceiveThread);
  // A successful Open therefore blocks its caller for at least 100 ms.
  pf::SleepMs(kWorkerStartMs);
  return {};
}

// Does nothing on a closed port, so it may be called repeatedly. It also serves a half-finished
// open, which is why each worker is tested before use.
void TCustomCommX::Close() {
  if (!IsOpen()) return;
  // The purges come first, while the port is open and the transmit worker can still drop its
  // requests.
  PurgeTrans();
  PurgeReceive();
  if (FTransThread) {
    // Terminate comes before the wake-up message, so a worker roused from its wait finds the
    // request to end already made. The receive worker below follows the same order.
    FTransThread->Terminate();
    FTransThread->Post(WM_TRANS_WAKE, 0, nullptr);
  }
  if (FReceiveThread) {
    FReceiveThread->Terminate();
    FPort->SetEventMask(0);
    FReceiveThread->Wake();
  }
  // Drops this component's references. A worker still draining keeps what it shares through its
  // own reference to FTransState.
  FTransThread.reset();
  FReceiveThread.reset();
  FPort->Close();
  FPort.reset();
  FHandle = kInvalidHandle;
  // Close on an open port takes at least 200 ms, so changing the port number of an open component
  // costs 300 ms or more when the reopening succeeds.
  pf::SleepMs(kCloseSettleMs);
}

// ---------------------------------------------------------------------------------------------
// Line control and status

void TCustomCommX::SendEscape(uint32_t Function) {
  // Line changes on a closed port are dropped silently; Configure raises both lines again at the
  // next open.
  if (IsOpen()) FPort->EscapeFunction(Function);
}

void TCustomCommX::SetRts(uint8_t Value) {
  // Exactly 1 raises the line; every other value, 2 or 255 included, lowers it. SetDtr follows the
  // same rule.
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
  // Starting from 0 makes a line read as off if the call leaves status unfilled.
  uint32_t status = 0;
  FPort->GetModemStatus(status);
  return (status & Mask) != 0;
}

bool TCustomCommX::PortLost() {
  return IsOpen() && FPort->DeviceLost();
}

bool TCustomCommX::PortFoundLost() {
  return IsOpen() && FPort->DeviceFoundLost();
}

// The bit rate signalled to an attached device on DTR and RTS.
void TCustomCommX::ApplyJetEye() {
  // Configure has raised both lines before this, so the signal lies in which one drops: DTR at
  // 9600, RTS at 19200, neither at other rates.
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
  // Sends the complete block, not one field, and uses FPort unchecked: callers must have tested
  // IsOpen.
  return FPort->SetState(FDcb) ? CommResult{} : CommResult::Failed(Failure);
}

// Field is deduced from Setting alone, because type_identity_t keeps Value out of deduction. That
// lets SetXonChar pass a plain uint8_t and SetParityBit an optional from CodeOf.
template <class Field>
CommResult TCustomCommX::ApplyLineSetting(Field& Setting,
                                          std::type_identity_t<std::optional<Field>> Value,
                                          const char* Failure) {
  // Both cases count as success: the property keeps the caller's choice, and nothing is sent.
  if (!IsOpen() || !Value) return {};
  Setting = *Value;
  return SendDcb(Failure);
}

CommResult TCustomCommX::ApplyTimeouts() {
  if (!IsOpen()) return {};
  pf::Timeouts limits;
  limits.readInterval = pf::kNoIntervalLimit;
  // With the multipliers at 0, a time limit does not grow with the byte count: the default 3000 ms
  // holds for a read of 1 byte as for one of 2000.
  limits.readTotalMultiplier = 0;
  limits.readTotalConstant = static_cast<uint32_t>(FTimeOutReceive);
  limits.writeTotalMultiplier = 0;
  limits.writeTotalConstant = static_cast<uint32_t>(FTimeOutTrans);
  return FPort->SetTimeouts(limits) ? CommResult{} : CommResult::Failed(kMsgTimeouts);
}

CommResult TCustomCommX::ApplyBufferSizes() {
  if (!IsOpen()) return {};
  // Both sizes go to the port together, so changing either one resends the other as it stands.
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
  // Open refuses while a port is open, so the old one must be closed first. If the new port fails
  // to open, the component stays closed and keeps the new number.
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
  // Reached without a worker while Configure runs; StartWorkers then supplies the character time.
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
  // CodeOf turns the choice into the port's code; SetStopBit works the same way with its own
  // table.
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
  // Published through the shared state, even while closed, because the transmit worker has no
  // access to the component's own field.
  FTransState->FFlowCtrl.store(Value);
  if (!IsOpen()) return {};
  FDcb.flags = FlagWordOf(Value);
  // With the default 2048-byte buffer this is 512. As in the Win32 DCB, xonLim counts bytes
  // waiting and xoffLim bytes free, so the sender is held once fewer than 512 are free and
  // released when fewer than 512 wait.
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
  // Resends both limits, since the port takes them as one block.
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
  // The flow-control thresholds derive from this length, so they are recomputed: a change from
  // 2048 to 4096 moves them from 512 to 1024. The transmit length has no such dependant.
  return SetFlowCtrl(FFlowCtrl);
}

pf::OpenFailure LastOpenFailure(int32_t PortNo) {
  OpenOutcomes& outcomes = Outcomes();
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  auto found = outcomes.failures.find(PortNo);
  // Returns a copy made under the lock, so a later open cannot change what the caller holds. A
  // port without an entry gives a blank failure.
  return found == outcomes.failures.end() ? pf::OpenFailure{} : found->second;
}

}  // namespace qencom
