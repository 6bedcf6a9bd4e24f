// The component on the virtual line: the half-duplex line turn, the modem lines, breaks and line
// errors, the transmit queue's limits and its purge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "comm/CommX.h"
#include "fixtures/CommOutcome.h"
#include "fixtures/Elapsed.h"
#include "fixtures/MessageLoop.h"
#include "fixtures/VirtualSerial.h"
#include "platform/Clock.h"
#include "platform/Messages.h"

namespace qencom {
namespace {

using testing::Outcome;
using testing::Bytes;
using testing::PreciseMsBetween;
using testing::RunMessagesFor;
using testing::VirtualSerial;
using testing::WaitForTransmit;
using Signal = VirtualSerial::Signal;
using End = VirtualSerial::End;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kPort = 51;

std::vector<VirtualSerial::LineEvent> Only(const std::vector<VirtualSerial::LineEvent>& log,
                                           Signal signal) {
  std::vector<VirtualSerial::LineEvent> out;
  for (const auto& event : log)
    if (event.signal == signal) out.push_back(event);
  return out;
}

class VirtualComm : public ::testing::Test {
 protected:
  void OpenAt(int32_t bitRate, TCommFlowCtrls flow) {
    comm_.SetPortNo(kPort);
    comm_.SetBitRate(bitRate);
    comm_.SetFlowCtrl(flow);
    ASSERT_TRUE(comm_.Open().Ok());
  }
  VirtualSerial line_{kPort};
  TCommX comm_;
};

// One pass of the half-duplex line turn: where RTS moved and when the characters went.
struct Turn {
  Clock::time_point request;
  std::vector<VirtualSerial::LineEvent> rts;
  std::vector<VirtualSerial::LineEvent> starts;
  std::vector<VirtualSerial::LineEvent> ends;
};

Turn SendOnePass(VirtualSerial& line, TCommX& comm, const Bytes& bytes) {
  line.ClearLog();
  Turn turn;
  turn.request = Clock::now();
  EXPECT_TRUE(comm.TransData(bytes.data(), static_cast<int32_t>(bytes.size())).Ok());
  EXPECT_TRUE(WaitForTransmit(comm));
  RunMessagesFor(100ms);  // the line turns back after the last character
  auto log = line.Log(End::A);
  turn.rts = Only(log, Signal::Rts);
  turn.starts = Only(log, Signal::TxStart);
  turn.ends = Only(log, Signal::TxEnd);
  return turn;
}

TEST_F(VirtualComm, HalfHighRaisesRtsAroundEachPass) {
  OpenAt(9600, cfcHalfHigh);
  EXPECT_FALSE(line_.Rts(End::A)) << "RTS is low at rest";
  EXPECT_TRUE(line_.Dtr(End::A));
  Turn turn = SendOnePass(line_, comm_, {1, 2, 3, 4});
  ASSERT_EQ(turn.rts.size(), 2u);
  ASSERT_EQ(turn.starts.size(), 4u);
  EXPECT_EQ(turn.rts[0].value, 1);
  EXPECT_EQ(turn.rts[1].value, 0);
  const double rise = PreciseMsBetween(turn.request, turn.rts[0].at);
  const double lead = PreciseMsBetween(turn.rts[0].at, turn.starts.front().at);
  const double tail = PreciseMsBetween(turn.ends.back().at, turn.rts[1].at);
  EXPECT_GE(rise, 49.0);
  EXPECT_LT(rise, 200.0);
  EXPECT_GE(lead, 1.9) << "one character time (2 ms at 9600 bit/s) before the first byte";
  EXPECT_LT(lead, 40.0);
  EXPECT_GE(tail, 1.9) << "one character time after the last byte";
  EXPECT_LT(tail, 40.0);
  EXPECT_FALSE(line_.Rts(End::A));
}

TEST_F(VirtualComm, HalfLowLowersRtsAroundEachPass) {
  OpenAt(9600, cfcHalfLow);
  EXPECT_TRUE(line_.Rts(End::A)) << "RTS is high at rest";
  Turn turn = SendOnePass(line_, comm_, {5, 6});
  ASSERT_EQ(turn.rts.size(), 2u);
  ASSERT_EQ(turn.starts.size(), 2u);
  EXPECT_EQ(turn.rts[0].value, 0);
  EXPECT_EQ(turn.rts[1].value, 1);
  EXPECT_GE(PreciseMsBetween(turn.request, turn.rts[0].at), 49.0);
  EXPECT_LT(turn.rts[0].at, turn.starts.front().at);
  EXPECT_GT(turn.rts[1].at, turn.ends.back().at);
  EXPECT_TRUE(line_.Rts(End::A));
}

TEST_F(VirtualComm, RequestsQueuedTogetherShareOneLineTurn) {
  OpenAt(9600, cfcHalfHigh);
  line_.ClearLog();
  ASSERT_TRUE(comm_.TransChar('a').Ok());
  ASSERT_TRUE(comm_.TransChar('b').Ok());
  ASSERT_TRUE(comm_.TransChar('c').Ok());
  ASSERT_TRUE(WaitForTransmit(comm_));
  RunMessagesFor(100ms);
  EXPECT_EQ(Only(line_.Log(End::A), Signal::Rts).size(), 2u) << "one rise and one fall";
  // A request after the pass ended turns the line again.
  Turn second = SendOnePass(line_, comm_, {'d'});
  EXPECT_EQ(second.rts.size(), 2u);
  EXPECT_EQ(line_.PeerRead(4, 1s), testing::ToBytes("abcd"));
}

TEST_F(VirtualComm, CharacterTimeFollowsTheBitRate) {
  OpenAt(300, cfcHalfHigh);  // 1000 div 30 + 1 = 34 ms
  Turn slow = SendOnePass(line_, comm_, {0x55});
  ASSERT_EQ(slow.rts.size(), 2u);
  ASSERT_EQ(slow.starts.size(), 1u);
  EXPECT_GE(PreciseMsBetween(slow.rts[0].at, slow.starts[0].at), 33.0);
  EXPECT_LT(PreciseMsBetween(slow.rts[0].at, slow.starts[0].at), 100.0);
  EXPECT_GE(PreciseMsBetween(slow.ends[0].at, slow.rts[1].at), 33.0);

  comm_.SetBitRate(19200);  // recomputed while open: 1 ms
  EXPECT_EQ(line_.BitRate(End::A), 19200u);
  Turn fast = SendOnePass(line_, comm_, {0x55});
  ASSERT_EQ(fast.rts.size(), 2u);
  ASSERT_EQ(fast.starts.size(), 1u);
  EXPECT_GE(PreciseMsBetween(fast.rts[0].at, fast.starts[0].at), 0.9);
  EXPECT_LT(PreciseMsBetween(fast.rts[0].at, fast.starts[0].at), 25.0);
}

TEST_F(VirtualComm, OtherModesNeverTouchRts) {
  for (TCommFlowCtrls mode : {cfcNone, cfcRtsCts, cfcXonXoff, cfcDtrDsr}) {
    OpenAt(19200, mode);
    EXPECT_TRUE(line_.Rts(End::A)) << "mode " << int(mode);
    Turn turn = SendOnePass(line_, comm_, {1, 2, 3});
    EXPECT_TRUE(turn.rts.empty()) << "mode " << int(mode);
    EXPECT_EQ(turn.starts.size(), 3u) << "mode " << int(mode);
    EXPECT_LT(PreciseMsBetween(turn.request, turn.starts.front().at), 45.0) << "no line turn delay";
    comm_.Close();
  }
}

TEST_F(VirtualComm, TheLineTurnFollowsAModeSetWhileOpen) {
  // The worker looks at the mode before and after every pass, not once when it starts.
  OpenAt(19200, cfcNone);
  struct Case {
    TCommFlowCtrls mode;
    std::vector<int> rts;  // the RTS levels of one pass, in order
  };
  for (const Case& c : {Case{cfcHalfHigh, {1, 0}}, Case{cfcNone, {}}, Case{cfcHalfLow, {0, 1}},
                        Case{cfcRtsCts, {}}, Case{cfcHalfHigh, {1, 0}}}) {
    comm_.SetFlowCtrl(c.mode);
    Turn turn = SendOnePass(line_, comm_, {7, 8});
    std::vector<int> levels;
    for (const auto& event : turn.rts) levels.push_back(event.value);
    EXPECT_EQ(levels, c.rts) << "mode " << int(c.mode);
    ASSERT_EQ(turn.starts.size(), 2u) << "mode " << int(c.mode);
    if (!turn.rts.empty()) {
      EXPECT_LT(turn.rts.front().at, turn.starts.front().at) << "mode " << int(c.mode);
      EXPECT_GT(turn.rts.back().at, turn.ends.back().at) << "mode " << int(c.mode);
    }
  }
}

TEST_F(VirtualComm, JetEyeSignalsTheBitRateOnDtrAndRts) {
  struct Case {
    int32_t bitRate;
    bool dtr;
    bool rts;
  };
  for (Case c : {Case{9600, false, true}, Case{19200, true, false}, Case{38400, true, true}}) {
    comm_.JetEye = true;
    OpenAt(c.bitRate, cfcNone);
    EXPECT_EQ(line_.Dtr(End::A), c.dtr) << c.bitRate;
    EXPECT_EQ(line_.Rts(End::A), c.rts) << c.bitRate;
    comm_.Close();
  }
  comm_.JetEye = false;
  OpenAt(9600, cfcNone);
  EXPECT_TRUE(line_.Dtr(End::A));
  EXPECT_TRUE(line_.Rts(End::A));
}

TEST_F(VirtualComm, LineFunctionsAndStatusLines) {
  EXPECT_FALSE(comm_.IsCts());
  EXPECT_FALSE(comm_.IsDsr());
  EXPECT_FALSE(comm_.IsRlsd());
  comm_.SetRts(1);  // closed: nothing happens
  EXPECT_FALSE(line_.Rts(End::A));

  OpenAt(9600, cfcNone);
  for (auto [value, level] :
       {std::pair{uint8_t{0}, false}, std::pair{uint8_t{1}, true}, std::pair{uint8_t{2}, false}}) {
    comm_.SetRts(value);
    comm_.SetDtr(value);
    EXPECT_EQ(line_.Rts(End::A), level) << int(value);
    EXPECT_EQ(line_.Dtr(End::A), level) << int(value);
  }
  EXPECT_TRUE(comm_.IsCts());
  EXPECT_TRUE(comm_.IsDsr());
  EXPECT_TRUE(comm_.IsRlsd());
  line_.PeerSetRts(false);
  EXPECT_FALSE(comm_.IsCts());
  EXPECT_TRUE(comm_.IsDsr());
  line_.PeerSetDtr(false);
  EXPECT_FALSE(comm_.IsDsr());
  EXPECT_FALSE(comm_.IsRlsd());
  EXPECT_FALSE(comm_.TestModemStatus(0));
  line_.PeerSetRts(true);
  EXPECT_TRUE(comm_.TestModemStatus(0x0010 | 0x0020));
  EXPECT_FALSE(comm_.TestModemStatus(0x0020 | 0x0080));
}

TEST_F(VirtualComm, BreaksAndLineErrorsReachTheirEvents) {
  std::vector<int32_t> errors;
  int breaks = 0;
  std::vector<int32_t> received;
  std::vector<std::string> order;
  comm_.OnError = [&](TCustomCommX* sender, int32_t state) {
    EXPECT_EQ(sender, &comm_);
    errors.push_back(state);
    order.push_back("error");
  };
  comm_.OnBreak = [&](TCustomCommX*) {
    ++breaks;
    order.push_back("break");
  };
  comm_.OnReceive = [&](TCustomCommX*, int32_t size) {
    received.push_back(size);
    order.push_back("receive");
  };
  OpenAt(9600, cfcNone);

  line_.PeerSendWithFramingError(0x00);
  RunMessagesFor(100ms);
  EXPECT_EQ(errors, std::vector<int32_t>{8});
  EXPECT_EQ(order, (std::vector<std::string>{"error", "receive"}));
  comm_.PurgeReceive();

  line_.PeerSendWithParityError('p');
  RunMessagesFor(100ms);
  EXPECT_EQ(errors, (std::vector<int32_t>{8, 4}));
  comm_.PurgeReceive();

  line_.PeerSendBreak();
  RunMessagesFor(100ms);
  EXPECT_EQ(breaks, 1);
  EXPECT_EQ(errors.size(), 2u) << "a break is no OnError";
}

TEST_F(VirtualComm, OneLineEventNotifiesErrorThenBreakThenReceive) {
  std::vector<std::string> order;
  std::vector<int32_t> errors;
  comm_.OnError = [&](TCustomCommX*, int32_t state) {
    errors.push_back(state);
    order.push_back("error");
  };
  comm_.OnBreak = [&](TCustomCommX*) { order.push_back("break"); };
  comm_.OnReceive = [&](TCustomCommX*, int32_t) { order.push_back("receive"); };
  OpenAt(9600, cfcNone);

  // A character with a framing error and a break reach the worker as one line event.
  line_.HoldEvents(true);
  line_.PeerSendWithFramingError(0x00);
  line_.PeerSendBreak();
  line_.HoldEvents(false);
  RunMessagesFor(150ms);
  EXPECT_EQ(order, (std::vector<std::string>{"error", "break", "receive"}));
  EXPECT_EQ(errors, std::vector<int32_t>{8});
}

TEST_F(VirtualComm, EachArrivalNotifiesOnceWhileBytesWaitUnread) {
  std::vector<int32_t> sizes;
  comm_.OnReceive = [&](TCustomCommX*, int32_t size) { sizes.push_back(size); };
  OpenAt(9600, cfcNone);
  line_.PeerWrite({1, 2, 3});
  RunMessagesFor(150ms);
  EXPECT_EQ(sizes, std::vector<int32_t>{3});
  line_.PeerWrite({4});
  RunMessagesFor(150ms);
  EXPECT_EQ(sizes, (std::vector<int32_t>{3, 4}));
}

TEST_F(VirtualComm, LongRequestsAreSplitAtTheQueueSize) {
  comm_.SetBufLenTrans(4096);
  comm_.SetTimeOutTrans(0);  // no limit: the peer holds the line for a while
  OpenAt(115200, cfcRtsCts);
  line_.PeerSetRts(false);  // CTS off: nothing may leave
  Bytes block(10000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(comm_.TransData(block.data(), 10000).Ok());
  EXPECT_EQ(comm_.TransLength(), 10000);
  platform::SleepMs(50);
  EXPECT_EQ(comm_.TransLength(), 10000) << "CTS holds the output";
  line_.PeerSetRts(true);

  std::vector<int32_t> seen{comm_.TransLength()};
  auto end = Clock::now() + 10s;
  while (seen.back() != 0 && Clock::now() < end) {
    platform::SleepMs(1);
    if (int32_t now = comm_.TransLength(); now != seen.back()) seen.push_back(now);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{10000, 5904, 1808, 0}));
  EXPECT_EQ(line_.PeerRead(10000, 1s), block);
}

TEST_F(VirtualComm, AFullQueueMakesTransDataWaitWhileMessagesRun) {
  OpenAt(1200, cfcNone);  // about 8 ms per character
  bool callbackRan = false;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(comm_.TransChar(static_cast<uint8_t>('A' + i % 26)).Ok());
  platform::PostCallback(platform::CurrentQueue(), [&] { callbackRan = true; });
  auto start = Clock::now();
  ASSERT_TRUE(comm_.TransChar('!').Ok());  // the 33rd request waits for the first to finish
  EXPECT_GE(PreciseMsBetween(start, Clock::now()), 3.0);
  EXPECT_TRUE(callbackRan) << "the wait lets messages run";
  EXPECT_LE(comm_.TransLength(), 32);
  ASSERT_TRUE(WaitForTransmit(comm_));
  Bytes got = line_.PeerRead(33, 2s);
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got.back(), '!');
}

TEST_F(VirtualComm, ThirtyTwoRequestsArePendingBeforeTransDataWaits) {
  comm_.SetTimeOutTrans(0);  // no limit: CTS holds the first request as long as the test likes
  OpenAt(9600, cfcRtsCts);
  line_.PeerSetRts(false);
  // Runs only when a TransData waits: it lets the line go.
  bool waited = false;
  platform::PostCallback(platform::CurrentQueue(), [&] {
    waited = true;
    line_.PeerSetRts(true);
  });
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(comm_.TransChar(static_cast<uint8_t>('a' + i % 26)).Ok());
  EXPECT_FALSE(waited) << "32 requests are queued without waiting";
  EXPECT_EQ(comm_.TransLength(), 32);
  ASSERT_TRUE(comm_.TransChar('!').Ok());
  EXPECT_TRUE(waited) << "the 33rd waits, letting messages run, until one has finished";
  ASSERT_TRUE(WaitForTransmit(comm_));
  Bytes got = line_.PeerRead(33, 2s);
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got.front(), 'a');
  EXPECT_EQ(got.back(), '!');
}

