// The component on a real pseudo-terminal: opening, the bytes both ways, the receive limits.
#include "fixtures/Pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "comm/CommX.h"
#include "fixtures/CommOutcome.h"
#include "fixtures/CommOnPty.h"
#include "fixtures/Elapsed.h"
#include "fixtures/MessageLoop.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/SerialPort.h"
#include "platform/WorkerQueue.h"

namespace qencom {
namespace {

using testing::Outcome;
using qencom::testing::MsSince;

using testing::Bytes;
using testing::Pty;
using testing::WaitForInput;
using testing::WaitForTransmit;
using namespace std::chrono_literals;

constexpr int32_t kPort = 41;

class PtyComm : public testing::CommOnPty<kPort> {};

TEST_F(PtyComm, OpensAndClosesTheMappedDevice) {
  EXPECT_EQ(comm_.Handle(), TCustomCommX::kInvalidHandle);
  ASSERT_TRUE(comm_.Open().Ok());
  EXPECT_TRUE(comm_.IsOpen());
  EXPECT_NE(comm_.Handle(), TCustomCommX::kInvalidHandle);
  comm_.Close();
  EXPECT_FALSE(comm_.IsOpen());
  EXPECT_EQ(comm_.Handle(), TCustomCommX::kInvalidHandle);
  comm_.Close();                   // closing a closed port does nothing
  ASSERT_TRUE(comm_.Open().Ok());  // and the device can be opened again at once
  EXPECT_TRUE(comm_.IsOpen());
}

TEST_F(PtyComm, EveryByteValueArrivesUnchanged) {
  ASSERT_TRUE(comm_.Open().Ok());
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(comm_.TransData(all.data(), static_cast<int32_t>(all.size())).Ok());
  EXPECT_EQ(pty_.Read(256, 2s), all);

  pty_.Write(all);
  ASSERT_TRUE(WaitForInput(comm_, 256));
  Bytes got(256);
  EXPECT_EQ(Outcome(comm_.ReceiveData(got.data(), 256)), 256);
  EXPECT_EQ(got, all);
}

TEST_F(PtyComm, RequestsReachTheLineInPostingOrder) {
  ASSERT_TRUE(comm_.Open().Ok());
  const char middle[] = "middle";
  ASSERT_TRUE(comm_.TransChar('<').Ok());
  ASSERT_TRUE(comm_.TransData(middle, 6).Ok());
  ASSERT_TRUE(comm_.TransChar('>').Ok());
  EXPECT_EQ(pty_.Read(8, 2s), testing::ToBytes("<middle>"));
  EXPECT_TRUE(WaitForTransmit(comm_, 5s));
}

// On a pty a write is done once its bytes are on their way to the other end, and there is no
// output queue of the device left to clear: a purge of the output right afterwards (a close
// does one) must not take them back from the other end, which on a real line it never could.
TEST(PtyPurge, APurgeOfTheOutputTakesNothingBackThatHasLeftThePort) {
  constexpr int32_t kPurgedPort = 44;
  constexpr int kRounds = 200;
  Pty pty(kPurgedPort);
  platform::SerialPortRef port = platform::OpenSerialPort(kPurgedPort);
  ASSERT_TRUE(port);
  const Bytes disconnect = {0x10, 0x04};
  for (int round = 0; round < kRounds; ++round) {
    uint32_t done = 0;
    platform::IoStatus status = port->StartWrite(disconnect.data(), 2, done);
    if (status == platform::IoStatus::Pending) status = port->WaitWrite(done);
    ASSERT_EQ(status, platform::IoStatus::Done);
    ASSERT_EQ(done, 2u);
    port->Purge(platform::kPurgeTxAbort | platform::kPurgeTxClear);
    ASSERT_EQ(pty.Read(2, 1s), disconnect) << "round " << round;
  }
  port->Close();
}

// A look at the input reads what is there and holds it, and a purge may leave a terminal alone
// that was read empty a moment before. Neither may keep anything from a purge: what a look
// holds, and what arrived well after the last read, are gone after it.
TEST_F(PtyComm, APurgeOfTheInputTakesWhatALookHoldsAndWhatCameAfterTheLastRead) {
  ASSERT_TRUE(comm_.Open().Ok());
  pty_.Write(testing::ToBytes("a"));
  ASSERT_TRUE(WaitForInput(comm_, 1));
  uint8_t byte = 0;
  ASSERT_EQ(Outcome(comm_.ReceiveByte(byte)), 1);  // a read that came back short
  pty_.Write(testing::ToBytes("held"));
  ASSERT_TRUE(WaitForInput(comm_, 4));
  std::this_thread::sleep_for(20ms);  // many characters' time at the port's rate
  EXPECT_TRUE(comm_.InputWaits(false));
  EXPECT_EQ(comm_.ReceiveLength(), 4);
  comm_.PurgeReceive();
  EXPECT_EQ(comm_.ReceiveLength(), 0);

  pty_.Write(testing::ToBytes("later"));
  ASSERT_TRUE(WaitForInput(comm_, 5));
  std::this_thread::sleep_for(20ms);
  comm_.PurgeReceive();
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  EXPECT_FALSE(comm_.InputWaits(false));
}

// A write whose copy of the bytes finds no memory is refused, not reported as queued: nothing of
// it reaches the line, and the next write goes out whole.
TEST_F(PtyComm, AWriteWithoutMemoryForItsCopyIsRefused) {
  ASSERT_TRUE(comm_.Open().Ok());
  platform::FailBlockAllocationsForTesting(true);
  const bool data = comm_.TransData("lost", 4).Ok();
  const bool single = comm_.TransChar('!').Ok();
  platform::FailBlockAllocationsForTesting(false);
  EXPECT_FALSE(data);
  EXPECT_FALSE(single);
  EXPECT_EQ(comm_.TransLength(), 0);
  ASSERT_TRUE(comm_.TransData("kept", 4).Ok());
  EXPECT_EQ(pty_.Read(4, 2s), testing::ToBytes("kept"));
  EXPECT_EQ(pty_.ReadUntilQuiet(100ms), Bytes{});
}

TEST_F(PtyComm, ReceiveDataReturnsWhatIsWaitingAtOnce) {
  ASSERT_TRUE(comm_.Open().Ok());
  pty_.Write(Bytes{0x41});
  ASSERT_TRUE(WaitForInput(comm_, 1));
  uint8_t buffer[10] = {};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 1)), 1);
  EXPECT_EQ(buffer[0], 0x41);

  pty_.Write(Bytes{1, 2, 3});
  ASSERT_TRUE(WaitForInput(comm_, 3));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 10)), 3);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
}

