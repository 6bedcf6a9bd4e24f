// The frame and control-sequence receiver at the wire: the test writes as the remote station
// on the pty's master, the link reads on its slave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/LinkOnPty.h"
#include "fixtures/LinkProbe.h"
#include "fixtures/RemoteStation.h"
#include "platform/Messages.h"

using qencom::testing::Probe;

namespace {

using qencom::testing::MsSince;

using namespace qencom;
using qencom::testing::Bytes;
using qencom::testing::Hex;
using qencom::testing::LinkOnPty;
using qencom::testing::LinkSetup;
using qencom::testing::ReadsGiving;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPort = 62;
constexpr int32_t kPlain = TfrmSetSeqNo::kPlain;
constexpr int32_t kAwaitingFirst = TfrmSetSeqNo::kNumberedAwaitingFirst;
constexpr int32_t kNumbered = TfrmSetSeqNo::kNumbered;
constexpr uint8_t kUntouched = 0xEE;
constexpr int kNotChecked = -1;

Bytes B(std::initializer_list<uint8_t> bytes) {
  return Bytes(bytes);
}
Bytes T(const std::string& text) {
  return qencom::testing::ToBytes(text);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kFrame1234 = B({0x02, 0x31, 0x32, 0x33, 0x34, 0x03, 0x07});
const Bytes kCrcFrameAbc = B({0x02, 0x61, 0x62, 0x63, 0x03, 0x9D, 0xD6});
const Bytes kTrailer = T("ZZ");  // bytes that start nothing, left behind the sequence

struct RxCase {
  const char* name;
  Bytes input;
  int32_t expected;
  LinkSetup setup = {};
  Bytes data = {};           // the start of the buffer, when checked
  int unread = kNotChecked;  // bytes left in the input queue afterwards
  int32_t modeAfter = kNotChecked;
  int32_t lastCrcAfter = kNotChecked;
};

const LinkSetup kSending{.linkState = kLinkSending};
const LinkSetup kCrc3{.blockSize = 3, .mode = kAwaitingFirst};
const LinkSetup kLongText{.blockSize = 16};

std::vector<RxCase> Cases() {
  return {
      {.name = "good BCC frame",
       .input = kFrame1234 + kTrailer,
       .expected = kOk,
       .data = T("1234"),
       .unread = 0},
      {.name = "bad BCC frame",
       .input = B({0x02, 0x31, 0x32, 0x33, 0x34, 0x03, 0x08}) + kTrailer,
       .expected = kBlockCheckError,
       .unread = 0},
      {.name = "ETX and check of a short frame are data",
       .input = B({0x02, 0x31, 0x32, 0x03, 0x07, 0x03, 0x04}),
       .expected = kOk,
       .data = B({0x31, 0x32, 0x03, 0x07})},
      {.name = "control bytes are data",
       .input = B({0x02, 0x10, 0x03, 0x02, 0x05, 0x03, 0x17}),
       .expected = kOk,
       .data = B({0x10, 0x03, 0x02, 0x05})},
      {.name = "no ETX after the data",
       .input = B({0x02, 0x31, 0x32, 0x33, 0x34, 0x35}) + kTrailer,
       .expected = kProtocolError,
       .unread = 0},
      {.name = "reply request",
       .input = B({0x05, 0x05}) + kTrailer,
       .expected = kRxReplyRequest,
       .unread = 0},
      {.name = "ENQ then a frame started by the held-over STX",
       .input = B({0x05}) + kFrame1234,
       .expected = kOk,
       .data = T("1234")},
      {.name = "enquiry",
       .input = T("QEN\x05") + kTrailer,
       .expected = kRxEnquiry,
       .unread = 0,
       .modeAfter = kPlain},
      {.name = "numbered-mode enquiry",
       .input = T("QENH1\x05"),
       .expected = kRxEnquiry,
       .modeAfter = kAwaitingFirst},
      {.name = "numbered-mode enquiry again",
       .input = T("QENH1\x05"),
       .expected = kRxEnquiry,
       .setup = {.mode = kNumbered},
       .modeAfter = kAwaitingFirst},
      {"broken enquiry is dropped", T("QEX") + B({0x05, 0x05}), kRxReplyRequest},
      {.name = "broken numbered-mode enquiry gives way to a new bid",
       .input = T("QENHQEN\x05"),
       .expected = kRxEnquiry,
       .modeAfter = kPlain},
      {.name = "disconnect",
       .input = B({0x10, 0x04}) + kTrailer,
       .expected = kRxDisconnect,
       .unread = 0},
      {.name = "DLE ENQ leaves the rest unread",
       .input = B({0x10, 0x05}) + kTrailer,
       .expected = kRxDleEnq,
       .unread = 2},
      {.name = "plain ACK0 leaves the rest unread",
       .input = B({0x10, 0x06}) + kTrailer,
       .expected = kRxAck0,
       .unread = 2},
      {"plain ACK1", B({0x10, 0x15}), kRxAck1},
      {"DLE and a byte that is no acknowledgement", B({0x10, 0x30, 0x05, 0x05}), kRxReplyRequest},
      {.name = "DLE and a held-over STX",
       .input = B({0x10}) + kFrame1234,
       .expected = kOk,
       .data = T("1234")},
      {.name = "end of transmission",
       .input = B({0x04, 0x04}) + kTrailer,
       .expected = kRxEndOfTransmission,
       .unread = 0},
      {"EOT and a held-over ENQ", B({0x04, 0x05, 0x05}), kRxReplyRequest},
      {.name = "sending link ignores all but acknowledgements",
       .input =
           B({0x04, 0x04}) + kFrame1234 + B({0x05, 0x05}) + T("NO CARRIER\r") + B({0x10, 0x06}),
       .expected = kRxAck0,
       .setup = kSending},
      {.name = "sending link sees a competing bid",
       .input = B({0x04, 0x04}) + T("QEN\x05"),
       .expected = kRxEnquiry,
       .setup = kSending},
      {.name = "sending link sees a disconnect",
       .input = B({0x10, 0x04}),
       .expected = kRxDisconnect,
       .setup = kSending},
      {.name = "carrier lost",
       .input = T("NO CARRIER\r") + kTrailer,
       .expected = kNoCarrier,
       .setup = kLongText,
       .data = T("O CARRIER"),
       .unread = 0},
      {.name = "carrier lost with a block smaller than the text",
       .input = T("NO CARRIER\r"),
       .expected = kNoCarrier,
       .data = T("O CA")},
      {.name = "carrier text not ended by CR is dropped",
       .input = T("NO CARRIER\n") + B({0x05, 0x05}) + T("\r"),
       .expected = kRxReplyRequest,
       .setup = kLongText},
      {.name = "other modem text",
       .input = T("NO CARRIED\r") + B({0x05, 0x05}),
       .expected = kRxReplyRequest,
       .setup = kLongText},
      {.name = "stray N before a frame",
       .input = T("N") + kFrame1234 + kTrailer,
       .expected = kOk,
       .data = T("1234"),
       .unread = 0},
      {.name = "stray N before a bid",
       .input = T("QDN\x05QEN\x05") + kTrailer,
       .expected = kRxEnquiry,
       .unread = 0},
      {.name = "N twice before the carrier text",
       .input = T("NNO CARRIER\r"),
       .expected = kNoCarrier,
       .setup = kLongText,
       .data = T("O CARRIER")},
      {.name = "damaged numbered refusal is dropped",
       .input = B({0x10, 0x43, 0x10, 0x42}),
       .expected = kRxAck0,
       .setup = {.mode = kNumbered},
       .unread = 0,
       .modeAfter = kNumbered},
      {.name = "first numbered acknowledgement",
       .input = B({0x10, 0x02}) + kTrailer,
       .expected = kRxAck0,
       .setup = {.mode = kAwaitingFirst},
       .unread = 2,
       .modeAfter = kNumbered},
      {.name = "first numbered acknowledgement of the wrong number",
       .input = B({0x10, 0x06}),
       .expected = kAckRefused,
       .setup = {.mode = kAwaitingFirst},
       .modeAfter = kAwaitingFirst},
      {.name = "numbered negative acknowledgement",
       .input = B({0x10, 0xFF}) + kTrailer,
       .expected = kAckRefused,
       .setup = {.mode = kNumbered},
       .unread = 2},
      {.name = "numbered acknowledgement out of sequence",
       .input = B({0x10, 0x82}) + kTrailer,
       .expected = kSequenceError,
       .setup = {.mode = kNumbered},
       .unread = 2},
      {.name = "good CRC frame",
       .input = kCrcFrameAbc + kTrailer,
       .expected = kOk,
       .setup = kCrc3,
       .data = T("abc"),
       .unread = 0,
       .lastCrcAfter = 0x9DD6},
      {.name = "wrong high CRC byte",
       .input = B({0x02, 0x61, 0x62, 0x63, 0x03, 0x9E, 0xD6}),
       .expected = kBlockCheckError,
       .setup = kCrc3,
       .lastCrcAfter = 0},
      {.name = "wrong low CRC byte",
       .input = B({0x02, 0x61, 0x62, 0x63, 0x03, 0x9D, 0xD7}) + kTrailer,
       .expected = kBlockCheckError,
       .setup = kCrc3,
       .unread = 0,
       .lastCrcAfter = 0},
      {.name = "BCC frame on a CRC link",
       .input = B({0x02, 0x61, 0x62, 0x63, 0x03, 0x63, 0x00}),
       .expected = kBlockCheckError,
       .setup = kCrc3,
       .lastCrcAfter = 0},
  };
}

TEST(ReceiveFrameWire, ClassifiesWhatArrives) {
  LinkOnPty wire(kPort);
  for (const RxCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.input));
    wire.Reset(c.setup);
    TMdQencom& link = wire.Link();
    Probe(link).FRecvBuf().fill(kUntouched);
    wire.Line().Write(c.input);
    EXPECT_EQ(wire.Receive(3), c.expected);
    if (!c.data.empty()) {
      EXPECT_EQ(Hex(Bytes(Probe(link).FRecvBuf().begin(),
                          Probe(link).FRecvBuf().begin() + c.data.size())),
                Hex(c.data));
    }
    // Nothing is ever written past the block size.
    EXPECT_TRUE(std::all_of(Probe(link).FRecvBuf().begin() + c.setup.blockSize,
                            Probe(link).FRecvBuf().end(),
                            [](uint8_t byte) { return byte == kUntouched; }));
    if (c.unread != kNotChecked) {
      EXPECT_EQ(wire.Comm().ReceiveLength(), c.unread);
    }
    EXPECT_EQ(Probe(link).FSeqNo()->FMode, c.modeAfter == kNotChecked ? c.setup.mode : c.modeAfter);
    if (c.lastCrcAfter != kNotChecked) {
      EXPECT_EQ(Probe(link).FLastCrc(), c.lastCrcAfter);
    }
  }
}

