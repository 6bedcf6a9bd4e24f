// Frames that last longer on the line than the 3 seconds a sender waits for their answer: the
// silence counts only once the frame has left, whether the line's bit rate or flow control
// holds it, so that no reply request crosses the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Cable.h"
#include "fixtures/Elapsed.h"
#include "fixtures/LinkHost.h"
#include "fixtures/LinkProbe.h"
#include "fixtures/RemoteStation.h"
#include "fixtures/VirtualSerial.h"
#include "link/QENCOM.h"
#include "qencom00.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSender = 13;
constexpr int32_t kReceiver = 14;
constexpr int32_t kScriptedSlot = 15;
constexpr int32_t kVirtualPort = 16;

constexpr int32_t kRate = 9600;  // StartLink's
constexpr int32_t kLongBlock = 4096;
// A 4096-byte frame at 9600 bit/s: 4101 characters of ten bits.
constexpr double kLongFrameSeconds = (kLongBlock + 5) * 10.0 / kRate;
constexpr double kAnswerSeconds = 3.0;
constexpr double kRecoverySeconds = 0.5;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Two links on a cable paced at the links' rate: each frame takes 4.3 s to cross, and each is
// answered once, so the line carries the protocol and nothing else.
TEST(SlowLine, FramesLongerThanTheAnswerWaitArriveOnceWithoutReplyRequests) {
  constexpr int kBlocks = 2;
  Cable cable(kSender, kReceiver, kRate);
  std::vector<Bytes> blocks;
  for (int i = 0; i < kBlocks; ++i)
    blocks.push_back(PatternBlock(kLongBlock, static_cast<uint8_t>(i * 91)));

  auto receiver =
      StartLink(kReceiver, kLongBlock, [] { return ReceiveUntilEnd(kReceiver, kLongBlock); });
  auto sender = std::async(std::launch::async, [&] {
    EXPECT_EQ(QenOpen(kSender, kRate, kLongBlock, 0), QEN_OK);
    for (const auto& block : blocks) EXPECT_EQ(QenSend(kSender, block.data()), QEN_OK);
    EXPECT_EQ(QenClose(kSender), QEN_OK);
  });
  sender.get();
  EXPECT_EQ(receiver.get(), blocks);

  Bytes fromSender = kEnquiry;
  for (const auto& block : blocks) fromSender = Concat({fromSender, BccFrame(block)});
  fromSender = Concat({fromSender, kEot, kDisconnect});
  EXPECT_EQ(Hex(cable.FromA()), Hex(fromSender));
  EXPECT_EQ(Hex(cable.FromB()),
            Hex(Concat({kAck0, kAck1, kAck0, kDisconnect, kDisconnect, kDisconnect})));
}

// A pty takes the frame at once, but the link cannot tell it from a line at its bit rate: the
// silent remote station gets its reply request 3 s (and the recovery pause) after the frame's
// line time, not 3 s after the frame was queued.
TEST(SlowLine, TheSilenceBeforeAReplyRequestCountsFromTheEndOfTheFramesLineTime) {
  RemoteStation remote{kScriptedSlot};
  const Bytes block = PatternBlock(kLongBlock, 5);
  auto link = StartLink(kScriptedSlot, kLongBlock, [&] {
    const int32_t result = QenSend(kScriptedSlot, block.data());
    while (GetTransLength(kScriptedSlot) > 0) std::this_thread::sleep_for(1ms);
    QenPortClose(kScriptedSlot);
    return result;
  });
  EXPECT_EQ(Hex(remote.Receive(kEnquiry.size())), Hex(kEnquiry));
  remote.Send(kAck0);
  const auto answered = Clock::now();
  EXPECT_EQ(remote.ReceiveFrame(kLongBlock, false), BccFrame(block));
  EXPECT_EQ(Hex(remote.Receive(kReplyRequest.size(), 15s)), Hex(kReplyRequest));
  const double silence = SecondsSince(answered);
  EXPECT_GT(silence, kLongFrameSeconds + kAnswerSeconds);
  EXPECT_LT(silence, kLongFrameSeconds + kAnswerSeconds + kRecoverySeconds + 3.0);
  remote.Send(kAck1);
  EXPECT_EQ(link.get(), QEN_OK);
}

// A pty, like a USB adapter, takes every frame at once, whatever the bit rate: the remote station
// answers each long before its line time would have ended. Its answers are what tell the link
// that the frames have left, so after a run of blocks answered at once the one left unanswered
// gets its reply request 3 s (and the recovery pause) after its own line time, not after the line
// time of every frame that went before it.
struct AnsweredRun {
  int32_t rate;
  int32_t blockSize;
  int answered;
};

void PrintTo(const AnsweredRun& run, std::ostream* out) {
  *out << run.answered << " blocks of " << run.blockSize << " at " << run.rate << " bit/s";
}

