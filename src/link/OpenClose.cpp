// Opening, reopening, closing and aborting a link.
#include <string>

#include "link/Line.h"
#include "platform/Trace.h"
#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

constexpr int32_t kLinkBufferSize = 4096;  // both queues of the port
constexpr int32_t kLinkCharSize = 8;
constexpr int32_t kCloseReplySeconds =
    21;  // the remote station's answer to our end of transmission
// The bytes still queued at a close get the time they need on the line, and this much more,
// to leave; one turn of the wait for them.
constexpr uint32_t kLeaveMarginMs = 500;
constexpr uint32_t kLeaveTurnMs = 10;

}  // namespace

ResultCode Line::OpenLink(int32_t PortNo, int32_t BitRate, int32_t BlockSize, bool NoFlow) {
  FLinkState = kLinkClosed;
  for (LinePart* part : FParts) part->Opening();
  if (BlockSize < kMinBlockSize || BlockSize > kMaxBlockSize) return FResult = kNotAllowed;
  if (!FPortExist) return FResult = kPortError;

  FBlockSize = BlockSize;
  ResetProtocol(PrevCrc::kKeep);
  // The link holds the component only once its port is open.
  FComm.reset();
  auto comm = std::make_unique<TCommX>();
  comm->WatchAbortFlag(&FAbort);
  // The settings of a closed component only take effect at Open, which applies them all.
  comm->SetPortNo(PortNo);
  comm->SetBitRate(BitRate);
  comm->SetBufLenTrans(kLinkBufferSize);
  comm->SetBufLenReceive(kLinkBufferSize);
  comm->SetCharSize(kLinkCharSize);
  comm->SetParityBit(cpbNone);
  comm->SetStopBit(csb1);
  // The flow control is set once, together with JetEye (the bit rate signalled on DTR and
  // RTS), which goes with it.
  comm->SetFlowCtrl(NoFlow ? cfcNone : cfcRtsCts);
  comm->JetEye = NoFlow;
  if (const CommResult opened = comm->Open(); opened.Ok()) {
    comm->PurgeTrans();
    comm->PurgeReceive();
    FComm = std::move(comm);
  } else {
    // The link reports a port error and may retry later; the reason goes to the trace.
    platform::DebugOutput("OpenLink: port " + std::to_string(PortNo) + ": " + opened.Failure());
    FResult = kPortError;
    FLinkState = kLinkClosed;
  }

  const ResultCode result = FResult;
  if (FOpenState == kOpenNone) {
    if (result == kOk) {
      FOpenState = kOpenPortOpened;
    } else {
      FSaved = {PortNo, BitRate, BlockSize, static_cast<uint8_t>(NoFlow ? 1 : 0)};
      FOpenState = kOpenReopenPending;
    }
    return kOk;
  }
  if (result == kOk) FOpenState = kOpenPortOpened;
  return result;
}

ResultCode Line::ReopenLink() {
  if (FOpenState == kOpenPortOpened) return kOk;
  if (FOpenState == kOpenNone) return FResult = kNotAllowed;
  ResultCode result;
  do {
    WaitSeconds(1);
    if (FAbort.load() != 0) return kAborted;
    result = OpenLink(FSaved.FSavedPortNo, FSaved.FSavedBitRate, FSaved.FSavedBlockSize,
                      FSaved.FSavedNoFlow != 0);
  } while (result != kOk);
  FOpenState = kOpenPortOpened;
  return kOk;
}

// The end sequences of a close, and whether the remote station can have heard them. A close
// that could not write them, because the port failed or its device went away before the port
// was closed, reports a port error: the remote station never heard the end. The port is
// released all the same.
class Line::EndSequences {
 public:
  explicit EndSequences(Line& link) : link_(link) {}

  // Sends one sequence; a lost one reports a port error.
  template <size_t N>
  ResultCode Send(const std::array<uint8_t, N>& sequence) {
    sent_ = true;
    const ResultCode result = link_.SendControl(sequence);
    if (result == kProtocolError || result == kPortError || PortGone()) lost_ = true;
    return lost_ ? kPortError : result;
  }

  bool Lost() const { return lost_; }

  // The last sequence had the pause before the release to leave; a device that is gone now may
  // have taken it with it.
  bool LostOnTheWay() {
    if (sent_ && PortGone()) lost_ = true;
    return lost_;
  }

 private:
  bool PortGone() const { return !link_.FComm || link_.FComm->PortLost(); }

  Line& link_;
  bool sent_ = false;
  bool lost_ = false;
};