TEST(ReceiveFrameWire, CrcChainMovesOnlyWithAGoodFrame) {
  LinkOnPty wire(kPort, kCrc3);
  TMdQencom& link = wire.Link();
  wire.Line().Write(kCrcFrameAbc);
  ASSERT_EQ(wire.Receive(3), kOk);
  EXPECT_EQ(Probe(link).FLastCrc(), 0x9DD6);
  // The same frame again: its check belongs to the previous link of the chain.
  wire.Line().Write(kCrcFrameAbc);
  EXPECT_EQ(wire.Receive(3), kBlockCheckError);
  EXPECT_EQ(Probe(link).FLastCrc(), 0x9DD6);
  EXPECT_EQ(Probe(link).FPrevCrc(), 0x9DD6);
  // The next block of the remote station, seeded with the chain value, is good.
  wire.Line().Write(qencom::testing::CrcFrame(T("abc"), 0x9DD6));
  EXPECT_EQ(wire.Receive(3), kOk);
  EXPECT_EQ(Probe(link).FLastCrc(), 0x183F);
}

// A frame whose last check byte never comes (dropped on the line) is no good frame: the chain
// keeps its value, and the retransmission, which carries the same check, is accepted.
TEST(ReceiveFrameWire, CrcChainStaysWhenTheLastCheckByteIsMissing) {
  LinkOnPty wire(kPort, kCrc3);
  TMdQencom& link = wire.Link();
  wire.Line().Write(Bytes(kCrcFrameAbc.begin(), kCrcFrameAbc.end() - 1));
  ASSERT_EQ(wire.Receive(1), kTimeout);
  EXPECT_EQ(Probe(link).FLastCrc(), 0);
  wire.Line().Write(kCrcFrameAbc);
  EXPECT_EQ(wire.Receive(3), kOk);
  EXPECT_EQ(Probe(link).FLastCrc(), 0x9DD6);
}

