// Whole transfers between two links over a cable, and the sending and receiving procedures
// against a scripted remote station.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fixtures/Cable.h"
#include "fixtures/Elapsed.h"
#include "fixtures/LinkHost.h"
#include "fixtures/RemoteStation.h"
#include "fixtures/VirtualSerial.h"
#include "qencom00.h"

namespace {

using qencom::testing::SecondsSince;

using namespace qencom::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSender = 3;
constexpr int32_t kReceiver = 4;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Runs a link on a thread of its own as StartLink does, and gives its port back afterwards.
template <class Body>
auto StartLinkThenRelease(int32_t slot, int32_t blockSize, Body body) {
  return StartLink(slot, blockSize, [slot, body]() mutable {
    auto result = body();
    // Let the last answer reach the remote station before the port goes: closing purges
    // what the line has not delivered yet.
    while (GetTransLength(slot) > 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    QenPortClose(slot);
    return result;
  });
}

struct TransferCase {
  int32_t blockSize;
  int blocks;
};

class PlainTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(PlainTransfer, EveryBlockArrivesOnceInOrderAndTheLineCarriesTheProtocol) {
  // Plain variables: the lambdas below capture them, which clang 14 refuses for a structured
  // binding.
  const int32_t blockSize = GetParam().blockSize;
  const int blockCount = GetParam().blocks;
  Cable cable(kSender, kReceiver);
  std::vector<Bytes> blocks;
  for (int i = 0; i < blockCount; ++i)
    blocks.push_back(PatternBlock(blockSize, static_cast<uint8_t>(i * 37)));

  auto receiver =
      StartLink(kReceiver, blockSize, [=] { return ReceiveUntilEnd(kReceiver, blockSize); });
  auto sender = std::async(std::launch::async, [&] {
    EXPECT_EQ(QenOpen(kSender, 9600, blockSize, 0), QEN_OK);
    for (const auto& block : blocks) EXPECT_EQ(QenSend(kSender, block.data()), QEN_OK);
    EXPECT_EQ(QenClose(kSender), QEN_OK);
  });
  sender.get();
  std::vector<Bytes> received = receiver.get();
  EXPECT_EQ(received, blocks);

  Bytes fromSender = kEnquiry;
  Bytes fromReceiver = kAck0;
  for (int i = 0; i < blockCount; ++i) {
    fromSender = Concat({fromSender, BccFrame(blocks[i])});
    fromReceiver = Concat({fromReceiver, i % 2 == 0 ? kAck1 : kAck0});
  }
  fromSender = Concat({fromSender, kEot, kDisconnect});
  fromReceiver = Concat({fromReceiver, kDisconnect, kDisconnect, kDisconnect});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Hex(cable.FromA()), Hex(fromSender));
  EXPECT_EQ(Hex(cable.FromB()), Hex(fromReceiver));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, PlainTransfer,
                         ::testing::Values(TransferCase{1, 300}, TransferCase{128, 20},
                                           TransferCase{4096, 3}),
                         [](const auto& test) {
                           return "Size" + std::to_string(test.param.blockSize);
                         });

TEST(TurnAround, CloseWithTurnAroundLetsTheDataFlowBack) {
  Cable cable(kSender, kReceiver);
  const Bytes there = PatternBlock(16, 1);
  const Bytes back = PatternBlock(16, 200);
  auto b = StartLink(kReceiver, 16, [&] {
    Bytes block(16);
    EXPECT_EQ(QenRecv(kReceiver, block.data()), QEN_OK);
    EXPECT_EQ(block, there);
    EXPECT_EQ(QenRecv(kReceiver, block.data()), QEN_END_OF_TRANSMISSION);
    EXPECT_EQ(QenSend(kReceiver, back.data()), QEN_OK);  // bids for the line
    EXPECT_EQ(QenClose(kReceiver), QEN_OK);
  });
  auto a = std::async(std::launch::async, [&] {
    Bytes block(16);
    EXPECT_EQ(QenOpen(kSender, 9600, 16, 0), QEN_OK);
    EXPECT_EQ(QenSend(kSender, there.data()), QEN_OK);
    EXPECT_EQ(QenClose_Private00(kSender, 1), QEN_TURNED_AROUND);
    EXPECT_EQ(QenRecv(kSender, block.data()), QEN_OK);
    EXPECT_EQ(block, back);
    EXPECT_EQ(QenRecv(kSender, block.data()), QEN_END_OF_TRANSMISSION);
    EXPECT_EQ(QenClose(kSender), QEN_OK);
  });
  a.get();
  b.get();
}

// The link under test runs on its own thread; the test thread plays the remote station.
class Scripted : public ::testing::Test {
 protected:
  static constexpr int32_t kSlot = 5;
  RemoteStation remote{kSlot};

