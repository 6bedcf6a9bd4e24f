// A remote station that dies, and a device that vanishes, at each phase of a transfer: awaiting
// the bid's answer, in the middle of a frame either way, awaiting the acknowledgement, awaiting
// the next block, during the close. Every call returns within its documented limit on the wall
// clock, the close releases the port, and a later open works.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/LinkHost.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;

constexpr int32_t kSlot = 41;
constexpr int32_t kBlockSize = 4;
constexpr int32_t kLargeBlock = 4096;  // a paced CRC frame of four pieces, 100 ms apart

// The documented limits (docs/reliability.md, "How long a call can take"), in seconds.
constexpr double kSilentSender = 7 * (3 + 0.5);  // seven time-outs, each with its pause
constexpr double kSilentReceiver = 7 * 3;        // seven silences
constexpr double kCloseSending = 21 + 1;         // the answer to EOT EOT, then one second
constexpr double kCloseReceiving = 3;            // one second before each end sequence group
constexpr double kCloseAfterGiveUp = 1;          // no end sequences, one second
constexpr double kPacedFrame = 0.4;              // four pieces of 1024 bytes

// One test's remote station and its device.
class Phase : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = std::make_unique<RemoteStation>(kSlot);
    device_ = remote_->Line().SlavePath();
    heldByTheTest_ = DescriptorsOn(device_);
  }

  RemoteStation& Remote() { return *remote_; }
  // The remote station's device goes away: master and slave closed.
  void Vanish() { remote_.reset(); }

  // The port is back: no descriptor of the library on the device, and a new open works.
  void ExpectPortReleased() {
    if (remote_) {
      ExpectReleased(device_, heldByTheTest_);
      ExpectReopenWorks(kSlot, *remote_);
    } else {
      EXPECT_EQ(DescriptorsOn(device_), 0) << "the link still holds the vanished device";
      RemoteStation back(kSlot);
      ExpectReopenWorks(kSlot, back);
    }
  }

  std::unique_ptr<RemoteStation> remote_;
  std::string device_;
  int heldByTheTest_ = 0;
};

struct CallAndClose {
  Timed call;
  Timed close;
};

// Runs the calls that lead to the phase, then the call under test and the close, on the link's
// own thread.
template <class Lead, class Call>
auto RunPhase(int32_t blockSize, Lead lead, Call call) {
  return StartLink(kSlot, blockSize, [lead, call]() mutable {
    lead();
    CallAndClose timed;
    timed.call = Time(call);
    timed.close = Time([] { return QenClose(kSlot); });
    return timed;
  });
}

auto NoLead() {
  return [] {};
}

// ---- the sender awaiting the bid's answer ----

auto Send(const Bytes& block) {
  return [block] { return QenSend(kSlot, block.data()); };
}

