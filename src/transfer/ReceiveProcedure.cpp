// The receiving procedure: answers the remote station's enquiry, then one block per call.
#include <string>
#include <vector>

#include "link/QENCOM.h"
#include "platform/Trace.h"
#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

constexpr int32_t kRetryLimit = 6;  // the seventh damaged block or silence ends the call
constexpr int32_t kBlockSeconds = 3;
constexpr int32_t kModemEnquirySeconds = 21;
constexpr int32_t kNoLimit = 0;

}  // namespace

int32_t TMdQencom::ReceiveProcedure(void* Buffer) {
  platform::DebugOutput("enter");
  if (FLinkState == kLinkClosed) {
    int32_t reopened = ReopenLink();
    if (reopened != kOk) return reopened;
  }
  if (FLinkState != kLinkOpen && FLinkState != kLinkReceiving) return FResult = kNotAllowed;

  auto end = [&] {
    platform::DebugOutput("exit " + std::to_string(FResult));
    return FResult;
  };
  // The kind of acknowledgement sent last, for a damaged block or a reply request.
  auto repeatAck = [&] {
    PurgeBoth();
    SendAck(FAckIndex == 1 ? kAck0Kind : kAck1Kind);
  };

  int32_t damaged = 0;
  int32_t silences = 0;
  bool enquirySeen = false;
  for (;;) {
    if (FLinkState == kLinkOpen) {
      FResult = ReceiveFrame(FRecvBuf.data(), FModemUseFLG ? kModemEnquirySeconds : kNoLimit);
      switch (FResult) {
        case kRxEnquiry:
          SendAck(kAck0Kind);
          FLinkState = kLinkReceiving;
          enquirySeen = true;
          if (FEnqOnly == 1) {
            FEnqOnly = 0;
            return FSeqNo->FMode != TfrmSetSeqNo::kPlain ? int32_t{kRxEnquiryNumbered}
                                                         : int32_t{kRxEnquiry};
          }
          continue;
        case kAborted:
        case kPortError:
          return end();
        case kTimeout:
          SendControl(kDisconnectSeq);
          return end();
        case kRxDisconnect:
          continue;
        default:
          FResult = kProtocolError;
          return end();
      }
    }

    FResult = ReceiveFrame(Buffer, kBlockSeconds);
    switch (FResult) {
      case kOk:
        SendAck(FAckIndex == 0 ? kAck0Kind : kAck1Kind);
        FAckIndex ^= 1;
        return end();
      case kAborted:
      case kPortError:
        return end();
      case kRxEndOfTransmission:
        FResult = kEndOfTransmission;
        return end();
      case kRxEnquiry:
        if (!enquirySeen) {
          FResult = kProtocolError;
          return end();
        }
        SendAck(kAck0Kind);  // the remote station repeated the enquiry we answered
        continue;
      case kBlockCheckError:
        if (++damaged > kRetryLimit) return end();
        repeatAck();
        continue;
      case kTimeout:
        if (++silences > kRetryLimit) return end();
        continue;
      case kRxReplyRequest:
        repeatAck();
        continue;
      case kRxDisconnect:
        SendControl(kDisconnectSeq);
        FResult = kProtocolError;
        return end();
      default:
        FResult = kProtocolError;
        return end();
    }
  }
}

int32_t TMdQencom::AwaitEnquiry() {
  std::vector<uint8_t> scratch(kMaxBlockSize);
  FEnqOnly = 1;
  int32_t result = ReceiveProcedure(scratch.data());
  FEnqOnly = 0;
  return result;
}

}  // namespace qencom