TEST_F(VirtualComm, PurgeTransAbortsTheWriteAndDropsTheQueue) {
  OpenAt(1200, cfcNone);
  Bytes block(1000, 0x5A);
  ASSERT_TRUE(comm_.TransData(block.data(), 1000).Ok());
  ASSERT_TRUE(comm_.TransData(block.data(), 1000).Ok());
  platform::SleepMs(100);
  auto start = Clock::now();
  comm_.PurgeTrans();
  EXPECT_LT(PreciseMsBetween(start, Clock::now()), 1000.0);
  EXPECT_EQ(comm_.TransLength(), 0);
  platform::SleepMs(50);
  Bytes partial = line_.PeerRead(2000, 0ms);
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), 200u) << "the aborted request is not resumed";

  ASSERT_TRUE(comm_.TransData("after", 5).Ok());
  EXPECT_EQ(line_.PeerRead(5, 2s), testing::ToBytes("after"));
}

TEST_F(VirtualComm, WriteTimeLimitDropsTheRestOfARequest) {
  comm_.SetTimeOutTrans(200);
  OpenAt(1200, cfcNone);
  Bytes block(1000, 0x33);
  ASSERT_TRUE(comm_.TransData(block.data(), 1000).Ok());
  ASSERT_TRUE(comm_.TransChar(0x44).Ok());
  ASSERT_TRUE(WaitForTransmit(comm_, 3s));
  Bytes got = line_.PeerRead(2000, 100ms);
  ASSERT_GE(got.size(), 2u);
  EXPECT_LT(got.size(), 100u);
  EXPECT_EQ(got.back(), 0x44) << "the next request follows";
}

