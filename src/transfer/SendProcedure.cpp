// The sending procedure: one block per call, bidding for the line first when the link is not
// yet sending.
#include "link/QENCOM.h"
#include "protocol/ControlSequences.h"
#include "transfer/Verdict.h"

namespace qencom {

namespace {

constexpr int32_t kRetryLimit = 6;  // the seventh occurrence of a kind ends the call
constexpr int32_t kAnswerSeconds = 3;
constexpr uint32_t kRecoveryPauseMs = 500;

// What goes out again after the recovery step of a retry.
enum class Resend {
  kBid,           // the enquiry, while the bid is outstanding
  kReplyRequest,  // ENQ ENQ, while a block is outstanding and its answer is missing
  kBlock,         // the same block, with the check it carried before
  kDisconnect,    // a refused acknowledgement is answered with the disconnect
};

}  // namespace

// One call of the sending procedure. Each kind of failure has its own budget; they never add
// up, and all of them start afresh once the bid has been accepted.
class TMdQencom::SendRun {
 public:
  SendRun(TMdQencom& link, const void* data, bool paced)
      : link_(link), data_(data), paced_(paced) {}

  ResultCode Run() {
    link_.FBlockRetries = 0;
    if (link_.FLinkState == kLinkReceiving) {
      // The station turns around and bids for the line as a sender.
      link_.FLinkState = kLinkOpen;
      link_.FAckIndex = 1;
    }
    if (link_.FLinkState != kLinkOpen && link_.FLinkState != kLinkSending)
      return link_.FResult = kNotAllowed;

    link_.FResult = Sending() ? SendNewBlock() : link_.SendControl(kEnquirySeq);
    if (link_.FResult != kOk) return link_.FResult;

    for (;;) {
      const ResultCode code = link_.FResult =
          link_.ReceiveFrame(link_.FRecvBuf.data(), kAnswerSeconds);
      const Verdict verdict = Sending() ? OnBlockAnswer(code) : OnBidAnswer(code);
      if (verdict.IsDone()) return link_.FResult = verdict.Code();
    }
  }

 private:
  bool Sending() const { return link_.FLinkState == kLinkSending; }

  // The answer to the enquiry.
  Verdict OnBidAnswer(ResultCode code) {
    switch (code) {
      case kRxAck0:  // the bid is accepted: the block follows at once
        link_.FLinkState = kLinkSending;
        link_.FResult = kOk;
        ResetBudgets();
        SendNewBlock();
        return Verdict::ListenAgain();
      case kRxAck1:  // the bid is refused
        return Retry(rejections_, kTimeout, Resend::kBid);
      case kRxEndOfTransmission:  // the end of an earlier transfer: not an answer to the bid
        return Verdict::ListenAgain();
      default:
        return OnEitherAnswer(code, Resend::kBid);
    }
  }

  // The answer to an outstanding block.
  Verdict OnBlockAnswer(ResultCode code) {
    const ResultCode expected = link_.FAckIndex == 0 ? kRxAck0 : kRxAck1;
    const ResultCode previous = link_.FAckIndex == 0 ? kRxAck1 : kRxAck0;
    // The one way to a delivered block: an acknowledgement of the expected kind, which the
    // receiver reports only for an exact acknowledgement byte of a known kind.
    if (code == expected) {
      link_.FAckIndex ^= 1;
      return Verdict::Done(kOk);
    }
    // The remote station repeated its last answer: the block did not arrive intact.
    if (code == previous) return Retry(rejections_, kBlockCheckError, Resend::kBlock);
    return OnEitherAnswer(code, Resend::kReplyRequest);
  }

  // The answers that the bid and a block treat alike; askAgain is how each asks once more.
  Verdict OnEitherAnswer(ResultCode code, Resend askAgain) {
    switch (code) {
      case kTimeout:
        return Retry(timeouts_, kTimeout, askAgain);
      case kAborted:
        link_.RecoveryStep();
        return GiveUp(kAborted);
      case kPortError:
        return Verdict::Done(kPortError);
      case kSequenceError:
        return Retry(sequenceErrors_, kSequenceError, askAgain);
      case kAckRefused:  // answered with the disconnect, and counted like the other answers
        return Retry(refusals_, kAckRefused, Resend::kDisconnect);
      case kRxDisconnect:
        link_.RecoveryStep();
        return GiveUp(kProtocolError);
      default:
        return Verdict::Done(kProtocolError);
    }
  }

  // A retry after the recovery step, unless this kind of failure has used up its budget.
  Verdict Retry(int32_t& budget, ResultCode limitResult, Resend resend) {
    link_.RecoveryStep();
    if (++budget > kRetryLimit) return GiveUp(limitResult);
    ++link_.FBlockRetries;
    SendAgain(resend);
    return Verdict::ListenAgain();
  }

  // Gives up: the disconnect, then the call's result.
  Verdict GiveUp(ResultCode result) {
    link_.SendControl(kDisconnectSeq);
    return Verdict::Done(result);
  }

  void SendAgain(Resend resend) {
    switch (resend) {
      case Resend::kBid:
        link_.SendControl(kEnquirySeq);
        return;
      case Resend::kReplyRequest:
        link_.SendControl(kReplyRequestSeq);
        return;
      case Resend::kBlock:
        link_.SendDataFrame(data_, paced_);
        return;
      case Resend::kDisconnect:
        link_.SendControl(kDisconnectSeq);
        return;
    }
  }

  // A first transmission of a block gets a fresh link of the CRC chain; a retransmission
  // repeats the check it carried.
  ResultCode SendNewBlock() {
    link_.FCrc.SetNewBlock(true);
    const ResultCode result = link_.SendDataFrame(data_, paced_);
    link_.FCrc.SetNewBlock(false);
    return result;
  }

  void ResetBudgets() {
    rejections_ = 0;
    timeouts_ = 0;
    sequenceErrors_ = 0;
    refusals_ = 0;
  }

  TMdQencom& link_;
  const void* const data_;
  const bool paced_;

  // Answers that refuse the bid, or repeat the previous block's acknowledgement.
  int32_t rejections_ = 0;
  int32_t timeouts_ = 0;
  int32_t sequenceErrors_ = 0;
  int32_t refusals_ = 0;
};

ResultCode TMdQencom::SendProcedure(const void* Data) {
  return SendRun(*this, Data, false).Run();
}

ResultCode TMdQencom::SendProcedurePaced(const void* Data) {
  return SendRun(*this, Data, true).Run();
}

ResultCode TMdQencom::SendDataFrame(const void* Data, bool Paced) {
  return Paced ? SendFramePaced(Data, FBlockSize, 1) : SendFrame(Data, FBlockSize, 1);
}

void TMdQencom::RecoveryStep() {
  TimedPause(kRecoveryPauseMs);
  PurgeBoth();
}

}  // namespace qencom
