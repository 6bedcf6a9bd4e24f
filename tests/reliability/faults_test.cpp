// The four faults that a noisy line showed, each on the wire: a link driven through the exports
// on a thread of its own, the test playing the remote station on the pty's master.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fixtures/LinkHost.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBlockSize = 8;

// The remote station's numbered opening, and the first block received.
void AnswerNumberedOpening(RemoteStation& remote, const Bytes& block) {
  qencom::testing::AnswerNumberedOpening(remote);
  ASSERT_EQ(Hex(remote.ReceiveFrame(kBlockSize, true)), Hex(CrcFrame(block, 0)));
}

void EnterNumberedMode(int32_t slot) {
  qencom::testing::EnterNumberedMode(slot, kBlockSize);
}

// Runs body on the link's own thread once the slot is open; the port is closed at once
// afterwards, when what the link wrote has left.
template <class Body>
auto RunLink(int32_t slot, Body body) {
  return StartLink(slot, kBlockSize, [slot, body]() mutable {
    auto result = body();
    while (GetTransLength(slot) > 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    QenPortClose(slot);
    return result;
  });
}

// Fault 1. The remote station refuses the block by repeating the kind it sent last (number 2 of
// the ACK kind, 0x42); a bit error turns it into 0x43, kind bits 0x03. That is no
// acknowledgement at all: the link must not count the block as delivered, but recover it by its
// time-out and reply request.
TEST(DamagedAcknowledgement, DamagedNumberedRefusalIsNoAcknowledgement) {
  constexpr int32_t kSlot = 31;
  RemoteStation remote(kSlot);
  const Bytes block = PatternBlock(kBlockSize, 0x40);
  std::atomic<bool> returned{false};
  auto link = RunLink(kSlot, [&] {
    EnterNumberedMode(kSlot);
    int32_t result = QenSend(kSlot, block.data());
    returned = true;
    return result;
  });
  AnswerNumberedOpening(remote, block);
  const uint8_t refusal = NumberedAck(2, kAck0KindBits);
  ASSERT_EQ(refusal, 0x42);
  remote.Send({0x10, static_cast<uint8_t>(refusal ^ 0x01)});

  // The damaged byte is dropped; after its time-out the link asks for the answer again.
  EXPECT_EQ(Hex(remote.Receive(2, 6s)), Hex(kReplyRequest))
      << "the refused block was taken as sent";
  EXPECT_FALSE(returned.load());
  remote.Send({0x10, NumberedAck(3, kAck0KindBits)});  // the refusal again, undamaged
  EXPECT_EQ(Hex(remote.ReceiveFrame(kBlockSize, true, 3s)), Hex(CrcFrame(block, 0)))
      << "the block is repeated with the check it carried";
  EXPECT_FALSE(returned.load());
  remote.Send({0x10, NumberedAck(4, kAck1KindBits)});  // now the block is accepted
  ASSERT_TRUE(EndsWithin(kSlot, link, 5s));
  EXPECT_EQ(link.get(), QEN_OK);
}

// Fault 1, every kind pattern: only the two that a station builds (0x02, 0x11) are
// acknowledgements; a refusal with any other kind bits never completes the block.
TEST(DamagedAcknowledgement, NoDamagedKindCompletesABlock) {
  constexpr int32_t kSlot = 32;
  for (uint8_t kind : {0x00, 0x01, 0x03, 0x10, 0x12, 0x13}) {
    SCOPED_TRACE(::testing::Message() << "kind bits " << static_cast<int>(kind));
    RemoteStation remote(kSlot);
    const Bytes block = PatternBlock(kBlockSize, kind);
    auto link = RunLink(kSlot, [&] {
      EnterNumberedMode(kSlot);
      return QenSend(kSlot, block.data());
    });
    AnswerNumberedOpening(remote, block);
    remote.Send({0x10, NumberedAck(2, kind)});
    EXPECT_EQ(Hex(remote.Receive(2, 6s)), Hex(kReplyRequest));
    remote.Send({0x10, NumberedAck(3, kAck1KindBits)});
    ASSERT_TRUE(EndsWithin(kSlot, link, 5s));
    EXPECT_EQ(link.get(), QEN_OK);
  }
}

// Fault 2. A bid hit in its second byte ("QDN" ENQ) leaves a stray 'N' on the line. The
// receiver must still answer the next bid, and a stray 'N' before a frame must not hide it.
TEST(StrayModemText, StrayNDoesNotMakeTheReceiverDeaf) {
  constexpr int32_t kSlot = 33;
  RemoteStation remote(kSlot);
  const Bytes first = PatternBlock(kBlockSize, 0x30);
  const Bytes second = PatternBlock(kBlockSize, 0x50);
  auto link = RunLink(kSlot, [&] {
    Bytes buffer(kBlockSize);
    int32_t result = QenRecv(kSlot, buffer.data());
    if (result != QEN_OK) return result;
    EXPECT_EQ(buffer, first);
    result = QenRecv(kSlot, buffer.data());
    EXPECT_EQ(buffer, second);
    return result;
  });
  remote.Send(Bytes{'Q', 'D', 'N', 0x05});
  std::this_thread::sleep_for(200ms);
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2, 2s)), Hex(kAck0)) << "the bid after a stray 'N' was not heard";
  remote.Send(BccFrame(first));
  EXPECT_EQ(Hex(remote.Receive(2, 2s)), Hex(kAck1));
  Bytes strayThenFrame = {'N'};
  const Bytes frame = BccFrame(second);
  strayThenFrame.insert(strayThenFrame.end(), frame.begin(), frame.end());
  remote.Send(strayThenFrame);
  EXPECT_EQ(Hex(remote.Receive(2, 2s)), Hex(kAck0)) << "the frame after a stray 'N' was not seen";
  ASSERT_TRUE(EndsWithin(kSlot, link, 3s));
  EXPECT_EQ(link.get(), QEN_OK);
}

