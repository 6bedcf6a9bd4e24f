// The frame and control-sequence receiver: one call reads what the remote station (or a
// modem) puts on the line, one byte per turn, and says what it was. It answers nothing; the
// procedures that call it do. The bytes come from the port component's read-ahead, so that a
// frame costs a few reads rather than several system calls per byte.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "link/CaughtError.h"
#include "link/QENCOM.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "protocol/BlockCheck.h"
#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

enum class RxState {
  kIdle,      // waits for a lead byte
  kText,      // after STX: the data bytes, then ETX
  kCheck1,    // the BCC, or the high CRC byte
  kCheck2,    // the low CRC byte
  kEnq2,      // after ENQ: a second ENQ
  kEnquiry1,  // after 'Q'
  kEnquiry2,  // after 'Q' 'E'
  kEnquiry3,  // after 'Q' 'E' 'N': ENQ, or 'H' of the numbered-mode bid
  kEnquiry4,  // after 'Q' 'E' 'N' 'H'
  kEnquiry5,  // after 'Q' 'E' 'N' 'H' '1'
  kCarrier,   // after 'N': the rest of a modem's text, then CR
  kEot2,      // after EOT: a second EOT
  kDle2,      // after DLE: EOT, ENQ or an acknowledgement byte
};

// The plain and the numbered-mode enquiry share their first three bytes.
static_assert(std::equal(kEnquirySeq.begin(), kEnquirySeq.begin() + 3,
                         kNumberedEnquirySeq.begin()));
constexpr uint8_t kEnquiryLead = kEnquirySeq[0];
constexpr uint8_t kCarrierLead = static_cast<uint8_t>(kCarrierLostText[0]);
constexpr std::string_view kCarrierLostRest = kCarrierLostText.substr(1);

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

// The XOR of the bytes alone: the block check without its ETX seed.
uint8_t XorOf(const uint8_t* data, int32_t count) {
  return static_cast<uint8_t>(Bcc(data, count) ^ kBccSeed);
}

using Step = std::optional<Exit>;
constexpr Step kGoOn = std::nullopt;

// Where a lead byte leads. A sending link waits for acknowledgements: there only DLE sequences
// and a competing bid count, everything else is dropped.
RxState LeadState(uint8_t byte, bool sending) {
  if (sending) {
    if (byte == DLE) return RxState::kDle2;
    if (byte == kEnquiryLead) return RxState::kEnquiry1;
    return RxState::kIdle;
  }
  switch (byte) {
    case STX:
      return RxState::kText;
    case DLE:
      return RxState::kDle2;
    case EOT:
      return RxState::kEot2;
    case ENQ:
      return RxState::kEnq2;
    case kEnquiryLead:
      return RxState::kEnquiry1;
    case kCarrierLead:
      return RxState::kCarrier;
    default:
      return RxState::kIdle;
  }
}

}  // namespace

class TMdQencom::FrameReceiver {
 public:
  // The block size is taken once: the caller's buffer was sized for it.
  FrameReceiver(TMdQencom& link, uint8_t* buffer, int32_t seconds)
      : link_(link), buffer_(buffer), seconds_(seconds), blockSize_(link.FBlockSize) {}

  Exit Run() {
    for (;;) {
      // Messages run, and the processor is given up, once the read-ahead has run dry, not
      // for every byte of it.
      if (!link_.InputReadAhead()) {
        platform::ProcessMessages();
        platform::SleepMs(0);
        // The limit is on each silence, not on the whole call: the wait starts afresh each
        // time the input queue is found empty.
        const ResultCode wait = link_.WaitForInput(seconds_, SilenceClock::TickCount);
        if (wait == kTimeout || wait == kPortError) return AtOnce(wait);
      }
      if (link_.FAbort.load() == 1) return Finish(kAborted);
      if (!link_.FPortExist || !link_.FComm) return Finish(kPortError);
      // A byte held over from a failed match is classified again before anything is read.
      if (state_ != RxState::kIdle || byte_ == 0) {
        if (Step failed = ReadByte()) return *failed;
      }
      if (Step exit = Classify()) return *exit;
    }
  }

 private:
  Step ReadByte() {
    uint8_t next = 0;
    const int32_t read = link_.FComm->ReceiveByte(next);
    if (read == -1) return Finish(kPortError);
    // An abort ends a read that was waiting with nothing read.
    if (read < 1) return Finish(link_.FAbort.load() == 1 ? kAborted : kTimeout);
    byte_ = next;
    return kGoOn;
  }

  Step Classify() {
    switch (state_) {
      case RxState::kIdle:
        return OnLead();
      case RxState::kText:
        return OnText();
      case RxState::kCheck1:
        return OnCheck1();
      case RxState::kCheck2:
        return OnCheck2();
      case RxState::kEnq2:
        return ExpectLast(ENQ, kRxReplyRequest);
      case RxState::kEnquiry1:
        return Expect(kNumberedEnquirySeq[1], RxState::kEnquiry2);
      case RxState::kEnquiry2:
        return Expect(kNumberedEnquirySeq[2], RxState::kEnquiry3);
      case RxState::kEnquiry3:
        if (byte_ == kEnquirySeq[3]) return Finish(kRxEnquiry);
        return Expect(kNumberedEnquirySeq[3], RxState::kEnquiry4);
      case RxState::kEnquiry4:
        return Expect(kNumberedEnquirySeq[4], RxState::kEnquiry5);
      case RxState::kEnquiry5:
        return OnNumberedEnquiryEnd();
      case RxState::kCarrier:
        return OnCarrier();
      case RxState::kEot2:
        return ExpectLast(EOT, kRxEndOfTransmission);
      case RxState::kDle2:
        return OnDle2();
    }
    return Finish(kPortError);  // unreachable: every state is handled above
  }

