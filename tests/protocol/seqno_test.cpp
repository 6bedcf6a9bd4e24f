// Numbered acknowledgements: the bytes a link sends, and which received ones it accepts.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "protocol/ChkSeqNo.h"

namespace {

using namespace qencom;

// The 32 numbers of the 0x06 and 0x15 kinds in turn, from fresh counters.
const std::vector<uint8_t> kNumberedRun = {
    0x02, 0x31, 0x42, 0x71, 0x82, 0xB1, 0xC2, 0xF1, 0x06, 0x35, 0x46, 0x75, 0x86, 0xB5, 0xC6, 0xF5,
    0x0A, 0x39, 0x4A, 0x79, 0x8A, 0xB9, 0xCA, 0xF9, 0x0E, 0x3D, 0x4E, 0x7D, 0x8E, 0xBD, 0xCE, 0xFD};

uint8_t KindOfTurn(size_t i) {
  return i % 2 == 0 ? 0x06 : 0x15;
}

TfrmSetSeqNo InMode(int32_t mode) {
  TfrmSetSeqNo seq;
  seq.FMode = mode;
  return seq;
}

// A checker in mode 2 whose last accepted number is `last`.
TfrmSetSeqNo AcceptedUpTo(int32_t last) {
  TfrmSetSeqNo seq = InMode(TfrmSetSeqNo::kNumbered);
  seq.FCheckCount = last % 8;
  seq.FCheckGroup = last / 8;
  return seq;
}

uint8_t AckByte(int32_t number, uint8_t kind) {
  return static_cast<uint8_t>(kind | ((number / 8) << 2) | ((number % 8) << 5));
}

TEST(MakeAck, NumberedRunCountsThirtyTwoAndWraps) {
  for (int32_t mode : {TfrmSetSeqNo::kNumberedAwaitingFirst, TfrmSetSeqNo::kNumbered}) {
    SCOPED_TRACE(mode);
    TfrmSetSeqNo seq = InMode(mode);
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < kNumberedRun.size(); ++i) sent.push_back(seq.MakeAck(KindOfTurn(i)));
    EXPECT_EQ(sent, kNumberedRun);
    EXPECT_EQ(seq.MakeAck(0x06), 0x02);
    EXPECT_EQ(seq.MakeAck(0x15), 0x31);
    EXPECT_EQ(seq.FLastAck, 0x31);
    EXPECT_EQ(seq.FAckKind, 0x11);
  }
}

TEST(MakeAck, PlainModeSendsTheKindAndLeavesTheCounters) {
  TfrmSetSeqNo seq;
  seq.FSendCount = 5;
  seq.FSendGroup = 2;
  EXPECT_EQ(seq.MakeAck(0x15), 0x15);
  EXPECT_EQ(seq.FLastAck, 0x15);
  EXPECT_EQ(seq.MakeAck(0x06), 0x06);
  EXPECT_EQ(seq.FSendCount, 5);
  EXPECT_EQ(seq.FSendGroup, 2);
}

TEST(CheckAck, AcceptsTheNumberedRunFromTheFirstAcknowledgement) {
  TfrmSetSeqNo seq = InMode(TfrmSetSeqNo::kNumberedAwaitingFirst);
  // Twice round: the numbers wrap from 31 to 0.
  for (size_t i = 0; i < 2 * kNumberedRun.size(); ++i) {
    SCOPED_TRACE(i);
    const uint8_t byte = kNumberedRun[i % kNumberedRun.size()];
    EXPECT_EQ(seq.CheckAck(byte), i % 2 == 0 ? AckCheck::kAck0 : AckCheck::kAck1);
    EXPECT_EQ(seq.FMode, TfrmSetSeqNo::kNumbered);
  }
}