ResultCode Line::CloseLink(bool TurnAround) {
  if (FLinkState == kLinkClosed) return FResult;
  if (FResult == kTurnedAround) FResult = kNotAllowed;

  EndSequences ends(*this);
  if (FResult == kOk || FResult == kEndOfTransmission) {
    switch (FLinkState) {
      case kLinkSending:
        FResult = EndSending(ends, TurnAround);
        break;
      case kLinkReceiving:
        FResult = EndReceiving(ends);
        break;
      default:  // link state 1: no transfer to end
        break;
    }
  }
  if (FResult == kTurnedAround) return kTurnedAround;
  // The remote station gets a second to take the last sequence in before the line drops; an
  // aborting host does not wait for it.
  if (FResult != kAborted) WaitSeconds(1);
  LetOutputLeave();
  if (ends.LostOnTheWay()) FResult = kPortError;
  ReleasePort(true, LineOrder::DtrFirst);
  FLinkState = kLinkClosed;
  FOpenState = kOpenNone;
  return FResult;
}

ResultCode Line::EndSending(EndSequences& ends, bool TurnAround) {
  ResultCode result = ends.Send(kEndOfTransmissionSeq);
  while (result == kOk) {
    const ResultCode code = ReceiveFrame(FRecvBuf.data(), kCloseReplySeconds);
    if (code == kRxDisconnect || code == kTimeout) {
      ends.Send(kDisconnectSeq);
      return result;
    }
    if (code == kRxEnquiry) {
      if (!TurnAround) return result;
      // The remote station bids for the line: accept the bid as a receiving station does, so
      // that its first block follows.
      SendAck(kAck0Kind);
      FLinkState = kLinkReceiving;
      FAckIndex = 1;
      return kTurnedAround;
    }
    if (code == kAckRefused || code == kAborted || code == kPortError) return code;
    // Anything else (acknowledgements, sequence errors, DLE ENQ): listen again.
  }
  return result;
}

ResultCode Line::EndReceiving(EndSequences& ends) {
  // The remote station has not ended its transmission: there is nothing to answer.
  if (FResult != kEndOfTransmission) return kNotAllowed;
  // After its end of transmission the remote sender waits for our disconnect. A second's pause
  // first, so that it is listening when the disconnect comes; the disconnect twice, so that one
  // damaged on the line does not lose the answer; and once more a second later, for a sender
  // that missed both. Once the port has failed, the third would go nowhere.
  WaitSeconds(1);
  ends.Send(kDisconnectSeq);
  ends.Send(kDisconnectSeq);
  if (!ends.Lost()) {
    WaitSeconds(1);
    ends.Send(kDisconnectSeq);
  }
  return kOk;
}

// Closing the port discards what it has not sent yet, and the last thing a host hands over
// before it closes is usually the disconnect that the remote station waits for: an aborting
// host closes without the pause that would let it leave. So the close lets the queued bytes
// leave first, for as long as they need at the line's rate; a line that does not take them
// (flow control held, a device gone) keeps the close no longer than that.
void Line::LetOutputLeave() {
  if (!FComm) return;
  const int32_t queued = FComm->TransLength();
  if (queued <= 0) return;
  StartTimeout(FComm->LineTimeMs(queued) + kLeaveMarginMs);
  while (FComm->TransLength() > 0 && !FComm->PortLost() && !Expired()) {
    platform::ProcessMessages();
    platform::WaitForMessages(kLeaveTurnMs);
  }
}

ResultCode Line::AbortLink(int32_t Code) {
  if (FOpenState == kOpenReopenPending) FAbort.store(1);
  // The host may name any code: the next close acts on it as on a result of its own.
  FResult = FLinkState == kLinkClosed ? kNotAllowed : static_cast<ResultCode>(Code);
  return FResult;
}

void Line::ClosePort() {
  if (FLinkState == kLinkClosed) return;
  ReleasePort(false, LineOrder::None);
  FLinkState = kLinkClosed;
  FOpenState = kOpenNone;
}

ResultCode Line::ResetLink() {
  ResetProtocol(PrevCrc::kClear);
  return kOk;
}

void Line::ResetProtocol(PrevCrc Previous) {
  FLinkState = kLinkOpen;
  FResult = kOk;
  FAckIndex = 1;
  FAbort.store(0);
  FSeqNo->ResetSeq();
  FCrc.Reset(Previous);
  for (LinePart* part : FParts) part->Restarting();
}

}  // namespace qencom