TEST_F(Phase, DeadPeerWhileTheBidAwaitsItsAnswer) {
  auto link = RunPhase(kBlockSize, NoLead(), Send(PatternBlock(kBlockSize)));
  EXPECT_EQ(Hex(Remote().Receive(4)), Hex(kEnquiry));  // then nothing more from the remote
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_TIMEOUT);
  ExpectWithinLimit(timed.call, kSilentSender, "QenSend");
  EXPECT_EQ(timed.close.result, QEN_TIMEOUT);
  ExpectWithinLimit(timed.close, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesWhileTheBidAwaitsItsAnswer) {
  auto link = RunPhase(kBlockSize, NoLead(), Send(PatternBlock(kBlockSize)));
  EXPECT_EQ(Hex(Remote().Receive(4)), Hex(kEnquiry));
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  ExpectPrompt(timed.call, "QenSend");
  EXPECT_EQ(timed.close.result, QEN_PORT_ERROR);
  ExpectWithinLimit(timed.close, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

// ---- the sender in the middle of a frame: a 4096-byte CRC frame paced in four pieces ----

auto NumberedLead() {
  return [] { EnterNumberedMode(kSlot, kLargeBlock); };
}

auto SendPaced(const Bytes& block) {
  return [block] { return QenSendMoto(kSlot, block.data()); };
}

// The remote station answers the opening and reads the frame's STX and first piece.
void ToTheMiddleOfTheFrame(RemoteStation& remote) {
  AnswerNumberedOpening(remote);
  EXPECT_EQ(remote.Receive(1 + 1024).size(), 1u + 1024u);
}

TEST_F(Phase, DeadPeerInTheMiddleOfTheFrameSent) {
  auto link = RunPhase(kLargeBlock, NumberedLead(), SendPaced(PatternBlock(kLargeBlock)));
  ToTheMiddleOfTheFrame(Remote());  // and reads nothing more
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_TIMEOUT);
  ExpectWithinLimit(timed.call, kSilentSender + kPacedFrame, "QenSendMoto");
  ExpectWithinLimit(timed.close, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesInTheMiddleOfTheFrameSent) {
  auto link = RunPhase(kLargeBlock, NumberedLead(), SendPaced(PatternBlock(kLargeBlock)));
  ToTheMiddleOfTheFrame(Remote());
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  ExpectPrompt(timed.call, "QenSendMoto");
  EXPECT_EQ(timed.close.result, QEN_PORT_ERROR);
  ExpectWithinLimit(timed.close, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

// ---- the sender awaiting the acknowledgement of a whole frame ----

void ToTheAcknowledgement(RemoteStation& remote) {
  EXPECT_EQ(Hex(remote.Receive(4)), Hex(kEnquiry));
  remote.Send(kAck0);
  EXPECT_EQ(remote.ReceiveFrame(kBlockSize, false).size(), kBlockSize + 3u);
}

TEST_F(Phase, DeadPeerWhileTheFrameAwaitsItsAcknowledgement) {
  auto link = RunPhase(kBlockSize, NoLead(), Send(PatternBlock(kBlockSize)));
  ToTheAcknowledgement(Remote());
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_TIMEOUT);
  ExpectWithinLimit(timed.call, kSilentSender, "QenSend");
  ExpectWithinLimit(timed.close, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesWhileTheFrameAwaitsItsAcknowledgement) {
  auto link = RunPhase(kBlockSize, NoLead(), Send(PatternBlock(kBlockSize)));
  ToTheAcknowledgement(Remote());
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  ExpectPrompt(timed.call, "QenSend");
  EXPECT_EQ(timed.close.result, QEN_PORT_ERROR);
  ExpectPortReleased();
}

// ---- the receiver awaiting the bid: no limit without a modem, the host's abort ends it ----

auto Receive() {
  return [] {
    Bytes buffer(kBlockSize);
    return QenRecv(kSlot, buffer.data());
  };
}

TEST_F(Phase, DeadPeerWhileTheReceiverAwaitsTheBid) {
  auto link = RunPhase(kBlockSize, NoLead(), Receive());
  EXPECT_EQ(link.wait_for(5s), std::future_status::timeout) << "the wait for a bid has no limit";
  const auto aborted = std::chrono::steady_clock::now();
  QenGetPutAbort(kSlot, 1);
  const CallAndClose timed = link.get();
  EXPECT_LT(SecondsSince(aborted), 2.0);
  EXPECT_EQ(timed.call.result, QEN_ABORTED);
  EXPECT_EQ(timed.close.result, QEN_ABORTED);
  ExpectPrompt(timed.close, "QenClose after an abort");
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesWhileTheReceiverAwaitsTheBid) {
  auto link = RunPhase(kBlockSize, NoLead(), Receive());
  std::this_thread::sleep_for(300ms);
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  EXPECT_LT(timed.call.seconds, 0.3 + 2.0);
  EXPECT_EQ(timed.close.result, QEN_PORT_ERROR);
  ExpectPortReleased();
}

// ---- the receiver in the middle of a frame ----

void ToTheMiddleOfTheFrameReceived(RemoteStation& remote) {
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  const Bytes frame = BccFrame(PatternBlock(kBlockSize, 0x40));
  remote.Send(Bytes(frame.begin(), frame.begin() + 3));  // STX and two data bytes
  std::this_thread::sleep_for(200ms);
}

TEST_F(Phase, DeadPeerInTheMiddleOfTheFrameReceived) {
  auto link = RunPhase(kBlockSize, NoLead(), Receive());
  ToTheMiddleOfTheFrameReceived(Remote());
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_TIMEOUT);
  ExpectWithinLimit(timed.call, kSilentReceiver, "QenRecv");
  ExpectWithinLimit(timed.close, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesInTheMiddleOfTheFrameReceived) {
  auto link = RunPhase(kBlockSize, NoLead(), Receive());
  ToTheMiddleOfTheFrameReceived(Remote());
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  EXPECT_LT(timed.call.seconds, 0.2 + 2.0);
  EXPECT_EQ(timed.close.result, QEN_PORT_ERROR);
  ExpectPortReleased();
}

// ---- the receiver awaiting the next block ----

// The bid and a first block are received; the call under test waits for the second block.
auto FirstBlockLead() {
  return [] {
    Bytes buffer(kBlockSize);
    EXPECT_EQ(QenRecv(kSlot, buffer.data()), QEN_OK);
  };
}

void ToTheNextBlock(RemoteStation& remote) {
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  remote.Send(BccFrame(PatternBlock(kBlockSize, 0x20)));
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck1));
}

TEST_F(Phase, DeadPeerWhileTheReceiverAwaitsTheNextBlock) {
  auto link = RunPhase(kBlockSize, FirstBlockLead(), Receive());
  ToTheNextBlock(Remote());
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_TIMEOUT);
  ExpectWithinLimit(timed.call, kSilentReceiver, "QenRecv");
  ExpectWithinLimit(timed.close, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesWhileTheReceiverAwaitsTheNextBlock) {
  auto link = RunPhase(kBlockSize, FirstBlockLead(), Receive());
  ToTheNextBlock(Remote());
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  ExpectPrompt(timed.call, "QenRecv");
  EXPECT_EQ(timed.close.result, QEN_PORT_ERROR);
  ExpectPortReleased();
}

// ---- the close of a sending link: the answer to its end of transmission ----

auto SentBlockLead() {
  return [] {
    const Bytes block = PatternBlock(kBlockSize, 0x60);
    EXPECT_EQ(QenSend(kSlot, block.data()), QEN_OK);
  };
}

auto Close() {
  return [] { return QenClose(kSlot); };
}

void ToTheEndOfTransmission(RemoteStation& remote) {
  ToTheAcknowledgement(remote);
  remote.Send(kAck1);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kEot));
}

