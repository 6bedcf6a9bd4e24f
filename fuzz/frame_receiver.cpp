// Fuzzes the frame and control-sequence receiver. The first bytes of an input set the link up
// (link state, acknowledgement mode, block size, chain value, last acknowledgement number);
// the rest goes on the line, and the link receives call after call until it has read it all,
// as the procedures do when acknowledgements and DLE ENQ leave input behind. Each call
// receives into a buffer of exactly the block size, so that a write beyond it shows.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzLink.h"
#include "fixtures/LinkProbe.h"
#include "protocol/BlockCheck.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSetupSize) return 0;
  fuzzing::FuzzLink& fuzz = fuzzing::FuzzLink::Instance();
  TMdQencom& link = fuzz.Link();
  const Setup setup = ReadSetup(data);
  fuzz.Feed(data + kSetupSize, size - kSetupSize);
  Apply(setup, link);

  // Every call but the last reads at least one byte, so the calls are bounded by the input.
  const size_t maxCalls = size - kSetupSize + 1;
  for (size_t call = 0; call < maxCalls; ++call) {
    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(setup.blockSize));
    const int32_t modeBefore = Probe(link).FSeqNo()->FMode;
    const uint16_t crcBefore = Probe(link).FLastCrc();
    const int32_t result = link.ReceiveFrame(buffer.get(), 3);
    CheckCall(link, result, modeBefore, crcBefore, buffer.get());
    if (result == kPortError) return 0;  // the line is empty
  }
  Fail(kTarget, "a call that read nothing did not end the input");
}