  // Two QenSend calls of 4-byte blocks on a link of their own; the bid is answered and the
  // first frame read here, the rest is the test's.
  std::future<int32_t> SendTwoBlocks(const Bytes& first, const Bytes& second) {
    auto link = StartLinkThenRelease(kSlot, 4, [first, second] {
      const int32_t one = QenSend(kSlot, first.data());
      return one != QEN_OK ? one : QenSend(kSlot, second.data());
    });
    EXPECT_EQ(Hex(remote.Receive(4)), Hex(kEnquiry));
    remote.Send(kAck0);
    EXPECT_EQ(Hex(remote.ReceiveFrame(4, false)), Hex(BccFrame(first)));
    return link;
  }
};

TEST_F(Scripted, NumberedModeAcknowledgesWithNumbersAndChecksTheCrcChain) {
  const Bytes first = PatternBlock(8, 10);
  const Bytes second = PatternBlock(8, 90);
  std::vector<Bytes> got;
  auto link = StartLinkThenRelease(kSlot, 8, [&] {
    Bytes block(8);
    EXPECT_EQ(QenRecv(kSlot, block.data()), QEN_OK);
    got.push_back(block);
    EXPECT_EQ(QenRecv(kSlot, block.data()), QEN_OK);
    got.push_back(block);
    EXPECT_EQ(QenRecv(kSlot, block.data()), QEN_END_OF_TRANSMISSION);
    return 0;
  });
  remote.Send(kNumberedEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), "10 02");  // number 0 of the ACK kind
  remote.Send(CrcFrame(first, 0));
  EXPECT_EQ(Hex(remote.Receive(2)), "10 31");  // number 1 of the NAK kind
  const uint16_t chain = Crc16(first, 0);
  Bytes damaged = CrcFrame(second, chain);
  damaged.back() ^= 0x01;
  remote.Send(damaged);
  EXPECT_EQ(Hex(remote.Receive(2)), "10 51");  // the previous kind again, with the next number
  remote.Send(CrcFrame(second, chain));
  EXPECT_EQ(Hex(remote.Receive(2)), "10 62");  // number 3 of the ACK kind
  remote.Send(kEot);
  link.get();
  EXPECT_EQ(got, (std::vector<Bytes>{first, second}));
}

TEST_F(Scripted, SilentRemoteGetsSevenEnquiriesThenTheDisconnect) {
  auto start = Clock::now();
  auto link = StartLinkThenRelease(kSlot, 4, [&] {
    Bytes block = PatternBlock(4);
    int32_t result = QenSend(kSlot, block.data());
    return result;
  });
  EXPECT_EQ(link.get(), QEN_TIMEOUT);
  double elapsed = SecondsSince(start);
  EXPECT_GT(elapsed, 24.0);
  EXPECT_LT(elapsed, 40.0);
  Bytes expected;
  for (int i = 0; i < 7; ++i) expected = Concat({expected, kEnquiry});
  expected = Concat({expected, kDisconnect});
  EXPECT_EQ(Hex(remote.ReceiveUntilQuiet(200ms)), Hex(expected));
}

