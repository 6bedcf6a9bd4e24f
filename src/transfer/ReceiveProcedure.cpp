// The receiving procedure: answers the remote station's enquiry, then one block per call.
#include <string>
#include <vector>

#include "link/QENCOM.h"
#include "platform/Trace.h"
#include "protocol/ControlSequences.h"
#include "transfer/Verdict.h"

namespace qencom {

namespace {

constexpr int32_t kRetryLimit = 6;  // the seventh damaged block or silence ends the call
constexpr int32_t kBlockSeconds = 3;
constexpr int32_t kModemEnquirySeconds = 21;
constexpr int32_t kNoLimit = 0;

}  // namespace

// One call of the receiving procedure. Its budgets live for the call only.
class TMdQencom::ReceiveRun {
 public:
  ReceiveRun(TMdQencom& link, void* buffer, ReceiveMode mode)
      : link_(link), buffer_(buffer), mode_(mode) {}

  ResultCode Run() {
    platform::DebugOutput("enter");
    link_.FBlockRetries = 0;
    link_.FRetryCause = kOk;
    if (link_.FLinkState == kLinkClosed) {
      const ResultCode reopened = link_.ReopenLink();
      if (reopened != kOk) return reopened;
    }
    if (link_.FLinkState != kLinkOpen && link_.FLinkState != kLinkReceiving)
      return link_.FResult = kNotAllowed;

    for (;;) {
      const Verdict verdict = link_.FLinkState == kLinkOpen ? OnEnquiryWait() : OnBlockWait();
      if (!verdict.IsDone()) continue;
      link_.FResult = verdict.Code();
      // An enquiry-only call ends with the enquiry it answered; the host learns from the
      // result which acknowledgements are in force, and gets no exit line.
      if (mode_ == ReceiveMode::kEnquiryOnly && verdict.Code() == kRxEnquiry)
        return EnquiryResult();
      platform::DebugOutput("exit " + std::to_string(link_.FResult));
      return link_.FResult;
    }
  }

 private:
  // Link state 1: the remote station's bid is awaited, in the link's own buffer, so that a
  // call that ends here leaves the host's buffer untouched.
  Verdict OnEnquiryWait() {
    const int32_t seconds = link_.FModemUseFLG ? kModemEnquirySeconds : kNoLimit;
    const ResultCode code = link_.FResult = link_.ReceiveFrame(link_.FRecvBuf.data(), seconds);
    switch (code) {
      case kRxEnquiry:
        link_.SendAck(kAck0Kind);
        link_.FLinkState = kLinkReceiving;
        enquirySeen_ = true;
        if (mode_ == ReceiveMode::kEnquiryOnly) return Verdict::Done(kRxEnquiry);
        return Verdict::ListenAgain();
      case kAborted:
      case kPortError:
        return Verdict::Done(code);
      case kTimeout:
        link_.SendControl(kDisconnectSeq);
        return Verdict::Done(kTimeout);
      case kRxDisconnect:  // the end of an earlier transfer
        return Verdict::ListenAgain();
      default:
        return Verdict::Done(kProtocolError);
    }
  }

  // Link state 3: a block is awaited, straight into the host's buffer.
  Verdict OnBlockWait() {
    const ResultCode code = link_.FResult = link_.ReceiveFrame(buffer_, kBlockSeconds);
    switch (code) {
      case kOk:
        link_.SendAck(link_.FAckIndex == 0 ? kAck0Kind : kAck1Kind);
        link_.FAckIndex ^= 1;
        return Verdict::Done(kOk);
      case kAborted:
      case kPortError:
        return Verdict::Done(code);
      case kRxEndOfTransmission:
        return Verdict::Done(kEndOfTransmission);
      case kRxEnquiry:
        if (!enquirySeen_) return Verdict::Done(kProtocolError);
        link_.SendAck(kAck0Kind);  // the remote station repeated the enquiry we answered
        return Verdict::ListenAgain();
      case kBlockCheckError:
        if (++damaged_ > kRetryLimit) return Verdict::Done(kBlockCheckError);
        ++link_.FBlockRetries;
        link_.FRetryCause = code;
        RepeatAck();
        return Verdict::ListenAgain();
      case kTimeout:
        if (++silences_ > kRetryLimit) return Verdict::Done(kTimeout);
        ++link_.FBlockRetries;
        link_.FRetryCause = code;
        return Verdict::ListenAgain();
      case kRxReplyRequest:
        RepeatAck();
        return Verdict::ListenAgain();
      case kRxDisconnect:
        link_.SendControl(kDisconnectSeq);
        return Verdict::Done(kProtocolError);
      default:
        return Verdict::Done(kProtocolError);
    }
  }

  // The kind of acknowledgement sent last, for a damaged block or a reply request.
  void RepeatAck() {
    link_.PurgeBoth();
    link_.SendAck(link_.FAckIndex == 1 ? kAck0Kind : kAck1Kind);
  }

  ResultCode EnquiryResult() const {
    return link_.FSeqNo->FMode != TfrmSetSeqNo::kPlain ? kRxEnquiryNumbered : kRxEnquiry;
  }

  TMdQencom& link_;
  void* const buffer_;
  const ReceiveMode mode_;

  int32_t damaged_ = 0;
  int32_t silences_ = 0;
  bool enquirySeen_ = false;  // an enquiry was answered during this call
};

ResultCode TMdQencom::ReceiveProcedure(void* Buffer) {
  return ReceiveRun(*this, Buffer, ReceiveMode::kBlocks).Run();
}

ResultCode TMdQencom::AwaitEnquiry() {
  // Called in link state 3 the procedure receives a block; the host does not want it.
  std::vector<uint8_t> scratch(kMaxBlockSize);
  return ReceiveRun(*this, scratch.data(), ReceiveMode::kEnquiryOnly).Run();
}

}  // namespace qencom