// Fault 3. A remote station that answers every frame with the numbered negative acknowledgement
// gets a disconnect each time, and the seventh refusal ends the call with 21.
TEST(NumberedRefusals, NumberedRefusalsEndTheCallAtTheSeventh) {
  constexpr int32_t kSlot = 34;
  RemoteStation remote(kSlot);
  const Bytes block = PatternBlock(kBlockSize, 0x11);
  auto start = std::make_shared<Clock::time_point>();
  auto link = RunLink(kSlot, [&] {
    EnterNumberedMode(kSlot);
    *start = Clock::now();
    int32_t result = QenSend(kSlot, block.data());
    return std::pair{result, SecondsSince(*start)};
  });
  AnswerNumberedOpening(remote, block);
  for (int i = 0; i < 7; ++i) {
    remote.Send(kNumberedNak);
    EXPECT_EQ(Hex(remote.Receive(2, 3s)), Hex(kDisconnect)) << "refusal " << i + 1;
  }
  ASSERT_TRUE(EndsWithin(kSlot, link, 3s)) << "the call went on after the seventh refusal";
  auto [result, seconds] = link.get();
  EXPECT_EQ(result, QEN_ACK_REFUSED);
  EXPECT_GE(seconds, 7 * 0.5);
  EXPECT_LT(seconds, 7 * 0.5 * 1.5 + 2);
  EXPECT_TRUE(remote.ReceiveUntilQuiet(300ms).empty());
}

// Fault 3, the bid: in numbered mode a first answer other than number 0 of the ACK kind is a
// refusal too; the seventh ends the call.
TEST(NumberedRefusals, RefusedBidsEndTheCallAtTheSeventh) {
  constexpr int32_t kSlot = 35;
  RemoteStation remote(kSlot);
  const Bytes block = PatternBlock(kBlockSize, 0x12);
  auto link = RunLink(kSlot, [&] {
    Bytes scratch(kBlockSize);
    EXPECT_EQ(RecvBlock(kSlot, scratch.data(), 5), QEN_RX_ENQUIRY);  // numbered mode, first
    return QenSend(kSlot, block.data());
  });
  remote.Send(kNumberedEnquiry);
  EXPECT_EQ(Hex(remote.Receive(4, 3s)), Hex(kEnquiry));
  for (int i = 0; i < 7; ++i) {
    remote.Send(kNumberedNak);
    EXPECT_EQ(Hex(remote.Receive(2, 3s)), Hex(kDisconnect)) << "refusal " << i + 1;
  }
  ASSERT_TRUE(EndsWithin(kSlot, link, 3s)) << "the call went on after the seventh refusal";
  EXPECT_EQ(link.get(), QEN_ACK_REFUSED);
}

// Fault 4. The device goes away while a receiving link closes after the end of transmission:
// none of the end sequences can be written, so the close reports 9, and the port is released.
TEST(CloseOnAVanishedDevice, CloseWhoseDeviceVanishesReportsAPortErrorAndReleasesThePort) {
  constexpr int32_t kSlot = 36;
  auto remote = std::make_unique<RemoteStation>(kSlot);
  const std::string device = remote->Line().SlavePath();
  const int heldByTheTest = DescriptorsOn(device);
  std::promise<void> closing;
  auto link = std::async(std::launch::async, [&] {
    EXPECT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
    Bytes buffer(4);
    EXPECT_EQ(QenRecv(kSlot, buffer.data()), QEN_END_OF_TRANSMISSION);
    closing.set_value();
    auto start = Clock::now();
    int32_t result = QenClose(kSlot);
    return std::pair{result, SecondsSince(start)};
  });
  std::this_thread::sleep_for(300ms);
  remote->Send(kEnquiry);
  EXPECT_EQ(Hex(remote->Receive(2)), Hex(kAck0));
  EXPECT_EQ(DescriptorsOn(device), heldByTheTest + 1);  // the link's port
  remote->Send(kEot);
  closing.get_future().wait();
  std::this_thread::sleep_for(300ms);  // within the close's first second
  remote.reset();                      // the device vanishes
  auto [result, seconds] = link.get();
  EXPECT_EQ(result, QEN_PORT_ERROR);
  EXPECT_LT(seconds, 3 * 1.5 + 2);
  EXPECT_EQ(DescriptorsOn(device), 0) << "the link still holds the vanished device";

  // The port number is usable again once a device is there.
  RemoteStation back(kSlot);
  auto again = RunLink(kSlot, [] { return QenGetNewQenEnq(kSlot); });
  back.Send(kEnquiry);
  EXPECT_EQ(Hex(back.Receive(2)), Hex(kAck0));
  ASSERT_TRUE(EndsWithin(kSlot, again, 3s));
  EXPECT_EQ(again.get(), QEN_RX_ENQUIRY);
}

}  // namespace