TEST(CheckAck, ToleratesOneLostAcknowledgementAndNoMore) {
  TfrmSetSeqNo seq = InMode(TfrmSetSeqNo::kNumberedAwaitingFirst);
  ASSERT_EQ(seq.CheckAck(0x02), AckCheck::kAck0);
  ASSERT_EQ(seq.CheckAck(0x31), AckCheck::kAck1);
  EXPECT_EQ(seq.CheckAck(0x82), AckCheck::kOutOfSequence);  // number 4: two lost
  EXPECT_EQ(seq.FCheckCount, 1);
  EXPECT_EQ(seq.FCheckGroup, 0);
  EXPECT_EQ(seq.CheckAck(0x71), AckCheck::kAck1);  // number 3: one lost
  EXPECT_EQ(seq.FCheckCount, 3);
  EXPECT_EQ(seq.CheckAck(0x71), AckCheck::kOutOfSequence);  // the same byte again
  EXPECT_EQ(seq.FCheckCount, 3);
}

TEST(CheckAck, NumbersAcceptedAfterEachLastNumber) {
  // After any last accepted number A, exactly A + 1 and A + 2 (modulo 32) are accepted.
  for (int32_t last = 0; last < 32; ++last) {
    for (int32_t received = 0; received < 32; ++received) {
      SCOPED_TRACE(::testing::Message() << "last " << last << " received " << received);
      TfrmSetSeqNo seq = AcceptedUpTo(last);
      const int32_t ahead = (received - last + 32) % 32;
      const bool accepted = ahead == 1 || ahead == 2;
      EXPECT_EQ(seq.CheckAck(AckByte(received, 0x02)),
                accepted ? AckCheck::kAck0 : AckCheck::kOutOfSequence);
      const int32_t now = accepted ? received : last;
      EXPECT_EQ(seq.FCheckCount, now % 8);
      EXPECT_EQ(seq.FCheckGroup, now / 8);
    }
  }
}

