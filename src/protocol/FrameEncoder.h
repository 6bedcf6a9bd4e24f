// What goes on the line, built whole: a data frame (STX, the data, ETX, the block check of the
// acknowledgement mode) and the acknowledgement sequence, each into one buffer so that it can
// leave in one write.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "protocol/BlockCheck.h"
#include "protocol/ChkSeqNo.h"

namespace qencom {

// A data frame's check as it goes on the line: the BCC, or the chained CRC high byte first.
struct FrameCheck {
  std::array<uint8_t, 2> bytes{};
  int32_t size = 0;
  bool crc = false;
};

// The check of a frame of these data in the link's acknowledgement mode; a CRC frame moves the
// chain on when it is the first transmission of its block.
FrameCheck CheckOfFrame(const uint8_t* Data, int32_t Count, const TfrmSetSeqNo& SeqNo,
                        CrcChain& Chain);

// The bytes in front of a frame's data, and those behind them (ETX and the check).
constexpr uint8_t kFrameHead = STX;
std::vector<uint8_t> FrameTail(const FrameCheck& Check);

// The whole frame: head, data, tail.
std::vector<uint8_t> EncodeFrame(const uint8_t* Data, int32_t Count, const FrameCheck& Check);

// DLE and the acknowledgement byte of the kind (ACK or NAK) in the link's numbering mode; a
// numbered one moves the sending counters on.
std::array<uint8_t, 2> EncodeAck(TfrmSetSeqNo& SeqNo, uint8_t Kind);

}  // namespace qencom
