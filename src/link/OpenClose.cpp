// Opening, reopening, closing and aborting a link.
#include "link/QENCOM.h"
#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

constexpr int32_t kLinkBufferSize = 4096;  // both queues of the port
constexpr int32_t kLinkCharSize = 8;
constexpr int32_t kCloseReplySeconds =
    21;  // the remote station's answer to our end of transmission

}  // namespace

int32_t TMdQencom::OpenLink(int32_t PortNo, int32_t BitRate, int32_t BlockSize, bool NoFlow) {
  FLinkState = kLinkClosed;
  FPrefix[1].fill(0);
  FPrefix[2].fill(0);
  FOffHook = 0;
  if (BlockSize < kMinBlockSize || BlockSize > kMaxBlockSize) return FResult = kNotAllowed;
  if (!FPortExist) return FResult = kPortError;

  FBlockSize = BlockSize;
  FLinkState = kLinkOpen;
  FResult = kOk;
  FAckIndex = 1;
  FAbort.store(0);
  try {
    FComm = std::make_unique<TCommX>();
    FComm->SetPortNo(PortNo);
    FComm->SetBitRate(BitRate);
    FComm->SetBufLenTrans(kLinkBufferSize);
    FComm->SetBufLenReceive(kLinkBufferSize);
    FComm->SetCharSize(kLinkCharSize);
    FComm->SetFlowCtrl(cfcRtsCts);
    FComm->SetParityBit(cpbNone);
    FComm->SetStopBit(csb1);
    FComm->SetFlowCtrl(NoFlow ? cfcNone : cfcRtsCts);
    FComm->JetEye = NoFlow;
    FComm->Open();
    FComm->PurgeTrans();
    FComm->PurgeReceive();
  } catch (...) {
    // The reason is not passed on: the link reports a port error and may retry later.
    FResult = kPortError;
    FLinkState = kLinkClosed;
    FComm.reset();
  }
  FSeqNo->ResetSeq();
  FNewCrc = 0;
  FLastCrc = 0;

  const int32_t result = FResult;
  if (FOpenState == kOpenNone) {
    if (result == kOk) {
      FOpenState = kOpenPortOpened;
    } else {
      FSavedPortNo = PortNo;
      FSavedBitRate = BitRate;
      FSavedBlockSize = BlockSize;
      FSavedNoFlow = NoFlow ? 1 : 0;
      FOpenState = kOpenReopenPending;
    }
    return kOk;
  }
  if (result == kOk) FOpenState = kOpenPortOpened;
  return result;
}

int32_t TMdQencom::ReopenLink() {
  if (FOpenState == kOpenPortOpened) return kOk;
  if (FOpenState == kOpenNone) return FResult = kNotAllowed;
  int32_t result;
  do {
    WaitSeconds(1);
    if (FAbort.load() != 0) return kAborted;
    result = OpenLink(FSavedPortNo, FSavedBitRate, FSavedBlockSize, FSavedNoFlow != 0);
  } while (result != kOk);
  FOpenState = kOpenPortOpened;
  return kOk;
}

int32_t TMdQencom::CloseLink(bool TurnAround) {
  if (FLinkState == kLinkClosed) return FResult;
  if (FResult == kTurnedAround) FResult = kNotAllowed;

  // A close that could not write its end sequences, because the port failed or its device went
  // away before the port was closed, reports a port error: the remote station never heard the
  // end. The port is released all the same.
  bool endSequencesSent = false;
  bool endSequenceLost = false;
  auto portGone = [this] { return !FComm || FComm->PortLost(); };
  auto sendEnd = [&](const auto& sequence) {
    endSequencesSent = true;
    const int32_t sent = SendControl(sequence);
    if (sent == kProtocolError || sent == kPortError || portGone()) endSequenceLost = true;
    return endSequenceLost ? int32_t{kPortError} : sent;
  };

  if (FResult == kOk || FResult == kEndOfTransmission) {
    switch (FLinkState) {
      case kLinkSending:
        FResult = sendEnd(kEndOfTransmissionSeq);
        while (FResult == kOk) {
          const int32_t code = ReceiveFrame(FRecvBuf.data(), kCloseReplySeconds);
          if (code == kRxDisconnect || code == kTimeout) {
            sendEnd(kDisconnectSeq);
            break;
          }
          if (code == kRxEnquiry) {
            if (TurnAround) {
              // The remote station bids for the line: accept the bid as a receiving station
              // does, so that its first block follows.
              SendAck(kAck0Kind);
              FLinkState = kLinkReceiving;
              FAckIndex = 1;
              FResult = kTurnedAround;
            }
            break;
          }
          if (code == kAckRefused || code == kAborted || code == kPortError) FResult = code;
          // Anything else (acknowledgements, sequence errors, DLE ENQ): listen again.
        }
        break;
      case kLinkReceiving:
        if (FResult == kEndOfTransmission) {
          WaitSeconds(1);
          sendEnd(kDisconnectSeq);
          sendEnd(kDisconnectSeq);
          if (!endSequenceLost) {
            WaitSeconds(1);
            sendEnd(kDisconnectSeq);
          }
          FResult = kOk;
        } else {
          FResult = kNotAllowed;  // the remote station has not ended its transmission
        }
        break;
      default:
        break;
    }
  }
  if (FResult == kTurnedAround) return kTurnedAround;
  if (FResult != kAborted) WaitSeconds(1);
  // The last sequence had this second to leave; a device that is gone now may have taken it
  // with it.
  if (endSequencesSent && portGone()) endSequenceLost = true;
  if (endSequenceLost) FResult = kPortError;
  ReleasePort(true, LineOrder::DtrFirst);
  FLinkState = kLinkClosed;
  FOpenState = kOpenNone;
  return FResult;
}

int32_t TMdQencom::AbortLink(int32_t Code) {
  if (FOpenState == kOpenReopenPending) FAbort.store(1);
  FResult = FLinkState == kLinkClosed ? int32_t{kNotAllowed} : Code;
  return FResult;
}

void TMdQencom::ClosePort() {
  if (FLinkState == kLinkClosed) return;
  ReleasePort(false, LineOrder::None);
  FLinkState = kLinkClosed;
  FOpenState = kOpenNone;
}

int32_t TMdQencom::ResetLink() {
  FLinkState = kLinkOpen;
  FResult = kOk;
  FAckIndex = 1;
  FAbort.store(0);
  FSeqNo->ResetSeq();
  FNewCrc = 0;
  FLastCrc = 0;
  FPrevCrc = 0;
  return kOk;
}

}  // namespace qencom
