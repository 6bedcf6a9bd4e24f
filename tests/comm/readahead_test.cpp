// The component's read-ahead on a real pty: what one read took from the port is counted, served
// in order, and dropped by a purge or a close, never lost or reordered otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "comm/CommX.h"
#include "fixtures/CommOutcome.h"
#include "fixtures/CommOnPty.h"
#include "fixtures/MessageLoop.h"
#include "fixtures/Pty.h"
#include "platform/Clock.h"
#include "platform/Messages.h"

namespace qencom {
namespace {

using testing::Outcome;
using testing::Bytes;
using testing::ToBytes;
using testing::WaitForInput;
using namespace std::chrono_literals;

constexpr int32_t kPort = 44;

// Takes count bytes one at a time as the link's readers do.
Bytes TakeBytes(TCommX& comm, size_t count) {
  Bytes got;
  while (got.size() < count) {
    uint8_t byte = 0;
    if (Outcome(comm.ReceiveByte(byte)) != 1) break;
    got.push_back(byte);
  }
  return got;
}

class ReadAhead : public testing::CommOnPty<kPort> {
 protected:
  void SetUp() override {
    CommOnPty::SetUp();
    comm_.SetTimeOutReceive(500);
    ASSERT_TRUE(comm_.Open().Ok());
  }
};

TEST_F(ReadAhead, OneReadTakesEverythingWaitingAndReceiveLengthStillCountsIt) {
  pty_.Write("ABCDE");
  ASSERT_TRUE(WaitForInput(comm_, 5));
  EXPECT_EQ(TakeBytes(comm_, 1), ToBytes("A"));
  EXPECT_EQ(comm_.ReadAheadLength(), 4);  // taken from the port with the A
  EXPECT_EQ(comm_.ReceiveLength(), 4);
  pty_.Write("FGH");
  ASSERT_TRUE(WaitForInput(comm_, 7));
  // ReceiveData gives what was read ahead first, then what the port holds besides.
  Bytes got(16);
  ASSERT_EQ(Outcome(comm_.ReceiveData(got.data(), 16)), 7);
  got.resize(7);
  EXPECT_EQ(got, ToBytes("BCDEFGH"));
  EXPECT_EQ(comm_.ReceiveLength(), 0);
}

TEST_F(ReadAhead, ReceiveDataShorterThanTheReadAheadLeavesTheRestInOrder) {
  pty_.Write("0123456789");
  ASSERT_TRUE(WaitForInput(comm_, 10));
  EXPECT_EQ(TakeBytes(comm_, 2), ToBytes("01"));
  Bytes got(3);
  ASSERT_EQ(Outcome(comm_.ReceiveData(got.data(), 3)), 3);
  EXPECT_EQ(got, ToBytes("234"));
  EXPECT_EQ(comm_.ReceiveLength(), 5);
  EXPECT_EQ(TakeBytes(comm_, 5), ToBytes("56789"));
}

TEST_F(ReadAhead, PurgeReceiveDropsWhatWasReadAhead) {
  pty_.Write("stale");
  ASSERT_TRUE(WaitForInput(comm_, 5));
  EXPECT_EQ(TakeBytes(comm_, 1), ToBytes("s"));
  comm_.PurgeReceive();
  EXPECT_EQ(comm_.ReadAheadLength(), 0);
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  pty_.Write("new");
  ASSERT_TRUE(WaitForInput(comm_, 3));
  EXPECT_EQ(TakeBytes(comm_, 3), ToBytes("new"));
}

TEST_F(ReadAhead, CloseAndReopenStartWithNothingReadAhead) {
  pty_.Write("before");
  ASSERT_TRUE(WaitForInput(comm_, 6));
  EXPECT_EQ(TakeBytes(comm_, 1), ToBytes("b"));
  comm_.Close();
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  uint8_t byte = 0;
  EXPECT_EQ(Outcome(comm_.ReceiveByte(byte)), -1);  // a closed port reads nothing, read ahead or not
  ASSERT_TRUE(comm_.Open().Ok());
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  pty_.Write("after");
  ASSERT_TRUE(WaitForInput(comm_, 5));
  EXPECT_EQ(TakeBytes(comm_, 5), ToBytes("after"));
  // Moving the port to another number closes it too.
  pty_.Write("xy");
  ASSERT_TRUE(WaitForInput(comm_, 2));
  EXPECT_EQ(TakeBytes(comm_, 1), ToBytes("x"));
  testing::Pty other(kPort + 1);
  comm_.SetPortNo(kPort + 1);
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  other.Write("z");
  ASSERT_TRUE(WaitForInput(comm_, 1));
  EXPECT_EQ(TakeBytes(comm_, 1), ToBytes("z"));
}

// Far more than one read-ahead holds, taken by single bytes and by reads of every size mixed:
// every byte arrives once, in order.
TEST_F(ReadAhead, MixedReadersGetEveryByteOnceInOrder) {
  Bytes sent(20000);
  std::mt19937 random(7);
  for (uint8_t& byte : sent) byte = static_cast<uint8_t>(random());
  std::thread remote([&] { pty_.Write(sent); });
  Bytes got;
  std::uniform_int_distribution<int32_t> size(1, 700);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    if (random() % 2 == 0) {
      uint8_t byte = 0;
      if (Outcome(comm_.ReceiveByte(byte)) == 1) got.push_back(byte);
    } else {
      Bytes part(static_cast<size_t>(size(random)));
      const int32_t n = Outcome(comm_.ReceiveData(part.data(), static_cast<int32_t>(part.size())));
      ASSERT_GE(n, 0);
      got.insert(got.end(), part.begin(), part.begin() + n);
    }
  }
  remote.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent);
}

TEST_F(ReadAhead, NothingWaitingReadsUntilTheTimeLimitAsReceiveDataDoes) {
  uint8_t byte = 0;
  EXPECT_EQ(Outcome(comm_.ReceiveByte(byte)), 0);
  std::thread remote([&] {
    std::this_thread::sleep_for(100ms);
    pty_.Write("late");
  });
  EXPECT_EQ(Outcome(comm_.ReceiveByte(byte)), 1);
  remote.join();
  EXPECT_EQ(byte, 'l');
  ASSERT_TRUE(WaitForInput(comm_, 3));
  EXPECT_EQ(TakeBytes(comm_, 3), ToBytes("ate"));
}

}  // namespace
}  // namespace qencom
