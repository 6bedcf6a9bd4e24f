// The sending procedure: one block per call, bidding for the line first when the link is not
// yet sending.
#include <algorithm>

#include "protocol/ControlSequences.h"
#include "transfer/Transfer.h"
#include "transfer/Verdict.h"

namespace qencom {

namespace {

constexpr int32_t kRetryLimit = QENCOM_RETRIES;  // the next occurrence of a kind ends the call
constexpr int32_t kAnswerSeconds = QENCOM_SILENCE_SECONDS;
constexpr uint32_t kRecoveryPauseMs = QENCOM_RETRY_PAUSE_MS;
// No call asks for more answers than its budgets allow it to send.
constexpr int32_t kMostAnswersOwed = 4 * (kRetryLimit + 1);

// What goes out again after the recovery step of a retry.
enum class Resend {
  kBid,           // the enquiry, while the bid is outstanding
  kReplyRequest,  // ENQ ENQ, while a block is outstanding and its answer is missing
  kBlock,         // the same block, with the check it carried before
  kDisconnect,    // a refused acknowledgement is answered with the disconnect
};

// The remote station answers every bid, frame and reply request that it takes, in the order it
// took them, and the line keeps that order. A call that had to ask again (a silence, a reply
// request) may end on the first of two answers, the second still on the line: after a stall,
// say, the acknowledgement of the block, then its repetition for the reply request. Read by the
// next call, that repetition looks like a refusal of the next block, which would go out twice;
// a receiver of BCC frames cannot tell the copy from the block after it. So each call passes on
// how many answers may still come, and the next sets aside that many repetitions of the
// previous acknowledgement before it believes one. The count errs high when noise or a purge
// takes an answer: then a refused block waits for the silence that ends any setting aside.
class AnswerLedger {
 public:
  explicit AnswerLedger(int32_t old) : old_(old) {}

  void Asked() { ++asked_; }
  void Answered() { ++answered_; }
  // A repetition that an earlier call's request may have brought: set aside, once per answer
  // that call left due.
  bool TakeOld() {
    if (old_ == 0) return false;
    --old_;
    --answered_;  // not an answer to anything this call asked
    return true;
  }
  // A silence: whatever was still on the line has arrived by now, or is lost.
  void Silence() { old_ = 0; }
  // The answer read last accepts what this call asked (the bid, the block). Every older answer
  // has arrived, as the line keeps their order; what may still follow answers what was asked
  // after the output it accepts. The count that the next output starts from.
  int32_t Settle() {
    old_ = std::clamp(std::min(asked_ - answered_, asked_ - 1), 0, kMostAnswersOwed);
    asked_ = 0;
    answered_ = 0;
    return old_;
  }
  // The call gives up: whatever it asked and did not read may still come.
  int32_t Owed() const { return std::clamp(old_ + asked_ - answered_, 0, kMostAnswersOwed); }

 private:
  int32_t old_;
  int32_t asked_ = 0;
  int32_t answered_ = 0;
};

bool IsAnswer(ResultCode code) {
  return code == kRxAck0 || code == kRxAck1 || code == kSequenceError || code == kAckRefused;
}

}  // namespace

// One call of the sending procedure. Each kind of failure has its own budget; they never add
// up, and all of them start afresh once the bid has been accepted.
class Transfer::SendRun {
 public:
  SendRun(Transfer& transfer, const void* data, Pacing paced)
      : transfer_(transfer),
        line_(transfer.line_),
        data_(data),
        paced_(paced),
        ledger_(transfer.FAnswersOwed) {}

  ResultCode Run() {
    transfer_.FBlockRetries = 0;
    transfer_.FRetryCause = kOk;
    if (line_.LinkState() == kLinkReceiving) {
      // The station turns around and bids for the line as a sender; nothing was asked of the
      // remote station while it sent.
      line_.LeaveReceiving();
      ledger_ = AnswerLedger(0);
    }
    if (line_.LinkState() != kLinkOpen && line_.LinkState() != kLinkSending)
      return line_.SetResult(kNotAllowed);
    // Only a link whose acknowledgements are plain bids for numbered ones: a bid on a numbered
    // link would restart the remote station's count of our answers but not its own.
    numberedBid_ = transfer_.FNumberedBid && !line_.Numbered();

    if (line_.SetResult(Sending() ? SendNewBlock() : SendBid()) != kOk) return line_.Result();

    for (;;) {
      const ResultCode code =
          line_.SetResult(line_.ReceiveFrame(line_.Work().data(), kAnswerSeconds));
      if (IsAnswer(code)) ledger_.Answered();
      const Verdict verdict = Sending() ? OnBlockAnswer(code) : OnBidAnswer(code);
      if (verdict.IsDone()) {
        transfer_.FAnswersOwed = verdict.Code() == kOk ? ledger_.Settle() : ledger_.Owed();
        return line_.SetResult(verdict.Code());
      }
    }
  }

