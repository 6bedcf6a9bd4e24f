// The receiving procedure: answers the remote station's enquiry, then one block per call.
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "protocol/ControlSequences.h"
#include "transfer/Transfer.h"
#include "transfer/Verdict.h"

namespace qencom {

namespace {

constexpr int32_t kRetryLimit = QENCOM_RETRIES;  // the next damaged block or silence ends the call
constexpr int32_t kBlockSeconds = QENCOM_SILENCE_SECONDS;
constexpr int32_t kModemEnquirySeconds = 21;
constexpr int32_t kNoLimit = 0;

}  // namespace

// One call of the receiving procedure. Its budgets live for the call only.
class Transfer::ReceiveRun {
 public:
  ReceiveRun(Transfer& transfer, void* buffer, ReceiveMode mode)
      : transfer_(transfer), line_(transfer.line_), buffer_(buffer), mode_(mode) {}

  ResultCode Run() {
    platform::DebugOutput("enter");
    transfer_.FBlockRetries = 0;
    transfer_.FRetryCause = kOk;
    if (line_.LinkState() == kLinkClosed) {
      const ResultCode reopened = line_.ReopenLink();
      if (reopened != kOk) return reopened;
    }
    if (line_.LinkState() != kLinkOpen && line_.LinkState() != kLinkReceiving)
      return line_.SetResult(kNotAllowed);

    for (;;) {
      const Verdict verdict = line_.LinkState() == kLinkOpen ? OnEnquiryWait() : OnBlockWait();
      if (!verdict.IsDone()) continue;
      line_.SetResult(verdict.Code());
      // An enquiry-only call ends with the enquiry it answered; the host learns from the
      // result which acknowledgements are in force, and gets no exit line.
      if (mode_ == ReceiveMode::kEnquiryOnly && verdict.Code() == kRxEnquiry)
        return EnquiryResult();
      platform::DebugOutput("exit " + std::to_string(line_.Result()));
      return line_.Result();
    }
  }

 private:
  // Link state 1: the remote station's bid is awaited, in the link's own buffer, so that a
  // call that ends here leaves the host's buffer untouched.
  Verdict OnEnquiryWait() {
    const int32_t seconds = line_.OverModem() ? kModemEnquirySeconds : kNoLimit;
    const ResultCode code = line_.SetResult(line_.ReceiveFrame(line_.Work().data(), seconds));
    switch (code) {
      case kRxEnquiry:
        line_.SendAck(kAck0Kind);
        line_.EnterReceiving();
        enquirySeen_ = true;
        if (mode_ == ReceiveMode::kEnquiryOnly) return Verdict::Done(kRxEnquiry);
        return Verdict::ListenAgain();
      case kAborted:
      case kPortError:
        return Verdict::Done(code);
      case kTimeout:
        line_.SendControl(kDisconnectSeq);
        return Verdict::Done(kTimeout);
      case kRxDisconnect:  // the end of an earlier transfer
        return Verdict::ListenAgain();
      default:
        return Verdict::Done(kProtocolError);
    }
  }

  // Link state 3: a block is awaited, straight into the host's buffer.
  Verdict OnBlockWait() {
    const ResultCode code = line_.SetResult(line_.ReceiveFrame(buffer_, kBlockSeconds));
    switch (code) {
      case kOk:
        line_.SendAck(line_.AckIndex() == 0 ? kAck0Kind : kAck1Kind);
        line_.NextAck();
        return Verdict::Done(kOk);
      case kAborted:
      case kPortError:
        return Verdict::Done(code);
      case kRxEndOfTransmission:
        return Verdict::Done(kEndOfTransmission);
      case kRxEnquiry:
        if (!enquirySeen_) return Verdict::Done(kProtocolError);
        line_.SendAck(kAck0Kind);  // the remote station repeated the enquiry we answered
        return Verdict::ListenAgain();
      case kBlockCheckError:
        if (++damaged_ > kRetryLimit) return Verdict::Done(kBlockCheckError);
        ++transfer_.FBlockRetries;
        transfer_.FRetryCause = code;
        RepeatAck();
        return Verdict::ListenAgain();
      case kTimeout:
        if (++silences_ > kRetryLimit) return Verdict::Done(kTimeout);
        ++transfer_.FBlockRetries;
        transfer_.FRetryCause = code;
        return Verdict::ListenAgain();
      case kRxReplyRequest:
        RepeatAck();
        return Verdict::ListenAgain();
      case kRxDisconnect:
        line_.SendControl(kDisconnectSeq);
        return Verdict::Done(kProtocolError);
      default:
        return Verdict::Done(kProtocolError);
    }
  }

  // The kind of acknowledgement sent last, for a damaged block or a reply request.
  void RepeatAck() {
    line_.PurgeBoth();
    line_.SendAck(line_.AckIndex() == 1 ? kAck0Kind : kAck1Kind);
  }

  ResultCode EnquiryResult() const { return line_.Numbered() ? kRxEnquiryNumbered : kRxEnquiry; }

  Transfer& transfer_;
  Line& line_;
  void* const buffer_;
  const ReceiveMode mode_;

  int32_t damaged_ = 0;
  int32_t silences_ = 0;
  bool enquirySeen_ = false;  // an enquiry was answered during this call
};

ResultCode Transfer::Receive(void* Buffer) {
  return ReceiveRun(*this, Buffer, ReceiveMode::kBlocks).Run();
}

ResultCode Transfer::AwaitEnquiry() {
  // Called in link state 3 the procedure receives a block; the host does not want it.
  std::vector<uint8_t> scratch(kMaxBlockSize);
  return ReceiveRun(*this, scratch.data(), ReceiveMode::kEnquiryOnly).Run();
}

}  // namespace qencom
