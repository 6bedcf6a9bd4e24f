// Fuzzes the frame and control-sequence receiver. The first bytes of an input set the link up
// (link state, acknowledgement mode, block size, chain value, last acknowledgement number);
// the rest goes on the line, and the link receives call after call until it has read it all,
// as the procedures do when acknowledgements and DLE ENQ leave input behind. Each call
// receives into a buffer of exactly the block size, so that a write beyond it shows. Beside
// the link, a frame decoder of its own is fed the same bytes one at a time: each call must
// give what that decoder names, and leave the mode and the chain where the decoder has them,
// however the link's read-ahead stored the frames' data.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzLink.h"
#include "fixtures/LinkProbe.h"
#include "protocol/BlockCheck.h"
#include "protocol/FrameDecoder.h"

using qencom::testing::Probe;

namespace {

using namespace qencom;
using fuzzing::Fail;

constexpr const char* kTarget = "frame receiver";

constexpr std::array<int32_t, 3> kLinkStates = {kLinkOpen, kLinkSending, kLinkReceiving};
constexpr std::array<int32_t, 3> kModes = {
    TfrmSetSeqNo::kPlain, TfrmSetSeqNo::kNumberedAwaitingFirst, TfrmSetSeqNo::kNumbered};
constexpr int32_t kCountsPerGroup = 8;
constexpr int32_t kGroups = 4;

// Every result the receiver may give.
constexpr std::array<int32_t, 16> kResults = {
    kOk,        kAborted,      kProtocolError,       kTimeout,        kBlockCheckError,
    kPortError, kNoCarrier,    kSequenceError,       kAckRefused,     kRxAck0,
    kRxAck1,    kRxDisconnect, kRxEndOfTransmission, kRxReplyRequest, kRxEnquiry,
    kRxDleEnq};
// Results that only a link that is not sending can give: data frames, EOT EOT, ENQ ENQ and the
// modem's text are not looked for while waiting for an acknowledgement.
constexpr std::array<int32_t, 6> kNotWhileSending = {
    kOk, kProtocolError, kBlockCheckError, kNoCarrier, kRxEndOfTransmission, kRxReplyRequest};

struct Setup {
  int32_t linkState;
  int32_t mode;
  int32_t blockSize;
  uint16_t lastCrc;
  int32_t checkCount;
  int32_t checkGroup;
};
constexpr size_t kSetupSize = 7;

Setup ReadSetup(const uint8_t* data) {
  Setup setup;
  setup.linkState = kLinkStates[data[0] % kLinkStates.size()];
  setup.mode = kModes[data[1] % kModes.size()];
  setup.blockSize = kMinBlockSize + ((data[2] << 8) | data[3]) % kMaxBlockSize;
  setup.lastCrc = static_cast<uint16_t>((data[4] << 8) | data[5]);
  setup.checkCount = data[6] % kCountsPerGroup;
  setup.checkGroup = (data[6] / kCountsPerGroup) % kGroups;
  return setup;
}

void Apply(const Setup& setup, TMdQencom& link) {
  Probe(link).FLinkState() = setup.linkState;
  Probe(link).FBlockSize() = setup.blockSize;
  Probe(link).FLastCrc() = setup.lastCrc;
  Probe(link).FPrevCrc() = setup.lastCrc;
  Probe(link).FAbort().store(0);
  link.SetPortExist(1);
  TfrmSetSeqNo& seq = *Probe(link).FSeqNo();
  seq.ResetSeq();
  seq.FMode = setup.mode;
  seq.FCheckCount = setup.checkCount;
  seq.FCheckGroup = setup.checkGroup;
}

template <size_t N>
bool OneOf(int32_t value, const std::array<int32_t, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// What one call may do to the link's state, given its result.
void CheckCall(TMdQencom& link, int32_t result, int32_t modeBefore, uint16_t crcBefore,
               const uint8_t* buffer) {
  if (!OneOf(result, kResults)) Fail(kTarget, "a result the receiver never gives");
  if (Probe(link).FLinkState() == kLinkSending && OneOf(result, kNotWhileSending))
    Fail(kTarget, "a sending link recognised more than acknowledgements and bids");
  const int32_t modeAfter = Probe(link).FSeqNo()->FMode;
  if (modeBefore == TfrmSetSeqNo::kPlain && (result == kSequenceError || result == kAckRefused))
    Fail(kTarget, "a numbered acknowledgement result in plain mode");
  const bool enteredNumbered =
      modeAfter == TfrmSetSeqNo::kNumberedAwaitingFirst && result == kRxEnquiry;
  const bool firstAccepted = modeBefore == TfrmSetSeqNo::kNumberedAwaitingFirst &&
                             modeAfter == TfrmSetSeqNo::kNumbered && result == kRxAck0;
  if (modeAfter != modeBefore && !enteredNumbered && !firstAccepted)
    Fail(kTarget, "the acknowledgement mode moved without its sequence");
  // The chain moves on only with a CRC frame whose both check bytes are right.
  const bool crcFrame = modeBefore != TfrmSetSeqNo::kPlain && result == kOk;
  const uint16_t crcExpected =
      crcFrame ? Crc16(buffer, Probe(link).FBlockSize(), crcBefore) : crcBefore;
  if (Probe(link).FLastCrc() != crcExpected)
    Fail(kTarget, "the CRC chain moved without a good frame");
  if (result == kOk && modeBefore == TfrmSetSeqNo::kPlain &&
      Probe(link).FLinkState() == kLinkSending)
    Fail(kTarget, "a data frame accepted while sending");
}

// The link's result for what the decoder names; the exits that discard the rest of the input.
int32_t ResultOf(RxEvent event) {
  switch (event) {
    case RxEvent::kFrame:
      return kOk;
    case RxEvent::kBadCheck:
      return kBlockCheckError;
    case RxEvent::kOverlong:
      return kProtocolError;
    case RxEvent::kEnquiry:
    case RxEvent::kNumberedEnquiry:
      return kRxEnquiry;
    case RxEvent::kReplyRequest:
      return kRxReplyRequest;
    case RxEvent::kEndOfTransmission:
      return kRxEndOfTransmission;
    case RxEvent::kDisconnect:
      return kRxDisconnect;
    case RxEvent::kDleEnq:
      return kRxDleEnq;
    case RxEvent::kAck0:
      return kRxAck0;
    case RxEvent::kAck1:
      return kRxAck1;
    case RxEvent::kAckRefused:
      return kAckRefused;
    case RxEvent::kOutOfSequence:
      return kSequenceError;
    case RxEvent::kCarrierLost:
      return kNoCarrier;
    case RxEvent::kNothing:
      break;
  }
  return kPortError;  // the line ran out first
}

bool LeavesInputBehind(int32_t result) {
  return result == kRxAck0 || result == kRxAck1 || result == kAckRefused ||
         result == kSequenceError || result == kRxDleEnq;
}

// The same line read by a decoder alone, byte by byte.
class Reference {
 public:
  Reference(const Setup& setup, const uint8_t* line, size_t size)
      : line_(line),
        size_(size),
        blockSize_(setup.blockSize),
        buffer_(static_cast<size_t>(setup.blockSize)),
        sending_(setup.linkState == kLinkSending) {
    seqNo_.FMode = setup.mode;
    seqNo_.FCheckCount = setup.checkCount;
    seqNo_.FCheckGroup = setup.checkGroup;
    chain_.Restart(nullptr, 0, setup.lastCrc);
  }

  // What the next call gives: the next event on the line, or the line running out.
  int32_t Next() {
    FrameDecoder decoder(buffer_.data(), blockSize_, seqNo_, chain_);
    decoder.SetSending(sending_);
    while (at_ < size_) {
      const RxEvent event = decoder.Feed(line_[at_++]);
      if (event != RxEvent::kNothing) return ResultOf(event);
    }
    return ResultOf(RxEvent::kNothing);
  }
  int32_t Mode() const { return seqNo_.FMode; }
  uint16_t Chain() const { return chain_.Value(); }

 private:
  const uint8_t* line_;
  size_t size_;
  size_t at_ = 0;
  int32_t blockSize_;
  std::vector<uint8_t> buffer_;
  bool sending_;
  TfrmSetSeqNo seqNo_;
  CrcChain chain_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSetupSize) return 0;
  fuzzing::FuzzLink& fuzz = fuzzing::FuzzLink::Instance();
  TMdQencom& link = fuzz.Link();
  const Setup setup = ReadSetup(data);
  fuzz.Feed(data + kSetupSize, size - kSetupSize);
  Apply(setup, link);

  Reference reference(setup, data + kSetupSize, size - kSetupSize);
  bool comparing = true;  // until a call discards what the line still holds
  // Every call but the last reads at least one byte, so the calls are bounded by the input.
  const size_t maxCalls = size - kSetupSize + 1;
  for (size_t call = 0; call < maxCalls; ++call) {
    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(setup.blockSize));
    const int32_t modeBefore = Probe(link).FSeqNo()->FMode;
    const uint16_t crcBefore = Probe(link).FLastCrc();
    const int32_t result = link.ReceiveFrame(buffer.get(), 3);
    CheckCall(link, result, modeBefore, crcBefore, buffer.get());
    if (comparing) {
      if (result != reference.Next()) Fail(kTarget, "the link and the decoder alone disagree");
      if (Probe(link).FSeqNo()->FMode != reference.Mode() ||
          Probe(link).FLastCrc() != reference.Chain())
        Fail(kTarget, "the link and the decoder alone leave the mode or the chain apart");
      comparing = LeavesInputBehind(result);
    }
    if (result == kPortError) return 0;  // the line is empty
  }
  Fail(kTarget, "a call that read nothing did not end the input");
}
