// Sequence-numbered acknowledgements: the mode of a link's acknowledgement scheme and the
// counters of the acknowledgements it sends and receives.
#pragma once

#include <cstdint>
#include <optional>

namespace qencom {

// Kind bits of a numbered acknowledgement of the ACK kind (0x06 AND 0x13), and of the NAK kind
// (0x15 AND 0x13). No other pattern is an acknowledgement.
constexpr uint8_t PositiveAckKind = 0x02;
constexpr uint8_t NegativeAckKind = 0x11;

// What a received acknowledgement byte is.
enum class AckCheck {
  kAck0,           // of the ACK0 kind (and in sequence, when numbered)
  kAck1,           // of the ACK1 kind
  kRefused,        // a numbered refusal, or a first numbered answer that is not number 0 of
                   // the positive kind
  kOutOfSequence,  // a numbered acknowledgement whose number does not follow
};

// The kind a numbered acknowledgement byte shows (kAck0 or kAck1), none for a pattern of
// neither kind; and its number, 0..31.
std::optional<AckCheck> NumberedAckKind(uint8_t Value);
int32_t NumberedAckNumber(uint8_t Value);

class TfrmSetSeqNo {
 public:
  // Modes.
  static constexpr int32_t kPlain = 0;
  static constexpr int32_t kNumberedAwaitingFirst = 1;
  static constexpr int32_t kNumbered = 2;

  uint8_t MakeAck(uint8_t Kind);
  // What a byte after DLE is as an acknowledgement; none when it is no acknowledgement at all.
  std::optional<AckCheck> CheckAck(uint8_t Value);
  void ResetSeq();
  // A remote station's numbered bid: its first numbered acknowledgement is awaited.
  void AwaitFirstNumbered() { FMode = kNumberedAwaitingFirst; }

  int32_t FLastAck = 0;
  int32_t FAckKind = 0;
  int32_t FSendGroup = 0;
  int32_t FSendCount = 0;
  int32_t FMode = 0;
  int32_t FCheckCount = 0;
  int32_t FCheckGroup = 0;
};

}  // namespace qencom
