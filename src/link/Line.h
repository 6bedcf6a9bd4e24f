// The line service: one port slot's link as the subsystems above it use it. It holds the link's
// state (the port component, the link and open states, the last result, the acknowledgement
// alternation, the block check's chain, the timers, the abort flag) and offers the narrow set
// of operations on it: frames out with an explicit check, frames in, the waits, the purges, the
// state moves, open, close and abort. The procedures and the modem dialogue keep their own
// state in parts of their own (LinePart) that hear of the line's opening and release.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "comm/CommX.h"
#include "qencom00.h"
#include "link/ResultCodes.h"
#include "platform/Messages.h"
#include "protocol/BlockCheck.h"
#include "protocol/ChkSeqNo.h"

namespace qencom {

// Link states (FLinkState).
enum : int32_t {
  kLinkOpen = 1,
  kLinkSending = 2,
  kLinkReceiving = 3,
  kLinkClosed = 4,
};

// Open states (FOpenState).
enum : int32_t {
  kOpenNone = 0,
  kOpenReopenPending = 1,
  kOpenPortOpened = 2,
};

constexpr int32_t kMinBlockSize = QENCOM_MIN_BLOCK;
constexpr int32_t kMaxBlockSize = QENCOM_MAX_BLOCK;
constexpr int32_t kRecvBufSize = 4100;
constexpr int32_t kPrefixSize = QENCOM_PREFIX_SIZE;

using WorkBuffer = std::array<uint8_t, kRecvBufSize>;

// How a silence wait's time limit runs out.
enum class SilenceClock {
  TickCount,   // the silence measured on the tick count (frame receiver)
  ReplyTimer,  // TmRxOver has run (AT reply reader)
};

// How a data frame of the procedures goes out: at once, or handed over in paced pieces.
enum class Pacing { kUnpaced, kPaced };

// The check a data frame of the procedures carries. A first transmission of a block computes a
// new link of the CRC chain; a retransmission repeats exactly the check it carried before.
enum class CheckMode { kNewBlock, kRepeat };

namespace testing {
class LinkProbe;
}

// The arguments of a first open that failed at the port, which ReopenLink retries.
struct TSavedOpen {
  int32_t FSavedPortNo = 0;
  int32_t FSavedBitRate = 0;
  int32_t FSavedBlockSize = 0;
  uint8_t FSavedNoFlow = 0;
};

class Line;

// The state a subsystem above the line keeps with each link. Made on the line, it is told of
// the events that end what it holds; the line owns none of it.
class LinePart {
 public:
  explicit LinePart(Line& line);
  virtual ~LinePart();
  LinePart(const LinePart&) = delete;
  LinePart& operator=(const LinePart&) = delete;

  // An open begins: whatever an earlier connection left is void.
  virtual void Opening() {}
  // A new transfer starts from the beginning (an open, or the host's reset).
  virtual void Restarting() {}
  // The port is about to be closed and released; HangUp when the close may end a connection.
  // It runs before the modem lines are lowered.
  virtual void Releasing(bool /*HangUp*/) {}

 protected:
  Line& line_;
};

class Line {
 public:
  // Creates the two timers and the link's initial state, on the calling thread.
  Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // The thread queue this link's timers and notifications belong to.
  const platform::QueueRef& Queue() const { return FQueue; }
  // Whether the calling thread drives this link: the one that created it, whose messages fire
  // its timers and deliver its port's notifications.
  bool OwnedByCallingThread() const { return platform::IsCallingThreadsQueue(FQueue); }
  // Whether the thread that drove this link has ended: nothing fires its timers any more.
  bool OwnerEnded() const { return platform::QueueThreadEnded(FQueue); }

  // ---- creation, destruction, setters ----
  void SetModemUseFLG(bool Value);
  void TmWaitTimer();
  void TmRxOverTimer();
  void DataModuleCreate();
  void DataModuleDestroy();
  uint8_t SetPortExist(uint8_t Flag);
  void SetBlockSize(int32_t Size);
  int32_t GetPutAbort(int32_t Value);

  // ---- open, reopen, close, abort ----
  ResultCode OpenLink(int32_t PortNo, int32_t BitRate, int32_t BlockSize, bool NoFlow);
  ResultCode ReopenLink();
  ResultCode CloseLink(bool TurnAround);
  ResultCode AbortLink(int32_t Code);
  void ClosePort();
  ResultCode ResetLink();

  // ---- waits ----
  void WaitSeconds(int32_t Seconds);
  void StartTimeout(uint32_t SpanMs);
  uint32_t TimeoutElapsed();
  // All ones: the tick count's wrap-around bound, and what TimeoutElapsed gives once the time
  // limit has run out.
  static constexpr uint32_t FTickWrap = 0xFFFFFFFF;
  // True once the running time limit has run out.
  bool Expired() { return TimeoutElapsed() == FTickWrap; }
  // The timed pause of the sending procedures: lets messages run for SpanMs.
  void TimedPause(uint32_t SpanMs);
  // Waits while the input queue is empty: 0 when input is waiting, 1 abort flag set,
  // 3 time limit (Seconds > 0) ran out, 9 port missing or cleared port-exists flag.
  ResultCode WaitForInput(int32_t Seconds, SilenceClock Clock);
  // True while the port component's read-ahead holds bytes: the readers take them without
  // waiting and without letting messages run.
  bool InputReadAhead() const;