TEST_F(Scripted, SevenRepeatedAcknowledgementsGiveUpWithABlockCheckError) {
  const Bytes block = PatternBlock(4, 7);
  auto link = StartLinkThenRelease(kSlot, 4, [&] {
    int32_t result = QenSend(kSlot, block.data());
    return result;
  });
  EXPECT_EQ(Hex(remote.Receive(4)), Hex(kEnquiry));
  remote.Send(kAck0);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Hex(remote.ReceiveFrame(4, false)), Hex(BccFrame(block))) << "transmission " << i;
    remote.Send(kAck0);  // the answer to the enquiry again, not the block's ACK1
  }
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kDisconnect));
  EXPECT_EQ(link.get(), QEN_BLOCK_CHECK_ERROR);
}

TEST_F(Scripted, TimeOutsAndRejectionsHaveBudgetsOfTheirOwn) {
  const Bytes block = PatternBlock(4, 50);
  auto link = StartLinkThenRelease(kSlot, 4, [&] {
    int32_t result = QenSend(kSlot, block.data());
    return result;
  });
  EXPECT_EQ(Hex(remote.Receive(4)), Hex(kEnquiry));
  remote.Send(kAck0);
  EXPECT_EQ(Hex(remote.ReceiveFrame(4, false)), Hex(BccFrame(block)));
  for (int i = 0; i < 6; ++i)  // silence: each time-out brings a reply request
    EXPECT_EQ(Hex(remote.Receive(2, 6s)), Hex(kReplyRequest)) << "time-out " << i;
  for (int i = 0; i < 6; ++i) {
    remote.Send(kAck0);
    EXPECT_EQ(Hex(remote.ReceiveFrame(4, false)), Hex(BccFrame(block))) << "rejection " << i;
  }
  remote.Send(kAck1);
  EXPECT_EQ(link.get(), QEN_OK);
}

// A stall: the first block's answer comes only after the sender's reply request, together
// with the answer to that request, which repeats it. Read while the second block is out, that
// repetition is the acknowledgement the second block would get if it were refused; taken so,
// the second block would go twice, and a plain receiver would keep both copies.
TEST_F(Scripted, AnAnswerToAnEarlierReplyRequestDoesNotBringTheNextBlockTwice) {
  const Bytes second = PatternBlock(4, 60);
  auto link = SendTwoBlocks(PatternBlock(4, 20), second);
  EXPECT_EQ(Hex(remote.Receive(2, 6s)), Hex(kReplyRequest));
  remote.Send(Concat({kAck1, kAck1}));
  EXPECT_EQ(Hex(remote.ReceiveFrame(4, false)), Hex(BccFrame(second)));
  remote.Send(kAck0);
  EXPECT_EQ(Hex(remote.ReceiveUntilQuiet(1500ms)), "") << "the second block went again";
  EXPECT_EQ(link.get(), QEN_OK);
}

// The repetitions set aside are only those an earlier request can explain: a block refused
// after a clean call goes again at once.
TEST_F(Scripted, ARefusalAfterACleanBlockSendsTheBlockAgain) {
  const Bytes second = PatternBlock(4, 61);
  auto link = SendTwoBlocks(PatternBlock(4, 21), second);
  remote.Send(kAck1);
  EXPECT_EQ(Hex(remote.ReceiveFrame(4, false)), Hex(BccFrame(second)));
  remote.Send(kAck1);  // damaged: the last answer repeated
  const auto refused = Clock::now();
  EXPECT_EQ(Hex(remote.ReceiveFrame(4, false, 3s)), Hex(BccFrame(second)));
  EXPECT_LT(SecondsSince(refused), 2.0) << "the block waited for a silence";
  remote.Send(kAck0);
  EXPECT_EQ(link.get(), QEN_OK);
}

