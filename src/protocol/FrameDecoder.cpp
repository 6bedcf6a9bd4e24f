#include "protocol/FrameDecoder.h"

#include <algorithm>
#include <string_view>

#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

// The plain and the numbered-mode enquiry share their first three bytes.
static_assert(std::equal(kEnquirySeq.begin(), kEnquirySeq.begin() + 3,
                         kNumberedEnquirySeq.begin()));
constexpr uint8_t kEnquiryLead = kEnquirySeq[0];
constexpr uint8_t kCarrierLead = static_cast<uint8_t>(kCarrierLostText[0]);
constexpr std::string_view kCarrierLostRest = kCarrierLostText.substr(1);

// The XOR of the bytes alone: the block check without its ETX seed.
uint8_t XorOf(const uint8_t* data, int32_t count) {
  return static_cast<uint8_t>(Bcc(data, count) ^ kBccSeed);
}

RxEvent EventOf(AckCheck check) {
  switch (check) {
    case AckCheck::kAck0:
      return RxEvent::kAck0;
    case AckCheck::kAck1:
      return RxEvent::kAck1;
    case AckCheck::kRefused:
      return RxEvent::kAckRefused;
    case AckCheck::kOutOfSequence:
      return RxEvent::kOutOfSequence;
  }
  return RxEvent::kAckRefused;  // unreachable: every verdict is handled above
}

}  // namespace

FrameDecoder::FrameDecoder(uint8_t* Buffer, int32_t BlockSize, TfrmSetSeqNo& SeqNo, CrcChain& Chain)
    : buffer_(Buffer), blockSize_(BlockSize), seqNo_(SeqNo), chain_(Chain) {}

RxEvent FrameDecoder::Feed(uint8_t Byte) {
  if (state_ == State::kIdle) {
    OnLead(Byte);
    return RxEvent::kNothing;
  }
  const Step step = Classify(Byte);
  switch (step.kind) {
    case Step::kGoOn:
      ++sequence_;
      return RxEvent::kNothing;
    case Step::kEvent:
      ++sequence_;
      state_ = State::kIdle;
      return step.event;
    case Step::kHold:
      OnLead(Byte);
      return RxEvent::kNothing;
  }
  return RxEvent::kNothing;  // unreachable: every step is handled above
}

std::optional<std::span<uint8_t>> FrameDecoder::DataRoom() {
  if (state_ != State::kText || count_ == 0) return std::nullopt;
  return std::span<uint8_t>(buffer_ + count_, static_cast<size_t>(blockSize_ - count_));
}

void FrameDecoder::DataStored(int32_t Count) {
  if (!CrcFrames()) bcc_ ^= XorOf(buffer_ + count_, Count);
  count_ += Count;
  sequence_ += Count;
}

FrameDecoder::Step FrameDecoder::Classify(uint8_t byte) {
  switch (state_) {
    case State::kIdle:
      return Step{Step::kHold};
    case State::kText:
      return OnText(byte);
    case State::kCheck1:
      return OnCheck1(byte);
    case State::kCheck2:
      return OnCheck2(byte);
    case State::kEnq2:
      return ExpectLast(byte, ENQ, RxEvent::kReplyRequest);
    case State::kEnquiry1:
      return Expect(byte, kNumberedEnquirySeq[1], State::kEnquiry2);
    case State::kEnquiry2:
      return Expect(byte, kNumberedEnquirySeq[2], State::kEnquiry3);
    case State::kEnquiry3:
      return OnEnquiry3(byte);
    case State::kEnquiry4:
      return Expect(byte, kNumberedEnquirySeq[4], State::kEnquiry5);
    case State::kEnquiry5:
      return OnNumberedEnquiryEnd(byte);
    case State::kCarrier:
      return OnCarrier(byte);
    case State::kEot2:
      return ExpectLast(byte, EOT, RxEvent::kEndOfTransmission);
    case State::kDle2:
      return OnDle2(byte);
  }
  return Step{Step::kHold};  // unreachable: every state is handled above
}

// Where a lead byte leads; one that starts nothing is dropped.
FrameDecoder::State FrameDecoder::LeadState(uint8_t byte) const {
  if (sending_) {
    if (byte == DLE) return State::kDle2;
    if (byte == kEnquiryLead) return State::kEnquiry1;
    return State::kIdle;
  }
  switch (byte) {
    case STX:
      return State::kText;
    case DLE:
      return State::kDle2;
    case EOT:
      return State::kEot2;
    case ENQ:
      return State::kEnq2;
    case kEnquiryLead:
      return State::kEnquiry1;
    case kCarrierLead:
      return State::kCarrier;
    default:
      return State::kIdle;
  }
}

