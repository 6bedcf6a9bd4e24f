// The link object: everything one port slot's link needs. Its operations are spread over the
// subsystem folders: link/ (creation, open and close, waits, frames to and from the codec),
// transfer/ (procedures, prefix exchange) and modem/ (AT dialogue).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "comm/CommX.h"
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

constexpr int32_t kMinBlockSize = 1;
constexpr int32_t kMaxBlockSize = 4096;
constexpr int32_t kRecvBufSize = 4100;
constexpr int32_t kPrefixSize = 64;
constexpr int kPrefixAreas = 3;
using PrefixAreas = std::array<std::array<uint8_t, kPrefixSize>, kPrefixAreas>;

// How a silence wait's time limit runs out.
enum class SilenceClock {
  TickCount,   // the silence measured on the tick count (frame receiver)
  ReplyTimer,  // TmRxOver has run (AT reply reader)
};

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

class TMdQencom {
 public:
  // Creates the two timers and runs DataModuleCreate, on the calling thread.
  TMdQencom();
  // Runs DataModuleDestroy, then releases the owned objects.
  ~TMdQencom();
  TMdQencom(const TMdQencom&) = delete;
  TMdQencom& operator=(const TMdQencom&) = delete;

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

  // ---- frames ----
  uint16_t CalcCrc(const void* Data, int32_t Count, uint16_t Seed);
  ResultCode SendFrame(const void* Data, int32_t Count, uint8_t Framed);
  ResultCode SendFramePaced(const void* Data, int32_t Count, uint8_t Framed);
  ResultCode ReceiveFrame(void* Buffer, int32_t Seconds);

  // ---- transfer procedures ----
  ResultCode SendProcedure(const void* Data);
  ResultCode SendProcedurePaced(const void* Data);
  ResultCode ReceiveProcedure(void* Buffer);
  ResultCode AwaitEnquiry();

  // ---- prefix exchange ----
  ResultCode OpenPrefixRecv(const char* File1Path, const char* File2Path, const char* File3Path,
                            const char* File4Path, const char* File5Path, const char* UpdatePath);
  ResultCode GetPrefix(const char* Selector, char* Lead, char* Body, char* Kind, char* BlockSize,
                       char* FileId, char* FileSize, char* BlockCount, char* Trail);
  ResultCode SendReversePrefix();

  // ---- modem ----
  ResultCode SendCommand(const char* Text, int32_t Count, bool AddCrLf);
  ResultCode ReadReply(char* Buffer, int32_t Seconds, int32_t Capacity);
  ResultCode ModemCheck(const char* Text);
  ResultCode ModemInit(const char* Commands);
  ResultCode ModemDial(const char* DialCommand, int32_t Seconds, const char* Commands);
  ResultCode ModemAnswer(int32_t Seconds);
  void OnHook();

  // The port component while the link has one; the raw port exports reach it here.
  TCommX* Comm() const { return FComm.get(); }
  // The retries of the last call of a sending or receiving procedure, for the host's progress.
  int32_t BlockRetries() const { return FBlockRetries; }
  // What brought the last of those retries, for the host's trace.
  ResultCode RetryCause() const { return FRetryCause; }
  // Whether a bid from plain acknowledgements asks for numbered ones: the sending station's
  // way into numbered mode, which the remote station takes from the bid itself.
  void SetNumberedBid(bool On) { FNumberedBid = On; }
  // What the frame receiver read last: the answer behind a procedure's result, so that a host
  // can tell a frame error from the remote station's disconnect, both of them result 2.
  ResultCode LastAnswer() const { return FLastAnswer; }