TEST_F(VirtualComm, CloseReturnsPromptlyWhileAWorkerWaitsInANotification) {
  int fired = 0;
  comm_.OnReceive = [&](TCustomCommX*, int32_t) { ++fired; };
  OpenAt(9600, cfcNone);
  line_.PeerWrite({1});
  platform::SleepMs(50);  // the receive worker now waits for this thread
  auto start = Clock::now();
  comm_.Close();  // its purge takes the waiting notification
  EXPECT_LT(PreciseMsBetween(start, Clock::now()), 1000.0);
  EXPECT_LE(fired, 1);
  const int firedAtClose = fired;
  line_.PeerWrite({2});
  RunMessagesFor(50ms);
  EXPECT_EQ(fired, firedAtClose) << "nothing fires once the port is closed";
  EXPECT_FALSE(line_.IsOpen(End::A));
}

TEST_F(VirtualComm, DestroyingAnOpenComponentClosesIt) {
  int fired = 0;
  {
    TCommX other;
    other.SetPortNo(kPort);
    other.OnReceive = [&](TCustomCommX*, int32_t) { ++fired; };
    ASSERT_TRUE(other.Open().Ok());
    line_.PeerWrite({1, 2});
    platform::SleepMs(20);
  }
  EXPECT_FALSE(line_.IsOpen(End::A));
  const int firedAtDestruction = fired;
  RunMessagesFor(20ms);
  EXPECT_EQ(fired, firedAtDestruction);
  OpenAt(9600, cfcNone);  // the end can be opened again
  EXPECT_TRUE(line_.IsOpen(End::A));
}