  // ---- frames ----
  uint16_t CalcCrc(const void* Data, int32_t Count, uint16_t Seed);
  ResultCode SendFrame(const void* Data, int32_t Count, uint8_t Framed);
  ResultCode SendFramePaced(const void* Data, int32_t Count, uint8_t Framed);
  ResultCode ReceiveFrame(void* Buffer, int32_t Seconds);
  // A data frame of the block size, with the check the mode asks for.
  ResultCode SendDataFrame(const void* Data, Pacing Paced, CheckMode Check);
  // Sends a control sequence raw.
  template <size_t N>
  ResultCode SendControl(const std::array<uint8_t, N>& Sequence) {
    return SendFrame(Sequence.data(), static_cast<int32_t>(N), 0);
  }
  // DLE and the acknowledgement byte of the kind (ACK or NAK) in the link's numbering mode.
  void SendAck(uint8_t Kind);
  // Discards the port's queued output, then its input; nothing without a port component.
  void PurgeBoth();

  // ---- the link's state, as the procedures and the modem dialogue see and move it ----
  int32_t LinkState() const { return FLinkState; }
  // This station's bid was accepted: data frames go out.
  void EnterSending() { FLinkState = kLinkSending; }
  // This station answered the remote station's bid: data frames come in.
  void EnterReceiving() { FLinkState = kLinkReceiving; }
  // A receiving station turns around to bid for the line itself.
  void LeaveReceiving();
  ResultCode Result() const { return FResult; }
  ResultCode SetResult(ResultCode Code) { return FResult = Code; }
  // The alternation: 0 when ACK0 comes next, 1 for ACK1; each acknowledged block moves it on.
  int32_t AckIndex() const { return FAckIndex; }
  void NextAck() { FAckIndex ^= 1; }
  // Whether the link uses numbered acknowledgements (and with them CRC frames).
  bool Numbered() const { return FSeqNo->FMode != TfrmSetSeqNo::kPlain; }
  // The bid for numbered acknowledgements has gone out: the first of them is awaited.
  void AwaitFirstNumbered() { FSeqNo->AwaitFirstNumbered(); }
  int32_t BlockSize() const { return FBlockSize; }
  // Puts back a block size read before a change, whatever it was (also the 0 of a link never
  // opened), unlike SetBlockSize, which takes only sizes a frame can have.
  void RestoreBlockSize(int32_t Size) { FBlockSize = Size; }
  // The link's work buffer: control sequences are read into it when no host buffer waits for
  // data, and the modem's reply lines.
  WorkBuffer& Work() { return FRecvBuf; }
  // Whether the host runs the link over a modem.
  bool OverModem() const { return FModemUseFLG != 0; }
  // Whether the abort flag asks the running wait to stop.
  bool AbortRequested() const { return FAbort.load() == 1; }
  // The port component while the link has one; the raw port exports reach it here.
  TCommX* Comm() const { return FComm.get(); }
  // What the frame receiver read last: the answer behind a procedure's result, so that a host
  // can tell a frame error from the remote station's disconnect, both of them result 2.
  ResultCode LastAnswer() const { return FLastAnswer; }

 private:
  friend class LinePart;
  // Which modem line a release lowers first; None leaves both as they are.
  enum class LineOrder { None, DtrFirst, RtsFirst };
  // Ends the link's use of its port: the parts told (a connected modem hangs up when asked),
  // the lines lowered unless the port failed, the port closed and released. An error skips
  // the rest: the component then stays with the link object and goes with it.
  void ReleasePort(bool HangUp, LineOrder Lower);
  // The end sequences of a close and what became of them.
  class EndSequences;
  // The end of a transfer in link state 2 and 3: the result that the close goes on with.
  ResultCode EndSending(EndSequences& Ends, bool TurnAround);
  ResultCode EndReceiving(EndSequences& Ends);
  // Waits, within the time they need on the line, until the bytes handed to the port have
  // left it.
  void LetOutputLeave();
  // Waits until this station's own output has left the port, input arrives, or the output
  // has stood still for Seconds (nobody takes it): 0 then, 1 abort flag set, 9 port missing.
  // A silence limit of Seconds counts from its end: LineMs, what is left of the line time of
  // output that has left the driver, is not waited for here but added to that limit.
  class InputLook;
  ResultCode AwaitOwnOutput(int32_t Seconds, InputLook& Look, uint32_t& LineMs);
  // What a new transfer starts from: link state 1, no result, the first block expecting ACK1,
  // no abort, plain acknowledgements with the block check character, and a fresh CRC chain.
  // OpenLink leaves the chain's previous value alone; ResetLink clears it too.
  using PrevCrc = CrcChain::Previous;
  void ResetProtocol(PrevCrc Previous);

  // The frame send and receive loop.
  class FrameReceiver;
  class FrameSender;
  // The tests' and fuzzers' seam (tests/fixtures/LinkProbe.h): they set a link up field by
  // field, and put a port component of their own in place, without an open.
  friend class testing::LinkProbe;

  // ---- fields ----
  platform::Timer TmRxOver;
  platform::Timer TmWait;
  std::unique_ptr<TCommX> FComm;
  int32_t FAckIndex = 0;
  WorkBuffer FRecvBuf{};
  int32_t FBlockSize = 0;
  uint32_t FTimeoutSpan = 0;
  uint32_t FTimeoutStart = 0;
  int32_t FOpenState = 0;
  TSavedOpen FSaved;
  uint8_t FModemUseFLG = 0;
  int32_t FLinkState = 0;
  ResultCode FResult = kOk;
  ResultCode FLastAnswer = kOk;
  std::unique_ptr<TfrmSetSeqNo> FSeqNo;
  std::atomic<uint8_t> FAbort{0};  // may be set from any thread
  CrcChain FCrc;
  uint8_t FPortExist = 0;
  // The parts made on this line, told of its events in the order they were made.
  std::vector<LinePart*> FParts;

  platform::QueueRef FQueue;
};

}  // namespace qencom
