#include "protocol/FrameEncoder.h"

#include <algorithm>

#include "protocol/ControlSequences.h"

namespace qencom {

FrameCheck CheckOfFrame(const uint8_t* Data, int32_t Count, const TfrmSetSeqNo& SeqNo,
                        CrcChain& Chain) {
  FrameCheck check;
  if (!UsesCrcFrames(SeqNo)) {
    check.bytes[0] = Bcc(Data, Count);
    check.size = 1;
    return check;
  }
  const uint16_t crc = Chain.CheckToSend(Data, Count);
  check.bytes = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xFF)};
  check.size = 2;
  check.crc = true;
  return check;
}

namespace {

// ETX and the check bytes from at.
void PutTail(const FrameCheck& check, uint8_t* at) {
  at[0] = ETX;
  std::copy_n(check.bytes.begin(), check.size, at + 1);
}

}  // namespace

std::vector<uint8_t> FrameTail(const FrameCheck& Check) {
  std::vector<uint8_t> tail(static_cast<size_t>(1 + Check.size));
  PutTail(Check, tail.data());
  return tail;
}

std::vector<uint8_t> EncodeFrame(const uint8_t* Data, int32_t Count, const FrameCheck& Check) {
  const size_t count = Count > 0 ? static_cast<size_t>(Count) : 0;
  std::vector<uint8_t> frame(1 + count + 1 + static_cast<size_t>(Check.size));
  frame[0] = kFrameHead;
  std::copy_n(Data, count, frame.begin() + 1);
  PutTail(Check, frame.data() + 1 + count);
  return frame;
}

std::array<uint8_t, 2> EncodeAck(TfrmSetSeqNo& SeqNo, uint8_t Kind) {
  return {DLE, SeqNo.MakeAck(Kind)};
}

}  // namespace qencom
