// The link's receive loop: it feeds the frame decoder what the remote station (or a modem) puts
// on the line, byte by byte, until the decoder names a sequence, and turns that into the
// call's result. It answers nothing; the procedures that call it do. The bytes come from the
// port component's read-ahead, so that a frame costs a few reads rather than several system
// calls per byte.
#include <optional>
#include <span>

#include "link/Line.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "protocol/FrameDecoder.h"

namespace qencom {

namespace {

// While input keeps waiting, messages run at least this often.
constexpr uint32_t kMessageTurnMs = 10;

// How a call ends. Finishing discards what is queued in both directions, except after DLE ENQ;
// the wait's time-out and missing port, and the acknowledgement answers, leave the port as it
// is so that the caller can read on.
struct Exit {
  ResultCode code;
  bool discard;
};

Exit Finish(ResultCode code) {
  return {code, code != kRxDleEnq};
}
Exit AtOnce(ResultCode code) {
  return {code, false};
}

Exit ExitOf(RxEvent event) {
  switch (event) {
    case RxEvent::kFrame:
      return Finish(kOk);
    case RxEvent::kBadCheck:
      return Finish(kBlockCheckError);
    case RxEvent::kOverlong:
      return Finish(kProtocolError);
    case RxEvent::kEnquiry:
    case RxEvent::kNumberedEnquiry:
      return Finish(kRxEnquiry);
    case RxEvent::kReplyRequest:
      return Finish(kRxReplyRequest);
    case RxEvent::kEndOfTransmission:
      return Finish(kRxEndOfTransmission);
    case RxEvent::kDisconnect:
      return Finish(kRxDisconnect);
    case RxEvent::kDleEnq:
      return Finish(kRxDleEnq);
    case RxEvent::kAck0:
      return AtOnce(kRxAck0);
    case RxEvent::kAck1:
      return AtOnce(kRxAck1);
    case RxEvent::kAckRefused:
      return AtOnce(kAckRefused);
    case RxEvent::kOutOfSequence:
      return AtOnce(kSequenceError);
    case RxEvent::kCarrierLost:
      return Finish(kNoCarrier);
    case RxEvent::kNothing:
      break;
  }
  return Finish(kPortError);  // unreachable: the loop acts only on an event
}

}  // namespace

class Line::FrameReceiver {
 public:
  // The block size is taken once: the caller's buffer was sized for it.
  FrameReceiver(Line& link, uint8_t* buffer, int32_t seconds)
      : link_(link), seconds_(seconds), decoder_(buffer, link.FBlockSize, *link.FSeqNo, link.FCrc) {
    decoder_.SetSending(link.FLinkState == kLinkSending);
  }

  Exit Run() {
    for (;;) {
      if (!link_.InputReadAhead()) {
        // Messages run, and the processor is given up, once the read-ahead has run dry, not
        // for every byte of it: with nothing waiting, the wait for input does both as it
        // sleeps; while input keeps waiting, here once a polling turn.
        const bool waiting = link_.FComm && link_.FComm->InputWaits(true);
        // Input found waiting still waits unless a message ran meanwhile (a handler may read).
        if (!waiting || LetMessagesRun()) {
          // The limit is on each silence, not on the whole call: the wait starts afresh each
          // time the input queue is found empty.
          const ResultCode wait = link_.WaitForInput(seconds_, SilenceClock::TickCount);
          if (!waiting) ranAt_ = platform::TickCount();
          if (wait == kTimeout || wait == kPortError) return AtOnce(wait);
        }
      }
      if (link_.FAbort.load() == 1) return Finish(kAborted);
      if (!link_.FPortExist || !link_.FComm) return Finish(kPortError);
      uint8_t byte = 0;
      const CommResult read = link_.FComm->ReceiveByte(byte);
      if (!read.Ok()) return Finish(kPortError);
      // An abort ends a read that was waiting with nothing read.
      if (read.Bytes() < 1) return Finish(link_.FAbort.load() == 1 ? kAborted : kTimeout);
      const RxEvent event = decoder_.Feed(byte);
      if (event != RxEvent::kNothing) {
        // The remote station speaks once it has taken what it answers: the next silence counts
        // from the line time of what goes out after this, not of everything before it too.
        link_.FComm->OutputAnswered();
        return ExitOf(event);
      }
      TakeData();
    }
  }

 private:
  // True when they ran.
  bool LetMessagesRun() {
    const uint32_t now = platform::TickCount();
    if (ranAt_ && now - *ranAt_ < kMessageTurnMs) return false;
    platform::ProcessMessages();
    platform::SleepMs(0);
    ranAt_ = now;
    return true;
  }

  // The rest of a frame's data already read ahead is taken at once.
  void TakeData() {
    const std::optional<std::span<uint8_t>> room = decoder_.DataRoom();
    if (!room) return;
    const auto size = static_cast<int32_t>(room->size());
    const int32_t taken = link_.FComm->TakeReadAhead(room->data(), size);
    decoder_.DataStored(taken);
    link_.FComm->ExpectBytes(size - taken);
  }

  Line& link_;
  const int32_t seconds_;
  FrameDecoder decoder_;
  std::optional<uint32_t> ranAt_;  // when messages last ran, here or in the wait
};

ResultCode Line::ReceiveFrame(void* Buffer, int32_t Seconds) {
  const Exit exit = FrameReceiver(*this, static_cast<uint8_t*>(Buffer), Seconds).Run();
  if (exit.discard) PurgeBoth();
  return FLastAnswer = exit.code;
}

}  // namespace qencom