TEST_F(Phase, DeadPeerWhileTheSendingLinkCloses) {
  auto link = RunPhase(kBlockSize, SentBlockLead(), Close());
  ToTheEndOfTransmission(Remote());
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_OK);
  ExpectWithinLimit(timed.call, kCloseSending, "QenClose");
  EXPECT_EQ(Hex(Remote().Receive(2, 3s)), Hex(kDisconnect));
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesWhileTheSendingLinkCloses) {
  auto link = RunPhase(kBlockSize, SentBlockLead(), Close());
  ToTheEndOfTransmission(Remote());
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  // The answer's wait ends at once; the port is closed after the usual second.
  ExpectWithinLimit(timed.call, kCloseAfterGiveUp, "QenClose");
  ExpectPortReleased();
}

// ---- the close of a receiving link after the end of transmission ----

auto EndOfTransmissionLead() {
  return [] {
    Bytes buffer(kBlockSize);
    EXPECT_EQ(QenRecv(kSlot, buffer.data()), QEN_END_OF_TRANSMISSION);
  };
}

void ToTheReceivingClose(RemoteStation& remote) {
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  remote.Send(kEot);
}

TEST_F(Phase, DeadPeerWhileTheReceivingLinkCloses) {
  auto link = RunPhase(kBlockSize, EndOfTransmissionLead(), Close());
  ToTheReceivingClose(Remote());  // the close needs no answer: a dead peer changes nothing
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_OK);
  ExpectWithinLimit(timed.call, kCloseReceiving, "QenClose");
  EXPECT_EQ(Hex(Remote().ReceiveUntilQuiet(300ms)),
            Hex(kDisconnect) + " " + Hex(kDisconnect) + " " + Hex(kDisconnect));
  ExpectPortReleased();
}

TEST_F(Phase, DeviceVanishesWhileTheReceivingLinkCloses) {
  auto link = RunPhase(kBlockSize, EndOfTransmissionLead(), Close());
  ToTheReceivingClose(Remote());
  std::this_thread::sleep_for(500ms);  // within the close's first second
  Vanish();
  const CallAndClose timed = link.get();
  EXPECT_EQ(timed.call.result, QEN_PORT_ERROR);
  EXPECT_LT(timed.call.seconds, kCloseReceiving * 1.5 + 2);
  ExpectPortReleased();
}

}  // namespace
