// The sending procedure: one block per call, bidding for the line first when the link is not
// yet sending.
#include <optional>

#include "link/QENCOM.h"
#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

constexpr int32_t kRetryLimit = 6;  // the seventh occurrence of a kind ends the call
constexpr int32_t kAnswerSeconds = 3;
constexpr uint32_t kRecoveryPauseMs = 500;

// Each kind of failure has its own budget; they never add up.
struct RetryCounters {
  int32_t rejections = 0;
  int32_t timeouts = 0;
  int32_t sequence = 0;
  int32_t refusals = 0;
};

bool Exhausted(int32_t& counter) {
  return ++counter > kRetryLimit;
}

}  // namespace

int32_t TMdQencom::SendProcedure(const void* Data) {
  return RunSendProcedure(Data, false);
}

int32_t TMdQencom::SendProcedurePaced(const void* Data) {
  return RunSendProcedure(Data, true);
}

int32_t TMdQencom::SendDataFrame(const void* Data, bool Paced) {
  return Paced ? SendFramePaced(Data, FBlockSize, 1) : SendFrame(Data, FBlockSize, 1);
}

void TMdQencom::RecoveryStep() {
  TimedPause(kRecoveryPauseMs);
  PurgeBoth();
}

int32_t TMdQencom::RunSendProcedure(const void* Data, bool Paced) {
  // A first transmission of a block gets a fresh link of the CRC chain; a retransmission
  // repeats the check it carried.
  auto sendNewBlock = [&] {
    FNewCrc = 1;
    int32_t result = SendDataFrame(Data, Paced);
    FNewCrc = 0;
    return result;
  };
  // Gives up: the disconnect, then the call's result.
  auto giveUp = [&](int32_t result) {
    SendControl(kDisconnectSeq);
    return FResult = result;
  };
  // A retry after the recovery step, unless this kind of failure has used up its budget.
  auto retry = [&](int32_t& counter, int32_t limitResult, auto again) -> std::optional<int32_t> {
    RecoveryStep();
    if (Exhausted(counter)) return giveUp(limitResult);
    again();
    return std::nullopt;
  };

  if (FLinkState == kLinkReceiving) {
    FLinkState = kLinkOpen;
    FAckIndex = 1;
  }
  if (FLinkState != kLinkOpen && FLinkState != kLinkSending) return FResult = kNotAllowed;

  RetryCounters counters;
  FResult = FLinkState == kLinkSending ? sendNewBlock() : SendControl(kEnquirySeq);
  if (FResult != kOk) return FResult;

  // The answers both link states treat alike; a bid is repeated with the enquiry, an
  // outstanding block is asked about with the reply request. nullopt: listen again.
  auto commonAnswer = [&](int32_t code, auto askAgain) -> std::optional<int32_t> {
    switch (code) {
      case kTimeout:
        return retry(counters.timeouts, kTimeout, askAgain);
      case kAborted:
        RecoveryStep();
        return giveUp(kAborted);
      case kPortError:
        return FResult = kPortError;
      case kSequenceError:
        return retry(counters.sequence, kSequenceError, askAgain);
      case kAckRefused:  // answered with the disconnect, and counted like the other answers
        return retry(counters.refusals, kAckRefused, [&] { SendControl(kDisconnectSeq); });
      case kRxDisconnect:
        RecoveryStep();
        return giveUp(kProtocolError);
      default:
        return FResult = kProtocolError;
    }
  };

  for (;;) {
    const int32_t code = FResult = ReceiveFrame(FRecvBuf.data(), kAnswerSeconds);
    std::optional<int32_t> done;
    if (FLinkState == kLinkOpen) {
      auto bidAgain = [&] { SendControl(kEnquirySeq); };
      switch (code) {
        case kRxAck0:  // the bid is accepted
          FLinkState = kLinkSending;
          FResult = kOk;
          counters = {};
          sendNewBlock();
          break;
        case kRxAck1:  // the bid is refused
          done = retry(counters.rejections, kTimeout, bidAgain);
          break;
        case kRxEndOfTransmission:
          break;
        default:
          done = commonAnswer(code, bidAgain);
          break;
      }
    } else {
      const int32_t expected = FAckIndex == 0 ? kRxAck0 : kRxAck1;
      const int32_t previous = FAckIndex == 0 ? kRxAck1 : kRxAck0;
      // The one way to a delivered block: an acknowledgement of the expected kind, which the
      // receiver reports only for an exact acknowledgement byte of a known kind.
      if (code == expected) {
        FAckIndex ^= 1;
        return FResult = kOk;
      }
      if (code == previous)  // the remote station repeated its last answer
        done = retry(counters.rejections, kBlockCheckError, [&] { SendDataFrame(Data, Paced); });
      else
        done = commonAnswer(code, [&] { SendControl(kReplyRequestSeq); });
    }
    if (done) return *done;
  }
}

}  // namespace qencom