TEST_F(VirtualComm, OpenSendsTheWholeRecord) {
  comm_.SetCharSize(7);
  comm_.SetParityBit(cpbOdd);
  comm_.SetStopBit(csb2);
  comm_.SetXonChar(0x01);
  comm_.SetXoffChar(0x02);
  OpenAt(4800, cfcXonXoff);
  platform::LineSettings record = line_.Settings(End::A);
  EXPECT_EQ(record.baudRate, 4800u);
  EXPECT_EQ(record.byteSize, 7);
  EXPECT_EQ(record.parity, 1);
  EXPECT_EQ(record.stopBits, 2);
  EXPECT_EQ(record.flags, 0x1313u);
  EXPECT_EQ(record.xonLim, 512);
  EXPECT_EQ(record.xoffLim, 512);
  EXPECT_EQ(record.xonChar, 0x01);
  EXPECT_EQ(record.xoffChar, 0x02);
  comm_.SetBufLenReceive(4096);  // the thresholds follow the input queue
  EXPECT_EQ(line_.Settings(End::A).xonLim, 1024);
  EXPECT_EQ(line_.Settings(End::A).xoffLim, 1024);
}

TEST_F(VirtualComm, TimeLimitsReachThePortAsOneRecord) {
  // No limit between characters and none per byte: one total limit each way.
  auto expect = [&](uint32_t receive, uint32_t trans) {
    const platform::Timeouts limits = line_.Timeouts(End::A);
    EXPECT_EQ(limits.readInterval, 0xFFFFFFFFu);
    EXPECT_EQ(limits.readTotalMultiplier, 0u);
    EXPECT_EQ(limits.readTotalConstant, receive);
    EXPECT_EQ(limits.writeTotalMultiplier, 0u);
    EXPECT_EQ(limits.writeTotalConstant, trans);
  };
  comm_.SetTimeOutReceive(1234);
  comm_.SetTimeOutTrans(567);
  OpenAt(9600, cfcNone);
  expect(1234, 567);
  comm_.SetTimeOutReceive(40);
  expect(40, 567);
  comm_.SetTimeOutTrans(0);
  expect(40, 0);
  comm_.Close();
  comm_.SetTimeOutReceive(99);
  expect(40, 0);  // closed: stored only
}