// Only the two kind patterns that MakeAck builds are acknowledgements. Any other pattern (a
// damaged kind, say a refusal 0x42 arriving as 0x43) is no acknowledgement at all: it gives
// none, as a byte after DLE that starts nothing, and moves no counter, in either numbered mode.
TEST(CheckAck, OnlyTheTwoKindPatternsAreAcknowledgements) {
  struct Case {
    uint8_t kind;
    std::optional<AckCheck> expected;
  };
  constexpr auto kNone = std::nullopt;
  for (const Case& c : {Case{0x02, AckCheck::kAck0}, Case{0x11, AckCheck::kAck1}, Case{0x00, kNone},
                        Case{0x13, kNone}, Case{0x01, kNone}, Case{0x03, kNone}, Case{0x10, kNone},
                        Case{0x12, kNone}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TfrmSetSeqNo seq = AcceptedUpTo(0);
    EXPECT_EQ(seq.CheckAck(AckByte(1, c.kind)), c.expected);
    const int32_t last = c.expected ? 1 : 0;
    EXPECT_EQ(seq.FCheckCount, last);
    EXPECT_EQ(seq.FCheckGroup, 0);
    EXPECT_EQ(seq.FMode, TfrmSetSeqNo::kNumbered);
  }
  TfrmSetSeqNo first = InMode(TfrmSetSeqNo::kNumberedAwaitingFirst);
  EXPECT_EQ(first.CheckAck(0x03), std::nullopt);  // the first answer 0x02 with a damaged kind
  EXPECT_EQ(first.FMode, TfrmSetSeqNo::kNumberedAwaitingFirst);
  EXPECT_EQ(first.CheckAck(0x02), AckCheck::kAck0);
}

// A damaged refusal cannot be taken for the acknowledgement that the sender waits for, whatever
// bit of the kind was hit: one bit error never turns one kind pattern into the other.
TEST(CheckAck, NoSingleBitErrorTurnsOneKindIntoTheOther) {
  for (int32_t number = 0; number < 32; ++number) {
    for (uint8_t kind : {uint8_t{0x02}, uint8_t{0x11}}) {
      const uint8_t sent = AckByte(number, kind);
      for (int bit = 0; bit < 8; ++bit) {
        const uint8_t received = static_cast<uint8_t>(sent ^ (1 << bit));
        SCOPED_TRACE(::testing::Message() << "sent " << static_cast<int>(sent) << " received "
                                          << static_cast<int>(received));
        TfrmSetSeqNo seq = AcceptedUpTo((number + 31) % 32);
        const AckCheck other = kind == 0x02 ? AckCheck::kAck1 : AckCheck::kAck0;
        EXPECT_NE(seq.CheckAck(received), other);
      }
    }
  }
}

TEST(CheckAck, RefusalsAndPlainBytes) {
  struct Case {
    const char* name;
    int32_t mode;
    uint8_t value;
    std::optional<AckCheck> expected;
    int32_t modeAfter;
  };
  const Case cases[] = {
      {"first other than number 0 of ACK kind", TfrmSetSeqNo::kNumberedAwaitingFirst, 0x06,
       AckCheck::kRefused, TfrmSetSeqNo::kNumberedAwaitingFirst},
      {"first of the other kind", TfrmSetSeqNo::kNumberedAwaitingFirst, 0x11, AckCheck::kRefused,
       TfrmSetSeqNo::kNumberedAwaitingFirst},
      {"negative before the first", TfrmSetSeqNo::kNumberedAwaitingFirst, 0xFF, AckCheck::kRefused,
       TfrmSetSeqNo::kNumberedAwaitingFirst},
      {"negative", TfrmSetSeqNo::kNumbered, 0xFF, AckCheck::kRefused, TfrmSetSeqNo::kNumbered},
      {"plain ACK", TfrmSetSeqNo::kPlain, 0x06, AckCheck::kAck0, TfrmSetSeqNo::kPlain},
      {"plain NAK", TfrmSetSeqNo::kPlain, 0x15, AckCheck::kAck1, TfrmSetSeqNo::kPlain},
      {"0xFF is nothing in plain mode", TfrmSetSeqNo::kPlain, 0xFF, std::nullopt,
       TfrmSetSeqNo::kPlain},
      {"number 0 is nothing in plain mode", TfrmSetSeqNo::kPlain, 0x02, std::nullopt,
       TfrmSetSeqNo::kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TfrmSetSeqNo seq = InMode(c.mode);
    seq.FCheckCount = 4;
    seq.FCheckGroup = 1;
    EXPECT_EQ(seq.CheckAck(c.value), c.expected);
    EXPECT_EQ(seq.FMode, c.modeAfter);
    EXPECT_EQ(seq.FCheckCount, 4);
    EXPECT_EQ(seq.FCheckGroup, 1);
  }
}

TEST(CheckAck, FirstAcknowledgementRestartsTheCheckCounters) {
  TfrmSetSeqNo seq = InMode(TfrmSetSeqNo::kNumberedAwaitingFirst);
  seq.FCheckCount = 6;
  seq.FCheckGroup = 3;
  EXPECT_EQ(seq.CheckAck(0x02), AckCheck::kAck0);
  EXPECT_EQ(seq.FCheckCount, 0);
  EXPECT_EQ(seq.FCheckGroup, 0);
  EXPECT_EQ(seq.CheckAck(0x31), AckCheck::kAck1);
}

TEST(ResetSeq, BackToPlainWithFreshSendCounters) {
  TfrmSetSeqNo seq = InMode(TfrmSetSeqNo::kNumbered);
  for (int i = 0; i < 11; ++i) seq.MakeAck(0x06);
  seq.FCheckCount = 5;
  seq.FCheckGroup = 2;
  seq.ResetSeq();
  EXPECT_EQ(seq.FMode, TfrmSetSeqNo::kPlain);
  EXPECT_EQ(seq.FSendCount, 0);
  EXPECT_EQ(seq.FSendGroup, 0);
  EXPECT_EQ(seq.FCheckCount, 5);
  EXPECT_EQ(seq.FCheckGroup, 2);
  seq.FMode = TfrmSetSeqNo::kNumberedAwaitingFirst;
  EXPECT_EQ(seq.MakeAck(0x06), 0x02);
}

}  // namespace