 private:
  bool Sending() const { return line_.LinkState() == kLinkSending; }

  // The answer to the enquiry.
  Verdict OnBidAnswer(ResultCode code) {
    switch (code) {
      case kRxAck0:  // the bid is accepted: the block follows at once
        line_.EnterSending();
        line_.SetResult(kOk);
        ResetBudgets();
        ledger_.Settle();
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
    const ResultCode expected = line_.AckIndex() == 0 ? kRxAck0 : kRxAck1;
    const ResultCode previous = line_.AckIndex() == 0 ? kRxAck1 : kRxAck0;
    // The one way to a delivered block: an acknowledgement of the expected kind, which the
    // receiver reports only for an exact acknowledgement byte of a known kind.
    if (code == expected) {
      line_.NextAck();
      return Verdict::Done(kOk);
    }
    // The remote station repeated its last answer: the block did not arrive intact, unless the
    // repetition answered an earlier call's reply request and the block's own answer follows.
    if (code == previous) {
      if (ledger_.TakeOld()) return Verdict::ListenAgain();
      return Retry(rejections_, kBlockCheckError, Resend::kBlock);
    }
    return OnEitherAnswer(code, Resend::kReplyRequest);
  }

  // The answers that the bid and a block treat alike; askAgain is how each asks once more.
  Verdict OnEitherAnswer(ResultCode code, Resend askAgain) {
    switch (code) {
      case kTimeout:
        ledger_.Silence();
        return Retry(timeouts_, kTimeout, askAgain);
      case kAborted:
        transfer_.RecoveryStep();
        return GiveUp(kAborted);
      case kPortError:
        return Verdict::Done(kPortError);
      case kSequenceError:
        return Retry(sequenceErrors_, kSequenceError, askAgain);
      case kAckRefused:  // answered with the disconnect, and counted like the other answers
        return Retry(refusals_, kAckRefused, Resend::kDisconnect);
      case kRxDisconnect:
        transfer_.RecoveryStep();
        return GiveUp(kProtocolError);
      default:
        return Verdict::Done(kProtocolError);
    }
  }

  // A retry after the recovery step, unless this kind of failure has used up its budget.
  Verdict Retry(int32_t& budget, ResultCode limitResult, Resend resend) {
    transfer_.RecoveryStep();
    if (++budget > kRetryLimit) return GiveUp(limitResult);
    ++transfer_.FBlockRetries;
    transfer_.FRetryCause = line_.Result();  // the answer, or the silence, that brought it
    SendAgain(resend);
    return Verdict::ListenAgain();
  }

  // Gives up: the disconnect, then the call's result.
  Verdict GiveUp(ResultCode result) {
    line_.SendControl(kDisconnectSeq);
    return Verdict::Done(result);
  }

  void SendAgain(Resend resend) {
    switch (resend) {
      case Resend::kBid:
        SendBid();
        return;
      case Resend::kReplyRequest:
        ledger_.Asked();
        line_.SendControl(kReplyRequestSeq);
        return;
      case Resend::kBlock:
        ledger_.Asked();
        line_.SendDataFrame(data_, paced_, CheckMode::kRepeat);
        return;
      case Resend::kDisconnect:
        line_.SendControl(kDisconnectSeq);
        return;
    }
  }

  ResultCode SendNewBlock() {
    ledger_.Asked();
    return line_.SendDataFrame(data_, paced_, CheckMode::kNewBlock);
  }

  // The bid for the line; on a numbered link's behalf, the bid that asks for numbered
  // acknowledgements, after which the link awaits the first of them, as a receiver of that bid
  // does.
  ResultCode SendBid() {
    ledger_.Asked();
    if (!numberedBid_) return line_.SendControl(kEnquirySeq);
    line_.AwaitFirstNumbered();
    return line_.SendControl(kNumberedEnquirySeq);
  }

  void ResetBudgets() {
    rejections_ = 0;
    timeouts_ = 0;
    sequenceErrors_ = 0;
    refusals_ = 0;
  }

  Transfer& transfer_;
  Line& line_;
  const void* const data_;
  const Pacing paced_;
  AnswerLedger ledger_;
  bool numberedBid_ = false;

  // Answers that refuse the bid, or repeat the previous block's acknowledgement.
  int32_t rejections_ = 0;
  int32_t timeouts_ = 0;
  int32_t sequenceErrors_ = 0;
  int32_t refusals_ = 0;
};

ResultCode Transfer::Send(const void* Data, Pacing Paced) {
  return SendRun(*this, Data, Paced).Run();
}

void Transfer::RecoveryStep() {
  line_.TimedPause(kRecoveryPauseMs);
  line_.PurgeBoth();
}

}  // namespace qencom