TEST_F(Scripted, ReceiverGivesUpAfterTheSeventhDamagedBlockSendingNothing) {
  const Bytes block = PatternBlock(4, 3);
  auto link = StartLinkThenRelease(kSlot, 4, [&] {
    Bytes buffer(4);
    int32_t result = QenRecv(kSlot, buffer.data());
    return result;
  });
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  Bytes damaged = BccFrame(block);
  damaged.back() ^= 0xFF;
  for (int i = 0; i < 6; ++i) {
    remote.Send(damaged);
    EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0)) << "damaged block " << i;  // sent last
  }
  remote.Send(damaged);
  EXPECT_EQ(link.get(), QEN_BLOCK_CHECK_ERROR);
  EXPECT_TRUE(remote.ReceiveUntilQuiet(300ms).empty());
}

TEST_F(Scripted, ReceiverGivesUpAfterTheSeventhSilence) {
  auto link = StartLinkThenRelease(kSlot, 4, [&] {
    Bytes buffer(4);
    int32_t result = QenRecv(kSlot, buffer.data());
    return result;
  });
  auto start = Clock::now();
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  EXPECT_EQ(link.get(), QEN_TIMEOUT);
  EXPECT_GT(SecondsSince(start), 20.5);
  EXPECT_TRUE(remote.ReceiveUntilQuiet(300ms).empty());
}

TEST_F(Scripted, ReplyRequestsAreAnsweredWithTheAcknowledgementSentLast) {
  const Bytes block = PatternBlock(4, 9);
  auto link = StartLinkThenRelease(kSlot, 4, [&] {
    Bytes buffer(4);
    EXPECT_EQ(QenRecv(kSlot, buffer.data()), QEN_OK);
    EXPECT_EQ(buffer, block);
    return 0;
  });
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  for (int i = 0; i < 3; ++i) {
    remote.Send(kReplyRequest);
    EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  }
  remote.Send(kEnquiry);  // repeated within the same call: answered again
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  remote.Send(BccFrame(block));
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck1));
  link.get();
}

// A receiving host held up inside a frame (a handler that runs long, a stopped process) for
// longer than the block time limit, while the sender's recovery queues the rest of the frame,
// its reply requests and the resent frame. Running again, the receiver finishes that frame,
// answers it at once and delivers the block once: the bytes that arrived meanwhile are no
// silence, and the frame's data, control bytes among them, are not read as sequences.
TEST_F(Scripted, AReceiverHeldUpInsideAFrameFinishesItAndAnswersAtOnce) {
  constexpr int32_t kBlock = 64;
  constexpr size_t kHead = 9;  // STX and the first 8 data bytes arrive before the hold-up
  const Bytes block = PatternBlock(kBlock, 0xF0);  // STX, EOT, ENQ, DLE after the cut
  const Bytes frame = BccFrame(block);
  struct HoldUp {
    std::promise<void> started;
    std::promise<Clock::time_point> ended;
  } hold;
  auto holdUp = [](void* context) {
    auto& held = *static_cast<HoldUp*>(context);
    held.started.set_value();
    std::this_thread::sleep_for(4s);  // beyond the 3 s that a block may be silent
    held.ended.set_value(Clock::now());
  };
  std::vector<Bytes> got;
  auto link = StartLinkThenRelease(kSlot, kBlock, [&] {
    std::vector<int32_t> results;
    for (;;) {
      Bytes buffer(kBlock);
      results.push_back(QenRecv(kSlot, buffer.data()));
      if (results.back() != QEN_OK) break;
      got.push_back(buffer);
    }
    return results;
  });
  remote.Send(kEnquiry);
  ASSERT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  remote.Send(Bytes(frame.begin(), frame.begin() + kHead));
  std::this_thread::sleep_for(300ms);  // the receiver has taken the head and waits for the rest
  ASSERT_EQ(qencom_post(kSlot, holdUp, &hold), QEN_OK);
  auto started = hold.started.get_future();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  remote.Send(
      Concat({Bytes(frame.begin() + kHead, frame.end()), kReplyRequest, kReplyRequest, frame}));
  const Clock::time_point ended = hold.ended.get_future().get();
  ASSERT_EQ(Hex(remote.Receive(2, 5s)), Hex(kAck1));
  const long answeredMs = MsBetween(ended, remote.Arrivals().back().at);
  EXPECT_GE(answeredMs, 0);
  EXPECT_LE(answeredMs, 1500);
  remote.Send(kEot);
  EXPECT_EQ(link.get(), (std::vector<int32_t>{QEN_OK, QEN_END_OF_TRANSMISSION}));
  EXPECT_EQ(got, std::vector<Bytes>{block});
  EXPECT_TRUE(remote.ReceiveUntilQuiet(300ms).empty());
}