 private:
  // Which modem line a release lowers first; None leaves both as they are.
  enum class LineOrder { None, DtrFirst, RtsFirst };
  // Ends the link's use of its port: hang-up of a connected modem link (when asked), the lines
  // lowered unless the port failed, the port closed and released. An error skips the rest:
  // the component then stays with the link object and goes with it.
  void ReleasePort(bool HangUp, LineOrder Lower);
  // One call of each transfer procedure (transfer/).
  class SendRun;
  class ReceiveRun;
  // What a call of the receiving procedure is for.
  enum class ReceiveMode {
    kBlocks,       // one block, answering the enquiry first when it is due
    kEnquiryOnly,  // ends right after answering the enquiry
  };
  // The end sequences of a close and what became of them.
  class EndSequences;
  // The end of a transfer in link state 2 and 3: the result that the close goes on with.
  ResultCode EndSending(EndSequences& Ends, bool TurnAround);
  ResultCode EndReceiving(EndSequences& Ends);
  // Waits, within the time they need on the line, until the bytes handed to the port have
  // left it.
  void LetOutputLeave();
  ResultCode SendDataFrame(const void* Data, bool Paced);
  void RecoveryStep();
  // DLE and the acknowledgement byte of the kind (ACK or NAK) in the link's numbering mode.
  void SendAck(uint8_t Kind);
  // Discards the port's queued output, then its input; nothing without a port component.
  void PurgeBoth();

  // Waits while the input queue is empty: 0 when input is waiting, 1 abort flag set,
  // 3 time limit (Seconds > 0) ran out, 9 port missing or cleared port-exists flag.
  ResultCode WaitForInput(int32_t Seconds, SilenceClock Clock);
  // Waits until this station's own output has left the port, input arrives, or the output
  // has stood still for Seconds (nobody takes it): 0 then, 1 abort flag set, 9 port missing.
  // A silence limit of Seconds counts from its end.
  ResultCode AwaitOwnOutput(int32_t Seconds);
  // True while the port component's read-ahead holds bytes: the readers take them without
  // waiting and without letting messages run.
  bool InputReadAhead() const;
  // Sends a control sequence raw.
  template <size_t N>
  ResultCode SendControl(const std::array<uint8_t, N>& Sequence) {
    return SendFrame(Sequence.data(), static_cast<int32_t>(N), 0);
  }
  // What a new transfer starts from: link state 1, no result, the first block expecting ACK1,
  // no abort, plain acknowledgements with the block check character, and a fresh CRC chain.
  // OpenLink leaves the chain's previous value alone; ResetLink clears it too.
  using PrevCrc = CrcChain::Previous;
  void ResetProtocol(PrevCrc Previous);

  // The frame send and receive loop (link/) and the modem operations' shared steps (modem/).
  class FrameReceiver;
  class FrameSender;
  struct ModemSteps;
  // The tests' and fuzzers' seam (tests/fixtures/LinkProbe.h): they set a link up field by
  // field, and put a port component of their own in place, without an open.
  friend class testing::LinkProbe;

  // ---- fields ----
  // Only the link's own operations, in every subsystem folder, and the classes above touch
  // them; the exports reach the port through Comm().
  platform::Timer TmRxOver;
  platform::Timer TmWait;
  std::unique_ptr<TCommX> FComm;
  int32_t FAckIndex = 0;
  std::array<uint8_t, kRecvBufSize> FRecvBuf{};
  int32_t FBlockSize = 0;
  uint32_t FTimeoutSpan = 0;
  uint32_t FTimeoutStart = 0;
  uint8_t FOffHook = 0;
  int32_t FOpenState = 0;
  TSavedOpen FSaved;
  uint8_t FModemUseFLG = 0;
  int32_t FLinkState = 0;
  ResultCode FResult = kOk;
  int32_t FBlockRetries = 0;
  ResultCode FRetryCause = kOk;
  bool FNumberedBid = false;
  // Answers of the remote station that the last call of the sending procedure asked for and
  // may not have read: each may still arrive during the next call.
  int32_t FAnswersOwed = 0;
  ResultCode FLastAnswer = kOk;
  std::unique_ptr<TfrmSetSeqNo> FSeqNo;
  std::atomic<uint8_t> FAbort{0};  // may be set from any thread
  CrcChain FCrc;
  uint8_t FPortExist = 0;
  PrefixAreas FPrefix{};

  platform::QueueRef FQueue;
};

}  // namespace qencom