void FrameDecoder::OnLead(uint8_t byte) {
  state_ = LeadState(byte);
  bcc_ = 0;
  count_ = 0;
  carrierSeen_ = 0;
  sequence_ = state_ == State::kIdle ? 0 : 1;
}

FrameDecoder::Step FrameDecoder::MoveTo(State next) {
  state_ = next;
  return Step{Step::kGoOn};
}

FrameDecoder::Step FrameDecoder::Complete(RxEvent event) {
  return Step{Step::kEvent, event};
}

FrameDecoder::Step FrameDecoder::Expect(uint8_t byte, uint8_t expected, State next) {
  return byte == expected ? MoveTo(next) : Step{Step::kHold};
}

FrameDecoder::Step FrameDecoder::ExpectLast(uint8_t byte, uint8_t expected, RxEvent event) {
  return byte == expected ? Complete(event) : Step{Step::kHold};
}

bool FrameDecoder::Store(uint8_t byte) {
  if (count_ >= blockSize_) return false;
  buffer_[count_++] = byte;
  return true;
}

// Data bytes are counted, not scanned: any value, ETX and DLE included, is data until the block
// size is reached.
FrameDecoder::Step FrameDecoder::OnText(uint8_t byte) {
  if (!CrcFrames()) bcc_ ^= byte;  // the ETX too, as the sender's check covers it
  if (Store(byte)) return Step{Step::kGoOn};
  if (byte == ETX) return MoveTo(State::kCheck1);
  return Complete(RxEvent::kOverlong);
}

// The chain moves on only once both check bytes are right. A bad check, and a frame cut short
// after its first check byte, leave it where it was, so that the retransmission, which carries
// the same check, is tested against the same value.
FrameDecoder::Step FrameDecoder::OnCheck1(uint8_t byte) {
  if (!CrcFrames()) return Complete(byte == bcc_ ? RxEvent::kFrame : RxEvent::kBadCheck);
  frameCrc_ = chain_.CheckExpected(buffer_, count_);
  if (byte == (frameCrc_ >> 8)) return MoveTo(State::kCheck2);
  return Complete(RxEvent::kBadCheck);
}

FrameDecoder::Step FrameDecoder::OnCheck2(uint8_t byte) {
  if (byte != (frameCrc_ & 0xFF)) return Complete(RxEvent::kBadCheck);
  chain_.Accept(frameCrc_);
  return Complete(RxEvent::kFrame);
}

FrameDecoder::Step FrameDecoder::OnEnquiry3(uint8_t byte) {
  if (byte == kEnquirySeq[3]) return Complete(RxEvent::kEnquiry);
  return Expect(byte, kNumberedEnquirySeq[3], State::kEnquiry4);
}

FrameDecoder::Step FrameDecoder::OnNumberedEnquiryEnd(uint8_t byte) {
  if (byte != kNumberedEnquirySeq[5]) return Step{Step::kHold};
  seqNo_.AwaitFirstNumbered();
  return Complete(RxEvent::kNumberedEnquiry);
}

// The modem's text is matched byte by byte, as the enquiry is: a byte that does not continue it
// ends the carrier state and is examined afresh as a lead byte, so that one stray 'N' on the
// line cannot hide what follows it.
FrameDecoder::Step FrameDecoder::OnCarrier(uint8_t byte) {
  if (carrierSeen_ == kCarrierLostRest.size())
    return byte == CR ? Complete(RxEvent::kCarrierLost) : Step{Step::kHold};
  if (byte != static_cast<uint8_t>(kCarrierLostRest[carrierSeen_])) return Step{Step::kHold};
  ++carrierSeen_;
  Store(byte);  // beyond the block size the text is dropped
  return Step{Step::kGoOn};
}

FrameDecoder::Step FrameDecoder::OnDle2(uint8_t byte) {
  if (byte == EOT) return Complete(RxEvent::kDisconnect);
  if (byte == ENQ) return Complete(RxEvent::kDleEnq);
  const std::optional<AckCheck> ack = seqNo_.CheckAck(byte);
  if (!ack) return Step{Step::kHold};  // not an acknowledgement: perhaps a lead byte
  return Complete(EventOf(*ack));
}

}  // namespace qencom