TEST_F(VirtualComm, EachFlowControlModeSendsItsFlagWord) {
  OpenAt(9600, cfcNone);
  struct Case {
    int mode;
    uint32_t flags;
  };
  for (Case c : {Case{cfcRtsCts, 0x2017}, Case{cfcDtrDsr, 0x102B}, Case{cfcXonXoff, 0x1313},
                 Case{cfcHalfHigh, 0x0013}, Case{cfcHalfLow, 0x1013}, Case{cfcNone, 0x1013},
                 Case{9, 0x1013}}) {
    comm_.SetFlowCtrl(static_cast<TCommFlowCtrls>(c.mode));
    EXPECT_EQ(line_.Settings(End::A).flags, c.flags) << "mode " << c.mode;
    EXPECT_EQ(line_.Rts(End::A), c.mode != cfcHalfHigh) << "mode " << c.mode;
  }
}

TEST_F(VirtualComm, CloseFromAMessageEndsAWaitingRead) {
  comm_.SetTimeOutReceive(2000);
  OpenAt(9600, cfcNone);
  platform::PostCallback(platform::CurrentQueue(), [&] { comm_.Close(); });
  uint8_t buffer[4];
  auto start = Clock::now();
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 4)), -1);
  EXPECT_LT(PreciseMsBetween(start, Clock::now()), 1500.0);
  EXPECT_FALSE(comm_.IsOpen());
}