// Only the text of this call counts: what an earlier call left in the buffer does not complete
// a shorter text.
TEST(ReceiveFrameWire, CarrierTextIsJudgedByWhatArrivedInTheCall) {
  LinkOnPty wire(kPort, kLongText);
  wire.Line().Write(T("NO CARRIER\r"));
  ASSERT_EQ(wire.Receive(3), kNoCarrier);
  wire.Line().Write(T("NO\r") + B({0x05, 0x05}));
  EXPECT_EQ(wire.Receive(3), kRxReplyRequest);
}

// The caller's buffer was sized for the block size at the call: a larger size set while the
// call waits does not let the frame run past it.
TEST(ReceiveFrameWire, BlockSizeChangedDuringTheWaitDoesNotApply) {
  LinkOnPty wire(kPort);
  TMdQencom& link = wire.Link();
  Probe(link).FRecvBuf().fill(kUntouched);
  std::thread host([&, queue = link.Queue()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    platform::PostCallback(queue, [&link] { link.SetBlockSize(8); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    wire.Line().Write(kFrame1234);
  });
  const int32_t result = wire.Receive(3);
  host.join();
  EXPECT_EQ(result, kOk);
  EXPECT_EQ(Probe(link).FBlockSize(), 8);
  EXPECT_TRUE(std::all_of(Probe(link).FRecvBuf().begin() + 4, Probe(link).FRecvBuf().end(),
                          [](uint8_t byte) { return byte == kUntouched; }));
}

TEST(ReceiveFrameWire, FrameArrivingByteByByte) {
  LinkOnPty wire(kPort);
  std::thread remote([&] {
    for (uint8_t byte : kFrame1234) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      wire.Line().Write(Bytes{byte});
    }
  });
  const int32_t result = wire.Receive(3);
  remote.join();
  EXPECT_EQ(result, kOk);
  EXPECT_EQ(
      Hex(Bytes(Probe(wire.Link()).FRecvBuf().begin(), Probe(wire.Link()).FRecvBuf().begin() + 4)),
      Hex(T("1234")));
}

// A long frame's data arrive in uneven pieces, so that the receiver takes part of them from its
// read-ahead at once and part byte by byte: the block check covers every byte either way, and a
// damaged byte is found wherever it falls.
TEST(ReceiveFrameWire, LongFrameInPiecesIsCheckedOverEveryByte) {
  constexpr int32_t kBlock = 1000;
  struct Case {
    const char* name;
    int damagedAt;  // index of the data byte flipped on the way, -1 for none
    int32_t expected;
  };
  const Case cases[] = {{"intact", -1, kOk},
                        {"first byte damaged", 0, kBlockCheckError},
                        {"byte inside a piece damaged", 500, kBlockCheckError},
                        {"last byte damaged", kBlock - 1, kBlockCheckError}};
  const size_t pieces[] = {1, 7, 300, 2, 450, 1};  // the rest follows with ETX and the check
  LinkOnPty wire(kPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire.Reset({kBlock});
    Bytes data(kBlock);
    for (int i = 0; i < kBlock; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    uint8_t bcc = 0x03;
    for (uint8_t byte : data) bcc ^= byte;
    Bytes frame = B({0x02}) + data + B({0x03, bcc});
    if (c.damagedAt >= 0) frame[1 + c.damagedAt] ^= 0x10;
    std::thread remote([&] {
      size_t at = 0;
      for (size_t piece : pieces) {
        wire.Line().Write(Bytes(frame.begin() + at, frame.begin() + at + piece));
        at += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      wire.Line().Write(Bytes(frame.begin() + at, frame.end()));
    });
    const int32_t result = wire.Receive(3);
    remote.join();
    EXPECT_EQ(result, c.expected);
    if (c.expected == kOk) {
      EXPECT_EQ(Hex(Bytes(Probe(wire.Link()).FRecvBuf().begin(),
                          Probe(wire.Link()).FRecvBuf().begin() + kBlock)),
                Hex(data));
    }
  }
}

// Answers that end the call without discarding leave what arrived behind them, read ahead in
// the same read, counted and in order for the next call; a finished frame discards it.
TEST(ReceiveFrameWire, WhatFollowsAnAnswerStaysForTheNextCall) {
  LinkOnPty wire(kPort);
  TMdQencom& link = wire.Link();
  const Bytes rest = B({0x10, 0x05}) + kFrame1234 + T("xyz");
  wire.Line().Write(B({0x10, 0x06}) + rest);
  wire.AwaitInput(static_cast<int32_t>(2 + rest.size()));
  EXPECT_EQ(wire.Receive(3), kRxAck0);
  EXPECT_EQ(wire.Comm().ReceiveLength(), static_cast<int32_t>(rest.size()));
  EXPECT_EQ(wire.Receive(3), kRxDleEnq);
  EXPECT_EQ(wire.Comm().ReceiveLength(), static_cast<int32_t>(rest.size()) - 2);
  Probe(link).FRecvBuf().fill(0);
  EXPECT_EQ(wire.Receive(3), kOk);
  EXPECT_EQ(Hex(Bytes(Probe(link).FRecvBuf().begin(), Probe(link).FRecvBuf().begin() + 4)),
            Hex(T("1234")));
  EXPECT_EQ(wire.Comm().ReceiveLength(), 0);
}

// ---- waits ----

// A frame's last read finds the line empty, and the next wait may rest on that: what the remote
// station sends right after the answer must end that wait at once, and the purge after the
// frame must not have taken it.
TEST(ReceiveFrameWait, WhatComesRightAfterAFrameEndsTheNextWaitAtOnce) {
  LinkOnPty wire(kPort);
  for (int turn = 0; turn < 20; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    wire.Line().Write(kFrame1234);
    ASSERT_EQ(wire.Receive(3), kOk);
    wire.Line().Write(T("QEN\x05"));
    const auto start = Clock::now();
    ASSERT_EQ(wire.Receive(3), kRxEnquiry);
    EXPECT_LT(MsSince(start), 1000);
  }
}

TEST(ReceiveFrameWait, SilentLineTimesOutAfterTheLimit) {
  LinkOnPty wire(kPort);
  const auto start = Clock::now();
  EXPECT_EQ(wire.Receive(3), kTimeout);
  const long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 3000);
  EXPECT_LT(elapsed, 6000);
}

TEST(ReceiveFrameWait, LimitAppliesToEachSilenceNotToTheWholeCall) {
  LinkOnPty wire(kPort);
  std::thread remote([&] {
    for (const Bytes& part : {T("Q"), T("EN\x05")}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      wire.Line().Write(part);
    }
  });
  const auto start = Clock::now();
  const int32_t result = wire.Receive(1);
  const long elapsed = MsSince(start);
  remote.join();
  EXPECT_EQ(result, kRxEnquiry);
  EXPECT_GE(elapsed, 1300);  // longer than the limit, yet no time-out
}

TEST(ReceiveFrameWait, NoLimitOrAHugeOneWaitsForInput) {
  LinkOnPty wire(kPort);
  for (int32_t seconds : {0, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(seconds);
    wire.Reset({});
    std::thread remote([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      wire.Line().Write(B({0x05, 0x05}));
    });
    const auto start = Clock::now();
    const int32_t result = wire.Receive(seconds);
    remote.join();
    EXPECT_EQ(result, kRxReplyRequest);
    EXPECT_GE(MsSince(start), 250);
  }
}

TEST(ReceiveFrameWait, AbortFlagEndsTheWait) {
  struct Case {
    const char* name;
    bool posted;  // set by a callback the wait runs, else straight from another thread
  };
  LinkOnPty wire(kPort);
  for (const Case& c : {Case{"posted callback", true}, Case{"other thread", false}}) {
    SCOPED_TRACE(c.name);
    wire.Reset({});
    TMdQencom& link = wire.Link();
    std::thread host([&, queue = link.Queue()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.posted) {
        platform::PostCallback(queue, [&link] { link.GetPutAbort(1); });
      } else {
        link.GetPutAbort(1);
      }
    });
    const auto start = Clock::now();
    const int32_t result = wire.Receive(0);
    const long elapsed = MsSince(start);
    host.join();
    EXPECT_EQ(result, kAborted);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 3000);
  }
}

TEST(ReceiveFrameWait, AbortFlagAlreadySetEndsAtTheFirstByteAndDiscardsInput) {
  LinkOnPty wire(kPort);
  wire.Link().GetPutAbort(1);
  wire.Line().Write(kFrame1234);
  wire.AwaitInput(static_cast<int32_t>(kFrame1234.size()));
  EXPECT_EQ(wire.Receive(3), kAborted);
  EXPECT_EQ(wire.Comm().ReceiveLength(), 0);
}

// With input waiting, the abort flag is read before the port-exists flag.
TEST(ReceiveFrameWait, AbortFlagComesBeforeTheMissingPort) {
  LinkOnPty wire(kPort);
  wire.Line().Write(kFrame1234);
  wire.AwaitInput(static_cast<int32_t>(kFrame1234.size()));
  wire.Link().GetPutAbort(1);
  wire.Link().SetPortExist(0);
  EXPECT_EQ(wire.Receive(3), kAborted);
  EXPECT_EQ(wire.Comm().ReceiveLength(), 0);
}

TEST(ReceiveFrameWait, OtherAbortFlagValuesDoNotAbort) {
  LinkOnPty wire(kPort);
  wire.Link().GetPutAbort(2);
  wire.Line().Write(B({0x05, 0x05}));
  EXPECT_EQ(wire.Receive(3), kRxReplyRequest);
}

TEST(ReceiveFrameWait, ClearedPortExistFlag) {
  LinkOnPty wire(kPort);
  {
    SCOPED_TRACE("cleared by a callback during the wait");
    TMdQencom& link = wire.Link();
    std::thread host([&, queue = link.Queue()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      platform::PostCallback(queue, [&link] { link.SetPortExist(0); });
    });
    const int32_t result = wire.Receive(0);
    host.join();
    EXPECT_EQ(result, kPortError);
  }
  {
    SCOPED_TRACE("cleared before the call, input waiting");
    wire.Reset({});
    wire.Line().Write(kFrame1234);
    wire.AwaitInput(static_cast<int32_t>(kFrame1234.size()));
    wire.Link().SetPortExist(0);
    EXPECT_EQ(wire.Receive(3), kPortError);
    EXPECT_EQ(wire.Comm().ReceiveLength(), 0);  // finishing discards the input
  }
  {
    SCOPED_TRACE("cleared before the call, silent line");
    wire.Reset({});
    wire.Link().SetPortExist(0);
    const auto start = Clock::now();
    EXPECT_EQ(wire.Receive(3), kPortError);
    EXPECT_LT(MsSince(start), 1000);
  }
}

// Output the link queued for a remote station that does not read: the silence time-out and
// DLE ENQ leave it queued, a finished sequence discards it.
TEST(ReceiveFrameWait, WhichWaysOutDiscardTheQueuedOutput) {
  LinkOnPty wire(kPort);
  wire.Comm().SetTimeOutTrans(60000);
  wire.Comm().SetBufLenTrans(4096);
  const Bytes backlog(64 * 1024, 0x41);  // far more than the pty holds
  ASSERT_EQ(wire.Link().SendFrame(backlog.data(), static_cast<int32_t>(backlog.size()), 0), kOk);
  ASSERT_GT(wire.Comm().TransLength(), 0);

  EXPECT_EQ(wire.Receive(1), kTimeout);
  EXPECT_GT(wire.Comm().TransLength(), 0);
  wire.Link().SetPortExist(0);
  EXPECT_EQ(wire.Receive(1), kPortError);  // found missing by the wait for input
  EXPECT_GT(wire.Comm().TransLength(), 0);
  wire.Link().SetPortExist(1);
  wire.Line().Write(B({0x10, 0x05}));
  EXPECT_EQ(wire.Receive(1), kRxDleEnq);
  EXPECT_GT(wire.Comm().TransLength(), 0);
  wire.Line().Write(B({0x05, 0x05}));
  EXPECT_EQ(wire.Receive(1), kRxReplyRequest);
  EXPECT_EQ(wire.Comm().TransLength(), 0);
}

// ---- faults ----

// A vanished device ends the call with a port error, also when the wait has no time limit.
TEST(ReceiveFrameFaults, DeviceGoingAwayMidFrame) {
  LinkOnPty wire(kPort);
  wire.Line().Write(B({0x02, 0x31, 0x32}));
  std::thread remote([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wire.Line().CloseMaster();
  });
  const auto start = Clock::now();
  const int32_t result = wire.Receive(0);
  const long elapsed = MsSince(start);
  remote.join();
  EXPECT_EQ(result, kPortError);
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 3000);
}