// A sender aborted while its frame is still on its way (a slow line): the abort discards the
// rest of the frame, and the remote station, inside it, would count a bare disconnect as data
// and wait out its silences. The disconnect comes after fill bytes that end the frame there:
// the byte after the frame's data is no ETX, and the disconnect lies beyond the frame.
TEST(AbortedSend, TheDisconnectAfterAFrameCutShortEndsTheFrameFirst) {
  constexpr int32_t kPort = 57, kBlock = 64;
  constexpr size_t kSeen = 10;  // STX and 9 data bytes have crossed when the abort comes
  const Bytes block = PatternBlock(kBlock, 0x40);  // no fill byte among the data
  VirtualSerial line(kPort);
  auto link = std::async(std::launch::async, [&] {
    EXPECT_EQ(QenOpen(kPort, 1200, kBlock, 1), QEN_OK);  // a character takes 8 ms
    const int32_t result = QenSend(kPort, block.data());
    QenAbort(kPort, QEN_ABORTED);
    QenClose(kPort);  // lets the disconnect leave first
    return result;
  });
  ASSERT_EQ(Hex(line.PeerRead(kEnquiry.size(), 5s)), Hex(kEnquiry));
  line.PeerWrite(kAck0);
  Bytes got = line.PeerRead(kSeen, 5s);
  ASSERT_EQ(got.size(), kSeen);
  QenGetPutAbort(kPort, 1);
  EXPECT_EQ(link.get(), QEN_ABORTED);
  const Bytes rest = line.PeerRead(4 * kBlock, 2s);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.front(), 0x02);
  const Bytes data(got.begin() + 1, got.end());
  ASSERT_GE(data.size(), kBlock + 1 + kDisconnect.size()) << Hex(got);
  EXPECT_NE(data[kBlock], 0x03) << Hex(got);
  EXPECT_EQ(Hex(Bytes(data.end() - 2, data.end())), Hex(kDisconnect));
  const auto fill = std::find(data.begin(), data.end(), 0x00);
  EXPECT_TRUE(std::equal(data.begin(), fill, block.begin())) << Hex(got);
  EXPECT_TRUE(std::all_of(fill, data.end() - 2, [](uint8_t byte) { return byte == 0x00; }))
      << Hex(got);
}

TEST_F(Scripted, EnquiryOnlyAnswersAndReportsTheAcknowledgementScheme) {
  for (const auto& [enquiry, expected] : {std::pair{kEnquiry, QEN_RX_ENQUIRY},
                                          std::pair{kNumberedEnquiry, QEN_RX_ENQUIRY_NUMBERED}}) {
    auto link = StartLinkThenRelease(kSlot, 4, [&] { return QenGetNewQenEnq(kSlot); });
    remote.Send(enquiry);
    EXPECT_EQ(Hex(remote.Receive(2)), expected == QEN_RX_ENQUIRY ? "10 06" : "10 02");
    EXPECT_EQ(link.get(), expected);
    remote.Line().Drain();
  }
}

}  // namespace
