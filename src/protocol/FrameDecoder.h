// The line's grammar, read one byte at a time: a push decoder that is fed what the remote
// station (or a modem) puts on the line and says what it was once a sequence is complete. It
// reads nothing and answers nothing; the link's receive loop and the host's spy feed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/BlockCheck.h"
#include "protocol/ChkSeqNo.h"

namespace qencom {

enum class RxEvent : uint8_t {
  kNothing,            // no sequence complete yet
  kFrame,              // a data frame whose check is right; its data are in the buffer
  kBadCheck,           // a data frame whose check is wrong
  kOverlong,           // the byte after a whole block of data is no ETX
  kEnquiry,            // 'Q' 'E' 'N' ENQ
  kNumberedEnquiry,    // 'Q' 'E' 'N' 'H' '1' ENQ: the link is to number its acknowledgements
  kReplyRequest,       // ENQ ENQ
  kEndOfTransmission,  // EOT EOT
  kDisconnect,         // DLE EOT
  kDleEnq,             // DLE ENQ
  kAck0,               // DLE and an acknowledgement of the ACK0 kind (in sequence, if numbered)
  kAck1,               // DLE and an acknowledgement of the ACK1 kind
  kAckRefused,         // DLE and a numbered refusal, or a first numbered answer that is wrong
  kOutOfSequence,      // DLE and a numbered acknowledgement out of sequence
  kCarrierLost,        // the modem's "NO CARRIER" and CR
};

class FrameDecoder {
 public:
  // The data of a frame go to Buffer, which holds BlockSize bytes: a frame's data are counted,
  // not scanned, up to the block size. SeqNo and Chain are the link's: a numbered bid sets the
  // acknowledgement mode, an acknowledgement moves the check counters, a good CRC frame the
  // chain.
  FrameDecoder(uint8_t* Buffer, int32_t BlockSize, TfrmSetSeqNo& SeqNo, CrcChain& Chain);

  // A sending link waits for acknowledgements: there only DLE sequences and a competing bid
  // start anything, every other byte is dropped.
  void SetSending(bool Sending) { sending_ = Sending; }

  // Takes the next byte of the line. A byte that breaks off a sequence is examined again as the
  // start of the next one, so that a stray byte cannot hide what follows it.
  RxEvent Feed(uint8_t Byte);

  // While a frame's data are coming in (after their first byte): the room left for them in the
  // buffer, so that a reader holding more of them can store a run at once and report it with
  // DataStored. None outside a frame's data.
  std::optional<std::span<uint8_t>> DataRoom();
  void DataStored(int32_t Count);

  // Whether a data frame is under way: its data or its check bytes are due.
  bool InFrame() const {
    return state_ == State::kText || state_ == State::kCheck1 || state_ == State::kCheck2;
  }
  // The bytes of the buffer written so far: a frame's data, or the modem text after its 'N'.
  int32_t Count() const { return count_; }
  // How many of the last bytes fed belong to the sequence under way, or, right after an event,
  // to the sequence that made it (its lead byte included). The bytes fed before them that
  // belong to no event were dropped.
  int32_t SequenceLength() const { return sequence_; }

 private:
  enum class State {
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
  // What one byte does: completes an event, goes on, or breaks off the sequence so that the
  // byte is examined as a lead byte.
  struct Step {
    enum Kind { kGoOn, kEvent, kHold } kind;
    RxEvent event = RxEvent::kNothing;
  };

  Step Classify(uint8_t byte);
  void OnLead(uint8_t byte);
  State LeadState(uint8_t byte) const;
  Step MoveTo(State next);
  Step Complete(RxEvent event);
  Step Expect(uint8_t byte, uint8_t expected, State next);
  Step ExpectLast(uint8_t byte, uint8_t expected, RxEvent event);
  bool Store(uint8_t byte);
  bool CrcFrames() const { return UsesCrcFrames(seqNo_); }
  Step OnText(uint8_t byte);
  Step OnCheck1(uint8_t byte);
  Step OnCheck2(uint8_t byte);
  Step OnEnquiry3(uint8_t byte);
  Step OnNumberedEnquiryEnd(uint8_t byte);
  Step OnCarrier(uint8_t byte);
  Step OnDle2(uint8_t byte);

  uint8_t* const buffer_;
  const int32_t blockSize_;
  TfrmSetSeqNo& seqNo_;
  CrcChain& chain_;
  bool sending_ = false;

  State state_ = State::kIdle;
  uint8_t bcc_ = 0;
  int32_t count_ = 0;
  uint16_t frameCrc_ = 0;
  size_t carrierSeen_ = 0;  // bytes of the modem's text after 'N' matched so far
  int32_t sequence_ = 0;
};

}  // namespace qencom