// A port component whose reads fail inside.
class FailingReads : public TCommX {
 public:
  CommResult ReceiveData(void*, int32_t) override {
    throw std::runtime_error("the port component failed");
  }
};

// A failure inside goes on to the exports' shield, which answers with a port error
// (tests/library/boundary_test.cpp); on its way it leaves the input as it was.
TEST(ReceiveFrameFaults, FailureInsideGoesOnToTheCallFrameAndLeavesInput) {
  LinkOnPty wire(kPort, {}, std::make_unique<FailingReads>());
  wire.Line().Write(kFrame1234);
  EXPECT_THROW(wire.Receive(3), std::runtime_error);
  EXPECT_GT(wire.Comm().ReceiveLength(), 0);
}

// A read that fails, or gives nothing although bytes are waiting, finishes the call: unlike a
// failure inside, it discards the input.
TEST(ReceiveFrameFaults, FailedReadFinishesAndDiscardsInput) {
  struct Case {
    const char* name;
    int32_t outcome;
    int32_t expected;
  };
  for (const Case& c : {Case{"nothing read", 0, kTimeout}, Case{"read failed", -1, kPortError},
                        Case{"below nothing", -2, kTimeout}}) {
    SCOPED_TRACE(c.name);
    LinkOnPty wire(kPort, {}, std::make_unique<ReadsGiving>(c.outcome));
    wire.Line().Write(kFrame1234);
    wire.AwaitInput(static_cast<int32_t>(kFrame1234.size()));
    EXPECT_EQ(wire.Receive(3), c.expected);
    EXPECT_EQ(wire.Comm().ReceiveLength(), 0);
  }
}

TEST(ReceiveFrameFaults, ReplyTimerThatCannotStart) {
  LinkOnPty wire(kPort);
  platform::Timer::FailStartsForTesting(true);
  const int32_t result = wire.Receive(3);
  platform::Timer::FailStartsForTesting(false);
  EXPECT_EQ(result, kPortError);
}

TEST(ReceiveFrameFaults, LinkWithoutPortComponent) {
  TMdQencom link;
  Probe(link).FBlockSize() = 4;
  EXPECT_EQ(link.ReceiveFrame(Probe(link).FRecvBuf().data(), 0), kPortError);
}

}  // namespace