TEST_F(VirtualComm, AnUnpluggedDeviceFailsEverythingUntilClose) {
  int errors = 0;
  comm_.OnError = [&](TCustomCommX*, int32_t) { ++errors; };
  comm_.SetTimeOutReceive(3000);
  OpenAt(9600, cfcNone);
  platform::PostCallback(platform::CurrentQueue(), [&] { line_.Unplug(); });
  uint8_t buffer[4];
  auto start = Clock::now();
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 4)), -1);
  EXPECT_LT(PreciseMsBetween(start, Clock::now()), 1000.0);
  EXPECT_TRUE(comm_.PortLost());
  EXPECT_FALSE(comm_.IsCts());
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  ASSERT_TRUE(comm_.TransData("lost", 4).Ok());
  EXPECT_TRUE(WaitForTransmit(comm_, 2s));
  EXPECT_EQ(errors, 0);
  start = Clock::now();
  comm_.Close();
  EXPECT_LT(PreciseMsBetween(start, Clock::now()), 1000.0);
  EXPECT_FALSE(comm_.PortLost());
  EXPECT_FALSE(comm_.Open().Ok());
}

TEST(VirtualCable, TwoComponentsTalkOverOneLine) {
  VirtualSerial cable(52, 53);
  TCommX a, b;
  a.SetPortNo(52);
  b.SetPortNo(53);
  a.SetBitRate(38400);
  b.SetBitRate(38400);
  ASSERT_TRUE(a.Open().Ok());
  ASSERT_TRUE(b.Open().Ok());
  EXPECT_TRUE(a.IsCts()) << "b's RTS";
  b.SetDtr(0);
  EXPECT_FALSE(a.IsDsr());
  EXPECT_FALSE(a.IsRlsd());
  ASSERT_TRUE(a.TransData("ping", 4).Ok());
  auto end = Clock::now() + 2s;
  while (b.ReceiveLength() < 4 && Clock::now() < end) platform::SleepMs(1);
  char got[4] = {};
  EXPECT_EQ(Outcome(b.ReceiveData(got, 4)), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
}

// The fuzzing station: each piece waits until the owner finds the input dry, a purge drops only
// what has arrived, and the device counts as gone once the last piece has been read.
TEST_F(VirtualComm, WaitingPiecesArriveOneAtATimeOnceTheInputHasRunDry) {
  OpenAt(115200, cfcNone);
  line_.LoseDeviceWhenDrained(true);
  line_.PeerWriteWhenDrained({1, 2});
  line_.PeerWriteWhenDrained({});
  line_.PeerWriteWhenDrained({3});
  EXPECT_FALSE(comm_.PortLost());
  EXPECT_EQ(comm_.ReceiveLength(), 2);
  EXPECT_EQ(comm_.ReceiveLength(), 2);
  comm_.PurgeReceive();
  EXPECT_FALSE(comm_.PortLost());
  EXPECT_EQ(comm_.ReceiveLength(), 1);
  uint8_t got[4] = {};
  EXPECT_EQ(Outcome(comm_.ReceiveData(got, sizeof got)), 1);
  EXPECT_EQ(got[0], 3);
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  EXPECT_TRUE(comm_.PortLost());
}

}  // namespace
}  // namespace qencom