  Step MoveTo(RxState next) {
    state_ = next;
    return kGoOn;
  }

  // Back to idle with the current byte kept: it may start the next sequence.
  Step Hold() { return MoveTo(RxState::kIdle); }

  Step Expect(uint8_t expected, RxState next) { return byte_ == expected ? MoveTo(next) : Hold(); }

  Step ExpectLast(uint8_t expected, ResultCode code) {
    return byte_ == expected ? Finish(code) : Hold();
  }

  bool CrcFrames() const { return UsesCrcFrames(*link_.FSeqNo); }

  bool Store(uint8_t byte) {
    if (count_ >= blockSize_) return false;
    buffer_[count_++] = byte;
    return true;
  }

  Step OnLead() {
    state_ = LeadState(byte_, link_.FLinkState == kLinkSending);
    // The lead byte is consumed, or dropped when it starts nothing.
    byte_ = 0;
    bcc_ = 0;
    count_ = 0;
    carrierSeen_ = 0;
    return kGoOn;
  }

  // Data bytes are counted, not scanned: any value, ETX and DLE included, is data until the
  // block size is reached. The rest of the data already read ahead is taken at once.
  Step OnText() {
    const bool crc = CrcFrames();
    if (!crc) bcc_ ^= byte_;  // the ETX too, as the sender's check covers it
    if (Store(byte_)) {
      const int32_t taken = link_.FComm->TakeReadAhead(buffer_ + count_, blockSize_ - count_);
      if (!crc) bcc_ ^= XorOf(buffer_ + count_, taken);
      count_ += taken;
      link_.FComm->ExpectBytes(blockSize_ - count_);
      return kGoOn;
    }
    if (byte_ == ETX) return MoveTo(RxState::kCheck1);
    return Finish(kProtocolError);
  }

  // The chain moves on only once both check bytes are right. A bad check, and a frame cut
  // short after its first check byte (a time-out, an abort, a vanished port), leave it where it
  // was, so that the retransmission, which carries the same check, is tested against the same
  // value.
  Step OnCheck1() {
    if (!CrcFrames()) return Finish(byte_ == bcc_ ? kOk : kBlockCheckError);
    link_.FCrc.FPrevCrc = link_.FCrc.FLastCrc;
    frameCrc_ = Crc16(buffer_, count_, link_.FCrc.FLastCrc);
    if (byte_ == (frameCrc_ >> 8)) return MoveTo(RxState::kCheck2);
    return Finish(kBlockCheckError);
  }

  Step OnCheck2() {
    if (byte_ != (frameCrc_ & 0xFF)) return Finish(kBlockCheckError);
    link_.FCrc.FLastCrc = frameCrc_;
    return Finish(kOk);
  }

  Step OnNumberedEnquiryEnd() {
    if (byte_ != kNumberedEnquirySeq[5]) return Hold();
    link_.FSeqNo->FMode = TfrmSetSeqNo::kNumberedAwaitingFirst;
    return Finish(kRxEnquiry);
  }

  // The modem's text is matched byte by byte, as the enquiry is: a byte that does not continue
  // it ends the carrier state and is examined afresh as a lead byte, so that one stray 'N' on
  // the line cannot hide what follows it.
  Step OnCarrier() {
    if (carrierSeen_ == kCarrierLostRest.size()) return byte_ == CR ? Finish(kNoCarrier) : Hold();
    if (byte_ != static_cast<uint8_t>(kCarrierLostRest[carrierSeen_])) return Hold();
    ++carrierSeen_;
    Store(byte_);  // beyond the block size the text is dropped
    return kGoOn;
  }

  Step OnDle2() {
    if (byte_ == EOT) return Finish(kRxDisconnect);
    if (byte_ == ENQ) return Finish(kRxDleEnq);
    const std::optional<ResultCode> ack = link_.FSeqNo->CheckAck(byte_);
    if (!ack) return Hold();  // not an acknowledgement: perhaps a lead byte
    return AtOnce(*ack);
  }

  TMdQencom& link_;
  uint8_t* buffer_;
  const int32_t seconds_;
  const int32_t blockSize_;

  RxState state_ = RxState::kIdle;
  uint8_t byte_ = 0;  // nonzero in the idle state: held over from a failed match
  uint8_t bcc_ = 0;
  int32_t count_ = 0;
  uint16_t frameCrc_ = 0;
  size_t carrierSeen_ = 0;  // bytes of the modem's text after 'N' matched so far
};

ResultCode TMdQencom::ReceiveFrame(void* Buffer, int32_t Seconds) {
  try {
    const Exit exit = FrameReceiver(*this, static_cast<uint8_t*>(Buffer), Seconds).Run();
    if (exit.discard) PurgeBoth();
    return exit.code;
  } catch (...) {
    TraceCaught("ReceiveFrame");
    return kPortError;
  }
}

}  // namespace qencom