TEST_F(PtyComm, ReceiveDataOnASilentLineEndsAtTheTimeLimitWithNothing) {
  comm_.SetTimeOutReceive(300);
  ASSERT_TRUE(comm_.Open().Ok());
  uint8_t buffer[4];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(comm_.ReceiveData(buffer, 4)), 0);
  EXPECT_GE(MsSince(start), 280);
  EXPECT_LT(MsSince(start), 2000);
}

// Four bytes arrive in two pieces, 100 ms apart, while the read waits: it ends at its time limit
// with what came when it asked for more, and once its count is in when it asked for no more,
// long before its limit (as the Windows build's does, a case of the Wine suite).
struct ArrivingRead {
  const char* name;
  int32_t count;
  int32_t limitMs;
  int64_t earliestMs;
  int64_t latestMs;
};

class PtyRead : public testing::CommOnPty<kPort>,
                public ::testing::WithParamInterface<ArrivingRead> {};

TEST_P(PtyRead, ReceiveDataEndsAtItsLimitOrOnceItsCountIsIn) {
  const ArrivingRead read = GetParam();
  comm_.SetTimeOutReceive(read.limitMs);
  ASSERT_TRUE(comm_.Open().Ok());
  std::thread remote([&] {
    std::this_thread::sleep_for(100ms);
    pty_.Write(Bytes{9, 8});
    std::this_thread::sleep_for(100ms);
    pty_.Write(Bytes{7, 6});
  });
  uint8_t buffer[10] = {};
  auto start = std::chrono::steady_clock::now();
  int32_t got = Outcome(comm_.ReceiveData(buffer, read.count));
  int64_t took = MsSince(start);
  remote.join();
  EXPECT_EQ(got, 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{9, 8, 7, 6}));
  EXPECT_GE(took, read.earliestMs);
  EXPECT_LT(took, read.latestMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyRead,
                         ::testing::Values(ArrivingRead{"AtItsLimitWithWhatArrived", 10, 600, 550,
                                                        3000},
                                           ArrivingRead{"OnceItsCountIsIn", 4, 3000, 150, 1500}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(PtyComm, ReceiveLengthAndPurgeReceive) {
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  ASSERT_TRUE(comm_.Open().Ok());
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  pty_.Write(Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(WaitForInput(comm_, 5));
  EXPECT_EQ(comm_.ReceiveLength(), 5);
  comm_.PurgeReceive();
  EXPECT_EQ(comm_.ReceiveLength(), 0);
  pty_.Write(Bytes{6});
  ASSERT_TRUE(WaitForInput(comm_, 1));
  uint8_t byte = 0;
  EXPECT_EQ(Outcome(comm_.ReceiveData(&byte, 1)), 1);
  EXPECT_EQ(byte, 6);
}

TEST(CommOpen, MissingDeviceFailsWithNoHandleAndNoWorker) {
  ::setenv("QENCOM_COM42", "/nonexistent/tty-for-port-42", 1);
  TCommX comm;
  comm.SetPortNo(42);
  EXPECT_STREQ(comm.Open().Failure(), "ポートをオープンできませんでした");
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(comm.Handle(), TCustomCommX::kInvalidHandle);
  EXPECT_FALSE(comm.TransChar('x').Ok());
  uint8_t byte;
  EXPECT_EQ(Outcome(comm.ReceiveData(&byte, 1)), -1);
  ::unsetenv("QENCOM_COM42");
}

}  // namespace
}  // namespace qencom
