// Sequence-numbered acknowledgements: the mode of a link's acknowledgement scheme and the
// counters of the acknowledgements it sends and receives.
#pragma once

#include <cstdint>
#include <optional>

#include "link/ResultCodes.h"

namespace qencom {

// Kind bits of a numbered acknowledgement of the ACK kind (0x06 AND 0x13), and of the NAK kind
// (0x15 AND 0x13). No other pattern is an acknowledgement.
constexpr uint8_t PositiveAckKind = 0x02;
constexpr uint8_t NegativeAckKind = 0x11;

class TfrmSetSeqNo {
 public:
  // Modes.
  static constexpr int32_t kPlain = 0;
  static constexpr int32_t kNumberedAwaitingFirst = 1;
  static constexpr int32_t kNumbered = 2;

  uint8_t MakeAck(uint8_t Kind);
  // The acknowledgement a byte after DLE is (100 or 101), or the refusal or sequence error it
  // shows (21, 20); none when the byte is no acknowledgement at all.
  std::optional<ResultCode> CheckAck(uint8_t Value);
  void ResetSeq();

  int32_t FLastAck = 0;
  int32_t FAckKind = 0;
  int32_t FSendGroup = 0;
  int32_t FSendCount = 0;
  int32_t FMode = 0;
  int32_t FCheckCount = 0;
  int32_t FCheckGroup = 0;
};

}  // namespace qencom
