#include "protocol/FrameEncoder.h"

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

std::vector<uint8_t> FrameTail(const FrameCheck& Check) {
  std::vector<uint8_t> tail{ETX};
  tail.insert(tail.end(), Check.bytes.begin(), Check.bytes.begin() + Check.size);
  return tail;
}

std::vector<uint8_t> EncodeFrame(const uint8_t* Data, int32_t Count, const FrameCheck& Check) {
  const std::vector<uint8_t> tail = FrameTail(Check);
  std::vector<uint8_t> frame;
  frame.reserve(static_cast<size_t>(Count > 0 ? Count : 0) + 1 + tail.size());
  frame.push_back(kFrameHead);
  if (Count > 0) frame.insert(frame.end(), Data, Data + Count);
  frame.insert(frame.end(), tail.begin(), tail.end());
  return frame;
}

std::array<uint8_t, 2> EncodeAck(TfrmSetSeqNo& SeqNo, uint8_t Kind) {
  return {DLE, SeqNo.MakeAck(Kind)};
}

}  // namespace qencom