class AfterAnsweredBlocks : public ::testing::TestWithParam<AnsweredRun> {};

TEST_P(AfterAnsweredBlocks, TheReplyRequestCountsFromTheUnansweredFramesOwnLineTime) {
  const auto [rate, blockSize, answered] = GetParam();
  RemoteStation remote{kScriptedSlot};
  std::vector<Bytes> blocks;
  for (int i = 0; i <= answered; ++i)
    blocks.push_back(PatternBlock(static_cast<size_t>(blockSize), static_cast<uint8_t>(i * 7)));
  auto link = StartLink(
      kScriptedSlot, blockSize,
      [&] {
        int32_t result = QEN_OK;
        for (size_t i = 0; i < blocks.size() && result == QEN_OK; ++i)
          result = QenSend(kScriptedSlot, blocks[i].data());
        QenPortClose(kScriptedSlot);
        return result;
      },
      rate);
  EXPECT_EQ(Hex(remote.Receive(kEnquiry.size())), Hex(kEnquiry));
  remote.Send(kAck0);
  const auto ackOf = [](size_t block) { return block % 2 == 0 ? kAck1 : kAck0; };
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    EXPECT_EQ(Hex(remote.ReceiveFrame(static_cast<size_t>(blockSize), false)),
              Hex(BccFrame(blocks[i])))
        << "block " << i;
    remote.Send(ackOf(i));
  }
  EXPECT_EQ(Hex(remote.ReceiveFrame(static_cast<size_t>(blockSize), false)),
            Hex(BccFrame(blocks.back())));
  const auto arrived = Clock::now();
  // Long enough for the fault to show rather than end the test by a time-out.
  EXPECT_EQ(Hex(remote.Receive(kReplyRequest.size(), 60s)), Hex(kReplyRequest));
  const double silence = SecondsSince(arrived);
  const double frameSeconds = static_cast<double>(BccFrame(blocks.back()).size()) * 10.0 / rate;
  EXPECT_GT(silence, frameSeconds + kAnswerSeconds);
  EXPECT_LT(silence, frameSeconds + kAnswerSeconds + kRecoverySeconds + 2.0);
  remote.Send(ackOf(blocks.size() - 1));
  EXPECT_EQ(link.get(), QEN_OK);
}

// Each run's frames together last far longer on the line than the silence before a reply request.
INSTANTIATE_TEST_SUITE_P(Rates, AfterAnsweredBlocks,
                         ::testing::Values(AnsweredRun{9600, 128, 100},
                                           AnsweredRun{115200, 1024, 100}),
                         [](const auto& test) {
                           return "At" + std::to_string(test.param.rate) + "Block" +
                                  std::to_string(test.param.blockSize);
                         });

// Flow control holds a short frame in the transmit queue for 2 s, within the write time limit;
// the remote station reads it and stays silent. Its silence counts from when the frame left.
TEST(SlowLine, TheSilenceBeforeAReplyRequestCountsFromWhenFlowControlLetTheFrameGo) {
  using namespace qencom;
  constexpr int32_t kShortBlock = 64;
  constexpr auto kHeld = 2s;
  VirtualSerial line(kVirtualPort);
  line.PeerSetRts(false);  // the link's CTS: its output waits
  const Bytes block = PatternBlock(kShortBlock, 17);
  auto sending = std::async(std::launch::async, [&] {
    TMdQencom link;
    auto comm = std::make_unique<TCommX>();
    comm->SetPortNo(kVirtualPort);
    comm->SetBitRate(kRate);
    comm->SetFlowCtrl(cfcRtsCts);
    if (const CommResult opened = comm->Open(); !opened.Ok()) {
      ADD_FAILURE() << "the serial port component cannot open the virtual line: "
                    << opened.Failure();
      return kPortError;
    }
    Probe(link).AttachPort(std::move(comm));
    Probe(link).FPortExist() = 1;
    Probe(link).FLinkState() = kLinkSending;
    Probe(link).FBlockSize() = kShortBlock;
    Probe(link).FAckIndex() = 1;
    return link.SendProcedure(block.data());
  });
  std::this_thread::sleep_for(kHeld);
  EXPECT_TRUE(line.PeerRead(1, 10ms).empty()) << "CTS held the frame";
  line.PeerSetRts(true);
  EXPECT_EQ(Hex(line.PeerRead(BccFrame(block).size(), 2s)), Hex(BccFrame(block)));
  const auto left = Clock::now();
  EXPECT_EQ(Hex(line.PeerRead(kReplyRequest.size(), 10s)), Hex(kReplyRequest));
  const double silence = SecondsSince(left);
  EXPECT_GT(silence, kAnswerSeconds);
  EXPECT_LT(silence, kAnswerSeconds + kRecoverySeconds + 3.0);
  line.PeerWrite(kAck1);
  EXPECT_EQ(sending.get(), kOk);
}

}  // namespace
