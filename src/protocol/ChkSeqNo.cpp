// The numbered acknowledgement byte: bits 7..5 carry the count, bits 3..2 the group, bits 4, 1
// and 0 the kind. Count and group together form a 5-bit number that runs 0..31 and wraps.
#include "protocol/ChkSeqNo.h"

#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

constexpr uint8_t kKindMask = 0x13;
constexpr int kCountShift = 5;
constexpr int kGroupShift = 2;
constexpr uint8_t kGroupField = 0x0F;  // the group sits in bits 3..2 of this field
constexpr int32_t kLastCount = 7;
constexpr int32_t kLastGroup = 3;

struct AckNumber {
  int32_t count;
  int32_t group;
  bool operator==(const AckNumber&) const = default;
};

// The number after n, wrapping from 31 to 0.
AckNumber Next(AckNumber n) {
  if (n.count < kLastCount) return {n.count + 1, n.group};
  return {0, n.group < kLastGroup ? n.group + 1 : 0};
}

AckNumber NumberOf(uint8_t value) {
  return {value >> kCountShift, (value & kGroupField) >> kGroupShift};
}

uint8_t Encode(int32_t kind, AckNumber n) {
  return static_cast<uint8_t>(kind | (n.group << kGroupShift) | (n.count << kCountShift));
}

// Only the two kind patterns that MakeAck builds make an acknowledgement. They differ in three
// bits, so a bit error in the kind bits cannot turn one kind into the other; it gives a pattern
// that is no acknowledgement at all.
std::optional<AckCheck> KindOf(uint8_t value) {
  switch (value & kKindMask) {
    case PositiveAckKind:
      return AckCheck::kAck0;
    case NegativeAckKind:
      return AckCheck::kAck1;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<AckCheck> NumberedAckKind(uint8_t Value) {
  return KindOf(Value);
}

int32_t NumberedAckNumber(uint8_t Value) {
  const AckNumber n = NumberOf(Value);
  return n.group * (kLastCount + 1) + n.count;
}

uint8_t TfrmSetSeqNo::MakeAck(uint8_t Kind) {
  if (FMode == kPlain) {
    FLastAck = Kind;
    return Kind;
  }
  FAckKind = Kind & kKindMask;
  FLastAck = Encode(FAckKind, {FSendCount, FSendGroup});
  // Every numbered acknowledgement uses a new number, a repeated one included.
  AckNumber next = Next({FSendCount, FSendGroup});
  FSendCount = next.count;
  FSendGroup = next.group;
  return static_cast<uint8_t>(FLastAck);
}

std::optional<AckCheck> TfrmSetSeqNo::CheckAck(uint8_t Value) {
  if (FMode == kPlain) {
    if (Value == kAck0Kind) return AckCheck::kAck0;
    if (Value == kAck1Kind) return AckCheck::kAck1;
    return std::nullopt;
  }
  if (Value == kNumberedNakByte) return AckCheck::kRefused;
  // A byte of neither kind is handled as any other byte after DLE that starts nothing, and it
  // moves no counter: the sender's time-out and reply request recover the answer it replaced.
  const std::optional<AckCheck> kind = KindOf(Value);
  if (!kind) return std::nullopt;
  if (FMode == kNumberedAwaitingFirst) {
    // The first numbered acknowledgement must be number 0 of the positive kind.
    if (Value != PositiveAckKind) return AckCheck::kRefused;
    FCheckCount = 0;
    FCheckGroup = 0;
    FMode = kNumbered;
    return AckCheck::kAck0;
  }
  const AckNumber expected = Next({FCheckCount, FCheckGroup});
  const AckNumber received = NumberOf(Value);
  // One lost acknowledgement is tolerated: the number after the expected one is accepted too.
  if (received != expected && received != Next(expected)) return AckCheck::kOutOfSequence;
  FCheckCount = received.count;
  FCheckGroup = received.group;
  return *kind;
}

void TfrmSetSeqNo::ResetSeq() {
  // The check counters are cleared by the first acknowledgement of the next numbered run.
  FSendGroup = 0;
  FSendCount = 0;
  FMode = kPlain;
}

}  // namespace qencom
