// Frame transmission: control sequences raw, host data raw or as one data frame with the
// block check of the link's acknowledgement mode, built whole by the encoder and handed to the
// port component as one request (the paced variant hands over the data in pieces). The bytes
// leave the line later.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "link/Line.h"
#include "platform/Clock.h"
#include "protocol/BlockCheck.h"
#include "protocol/ControlSequences.h"
#include "protocol/FrameEncoder.h"

namespace qencom {

namespace {

constexpr uint32_t kSendPauseMs = 1;  // before every send, framed or raw
constexpr int32_t kPacedPieceSize = 1024;
constexpr uint32_t kPacedPiecePauseMs = 100;  // after every piece, the last one included
// What makes up the cut end of a frame: neither a lead byte nor ETX.
constexpr uint8_t kCutFill = 0x00;

// What distinguishes the paced variant: it ignores the host's port-exists flag and hands the
// data of a CRC frame over in pieces with a pause after each.
struct SendRules {
  bool honoursPortExist;
  bool pacesCrcData;
};
constexpr SendRules kUnpaced{true, false};
constexpr SendRules kPaced{false, true};

}  // namespace

class Line::FrameSender {
 public:
  FrameSender(Line& link, SendRules rules) : link_(link), rules_(rules) {}

  // A frame's check as the chain's own flag says (the frame layer's exports), or as the mode
  // of the procedures' data frame asks.
  ResultCode Send(const void* data, int32_t count, uint8_t framed) {
    return SendBytes(static_cast<const uint8_t*>(data), count, framed != 0, std::nullopt);
  }
  ResultCode SendData(const void* data, int32_t count, CheckMode mode) {
    return SendBytes(static_cast<const uint8_t*>(data), count, true, mode);
  }

 private:
  ResultCode SendBytes(const uint8_t* data, int32_t count, bool framed,
                       std::optional<CheckMode> mode) {
    platform::SleepMs(kSendPauseMs);
    ResultCode result = kOk;
    if (!framed) {
      if (PortMissing()) return kPortError;
      if (IsDisconnect(data, count) && BrokenOff()) EndCutFrame();
      if (!link_.FComm->TransData(data, count).Ok()) result = kProtocolError;
    } else {
      // The check comes first: a CRC frame advances the chain even when the port is missing.
      const FrameCheck check = CheckFor(data, count, mode);
      if (PortMissing()) return kPortError;
      // Only the cuts since this frame started can leave the remote station inside it.
      link_.FComm->TakeCutBytes();
      // A frame's bytes are not checked on the way out: a refused frame shows as a missing
      // acknowledgement, which the procedures recover from.
      PutFrame(data, count, check);
    }
    // The bytes have been handed over all the same.
    if (link_.FAbort.load() == 1) result = kAborted;
    return result;
  }

  static bool IsDisconnect(const uint8_t* data, int32_t count) {
    return count == static_cast<int32_t>(kDisconnectSeq.size()) &&
           std::equal(kDisconnectSeq.begin(), kDisconnectSeq.end(), data);
  }

  // Whether the link is breaking off: an abort ended its last call or ends the one running.
  // Only then may a purge have cut one of our frames on its way; the purges of the procedures'
  // own steps follow a frame's answer, and their disconnects go out exactly as they are.
  bool BrokenOff() const { return link_.FAbort.load() == 1 || link_.FResult == kAborted; }

  // A purge that cut one of our frames short on its way (an abort, a recovery step while the
  // line was slow) leaves the remote station inside that frame, counting what follows as its
  // data: a disconnect now would be taken for data, and the station would wait out its
  // silences. So as many fill bytes as were cut go first, up to the data of a whole frame and
  // one byte more: they end such a frame (the byte after its data is no ETX), and a station
  // outside any frame drops them, as they start nothing.
  void EndCutFrame() {
    const int32_t fill = std::min(link_.FComm->TakeCutBytes(), link_.FBlockSize + 1);
    if (fill <= 0) return;
    const std::vector<uint8_t> bytes(static_cast<size_t>(fill), kCutFill);
    link_.FComm->TransData(bytes.data(), fill);
  }

  bool PortMissing() const {
    return (rules_.honoursPortExist && !link_.FPortExist) || !link_.FComm;
  }

  FrameCheck CheckFor(const uint8_t* data, int32_t count, std::optional<CheckMode> mode) {
    CrcChain& chain = link_.FCrc;
    if (mode == CheckMode::kNewBlock) chain.SetNewBlock(true);
    const FrameCheck check = CheckOfFrame(data, count, *link_.FSeqNo, chain);
    // The encoder takes the flag only for a CRC frame: a new block's flag set for a BCC frame
    // must not carry over to the next one.
    if (mode == CheckMode::kNewBlock) chain.SetNewBlock(false);
    return check;
  }

  void PutFrame(const uint8_t* data, int32_t count, const FrameCheck& check) {
    TCommX& comm = *link_.FComm;
    if (!(check.crc && rules_.pacesCrcData)) {
      const std::vector<uint8_t> frame = EncodeFrame(data, count, check);
      comm.TransData(frame.data(), static_cast<int32_t>(frame.size()));
      return;
    }
    comm.TransChar(kFrameHead);
    PutPaced(comm, data, count);
    const std::vector<uint8_t> tail = FrameTail(check);
    comm.TransData(tail.data(), static_cast<int32_t>(tail.size()));
  }

  static void PutPaced(TCommX& comm, const uint8_t* data, int32_t count) {
    for (int32_t done = 0; done < count;) {
      const int32_t piece = std::min(kPacedPieceSize, count - done);
      comm.TransData(data + done, piece);
      done += piece;
      platform::SleepMs(kPacedPiecePauseMs);
    }
  }

  Line& link_;
  SendRules rules_;
};

uint16_t Line::CalcCrc(const void* Data, int32_t Count, uint16_t Seed) {
  return FCrc.Restart(static_cast<const uint8_t*>(Data), Count, Seed);
}

ResultCode Line::SendFrame(const void* Data, int32_t Count, uint8_t Framed) {
  return FrameSender(*this, kUnpaced).Send(Data, Count, Framed);
}

ResultCode Line::SendFramePaced(const void* Data, int32_t Count, uint8_t Framed) {
  return FrameSender(*this, kPaced).Send(Data, Count, Framed);
}

ResultCode Line::SendDataFrame(const void* Data, Pacing Paced, CheckMode Check) {
  return FrameSender(*this, Paced == Pacing::kPaced ? kPaced : kUnpaced)
      .SendData(Data, FBlockSize, Check);
}

void Line::SendAck(uint8_t Kind) {
  SendControl(EncodeAck(*FSeqNo, Kind));
}

}  // namespace qencom
