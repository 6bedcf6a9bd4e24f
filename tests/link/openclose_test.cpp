// Opening, reopening, closing and aborting a link, seen through the exports and on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/Elapsed.h"
#include "fixtures/RemoteStation.h"
#include "qencom00.h"

namespace {

using qencom::testing::SecondsSince;

using namespace qencom::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSlot = 6;

// Runs fn on a thread of its own (the thread that drives the slot) and returns its future.
template <class Fn>
auto OnLinkThread(Fn fn) {
  return std::async(std::launch::async, fn);
}

TEST(OpenLink, BlockSizeOutsideOneTo4096IsRefused) {
  RemoteStation remote(kSlot);
  for (auto [size, expected] :
       {std::pair{0, QEN_NOT_ALLOWED}, std::pair{4097, QEN_NOT_ALLOWED},
        std::pair{-1, QEN_NOT_ALLOWED}, std::pair{1, QEN_OK}, std::pair{4096, QEN_OK}}) {
    EXPECT_EQ(QenOpen(kSlot, 9600, size, 0), expected) << "block size " << size;
    QenPortClose(kSlot);
  }
}

TEST(OpenLink, MissingDeviceLeavesAReopenPendingThatAnAbortStops) {
  ::setenv("QENCOM_COM6", "/nonexistent/tty-for-qencom", 1);
  auto link = OnLinkThread([] {
    EXPECT_EQ(QenOpen(kSlot, 9600, 128, 0), QEN_OK);
    EXPECT_EQ(IsOpen(kSlot), 1);
    uint8_t block[128] = {};
    EXPECT_EQ(QenClose(kSlot), QEN_PORT_ERROR);  // the reopen stays pending
    EXPECT_EQ(QenSend(kSlot, block), QEN_NOT_ALLOWED);
    // The host aborts from another thread while the receive retries the open once a second.
    std::thread aborter([] {
      std::this_thread::sleep_for(1500ms);
      qencom_post(
          kSlot, [](void*) { QenAbort(kSlot, 0); }, nullptr);
    });
    auto start = Clock::now();
    int32_t result = QenRecv(kSlot, block);
    double elapsed = SecondsSince(start);
    aborter.join();
    EXPECT_EQ(result, QEN_ABORTED);
    EXPECT_GT(elapsed, 1.4);
    EXPECT_LT(elapsed, 4.0);
  });
  link.get();
  ::unsetenv("QENCOM_COM6");
}

TEST(OpenLink, PendingReopenTakesThePortOnceItExists) {
  ::setenv("QENCOM_COM6", "/nonexistent/tty-for-qencom", 1);
  std::promise<RemoteStation*> lineReady;
  std::unique_ptr<RemoteStation> remote;
  auto link = OnLinkThread([&] {
    EXPECT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
    remote = std::make_unique<RemoteStation>(kSlot);  // the device appears
    lineReady.set_value(remote.get());
    return QenGetNewQenEnq(kSlot);
  });
  RemoteStation* line = lineReady.get_future().get();
  std::this_thread::sleep_for(1500ms);  // one retry later the port is open
  line->Send(kEnquiry);
  EXPECT_EQ(Hex(line->Receive(2)), Hex(kAck0));
  EXPECT_EQ(link.get(), QEN_RX_ENQUIRY);
}

TEST(OpenLink, SecondOpenClosesTheOldPortAndSendsNothing) {
  RemoteStation remote(kSlot);
  EXPECT_EQ(QenOpen(kSlot, 9600, 16, 0), QEN_OK);
  EXPECT_EQ(QenOpen(kSlot, 19200, 32, 0), QEN_OK);
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(SendBlock(kSlot, data, 4, 0), QEN_OK);  // the new link owns the port
  EXPECT_EQ(Hex(remote.ReceiveUntilQuiet(300ms)), "01 02 03 04");
  QenPortClose(kSlot);
}

TEST(CloseLink, OpenLinkClosesAfterOneSecondWithoutSendingAnything) {
  RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 16, 0), QEN_OK);
  auto start = Clock::now();
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
  EXPECT_GT(SecondsSince(start), 0.95);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_TRUE(remote.ReceiveUntilQuiet(200ms).empty());
  EXPECT_EQ(QenClose(kSlot), QEN_OK);  // closed already: nothing more
}

TEST(CloseLink, SendingLinkWithASilentRemoteDisconnectsAfter21Seconds) {
  RemoteStation remote(kSlot);
  auto link = OnLinkThread([&] {
    EXPECT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
    uint8_t block[4] = {9, 8, 7, 6};
    EXPECT_EQ(QenSend(kSlot, block), QEN_OK);
    auto start = Clock::now();
    EXPECT_EQ(QenClose(kSlot), QEN_OK);
    return SecondsSince(start);
  });
  EXPECT_EQ(Hex(remote.Receive(4)), Hex(kEnquiry));
  remote.Send(kAck0);
  remote.ReceiveFrame(4, false);
  remote.Send(kAck1);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kEot));
  double closed = link.get();
  EXPECT_GT(closed, 21.9);
  EXPECT_LT(closed, 30.0);
  EXPECT_EQ(Hex(remote.ReceiveUntilQuiet(200ms)), Hex(kDisconnect));
}

TEST(CloseLink, ReceivingLinkAfterTheEndOfTransmissionSendsTheDisconnectSequence) {
  RemoteStation remote(kSlot);
  auto link = OnLinkThread([&] {
    EXPECT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
    uint8_t block[4];
    EXPECT_EQ(QenRecv(kSlot, block), QEN_END_OF_TRANSMISSION);
    EXPECT_EQ(QenClose(kSlot), QEN_OK);
  });
  std::this_thread::sleep_for(300ms);
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  remote.Send(kEot);
  auto eotSent = Clock::now();
  EXPECT_EQ(Hex(remote.Receive(4, 3s)), Hex(kDisconnect) + " " + Hex(kDisconnect));
  double first = SecondsSince(eotSent);
  EXPECT_EQ(Hex(remote.Receive(2, 3s)), Hex(kDisconnect));
  double last = SecondsSince(eotSent);
  EXPECT_GT(first, 0.9);
  EXPECT_LT(first, 2.5);
  EXPECT_GT(last - first, 0.9);
  EXPECT_LT(last - first, 2.5);
  link.get();
}

TEST(CloseLink, ReceivingLinkBeforeTheEndClosesWithoutEndSequenceAndReturns5) {
  RemoteStation remote(kSlot);
  const Bytes block = PatternBlock(4, 33);
  auto link = OnLinkThread([&] {
    EXPECT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
    uint8_t buffer[4];
    EXPECT_EQ(QenRecv(kSlot, buffer), QEN_OK);
    EXPECT_EQ(QenClose(kSlot), QEN_NOT_ALLOWED);
  });
  std::this_thread::sleep_for(300ms);
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck0));
  remote.Send(BccFrame(block));
  EXPECT_EQ(Hex(remote.Receive(2)), Hex(kAck1));
  link.get();
  EXPECT_TRUE(remote.ReceiveUntilQuiet(200ms).empty());
}

TEST(CloseLink, AbortCodeDecidesWhatTheCloseDoes) {
  RemoteStation remote(kSlot);
  for (auto [code, minSeconds, maxSeconds] :
       {std::tuple{QEN_PORT_ERROR, 0.95, 3.0}, std::tuple{QEN_ABORTED, 0.0, 0.8}}) {
    ASSERT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
    EXPECT_EQ(QenAbort(kSlot, code), code);
    auto start = Clock::now();
    EXPECT_EQ(QenClose(kSlot), code);
    EXPECT_GE(SecondsSince(start), minSeconds) << "code " << code;
    EXPECT_LT(SecondsSince(start), maxSeconds) << "code " << code;
    EXPECT_TRUE(remote.ReceiveUntilQuiet(200ms).empty());
    EXPECT_EQ(QenAbort(kSlot, 3), QEN_NOT_ALLOWED);  // closed link
  }
}

// A host that ends a transfer it aborted hands its disconnect over and closes at once: the
// abort code 1 skips the end sequences and the pause. What it handed over still leaves the
// line, the disconnect last, before the port closes, even while the line takes it slowly (here
// the station reads nothing for a while, and a pty holds only so much unread).
TEST(CloseLink, AnAbortedCloseLetsWhatWasHandedOverLeaveFirst) {
  RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
  const Bytes backlog = PatternBlock(96 * 1024);  // more than a pty holds unread
  ASSERT_EQ(SendBlock(kSlot, backlog.data(), static_cast<int32_t>(backlog.size()), 0), QEN_OK);
  ASSERT_EQ(SendBlock(kSlot, kDisconnect.data(), 2, 0), QEN_OK);
  auto station = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(500ms);
    return remote.Receive(backlog.size() + kDisconnect.size(), 10s);
  });
  EXPECT_EQ(QenAbort(kSlot, QEN_ABORTED), QEN_ABORTED);
  EXPECT_EQ(QenClose(kSlot), QEN_ABORTED);
  const Bytes got = station.get();
  ASSERT_EQ(got.size(), backlog.size() + kDisconnect.size());
  EXPECT_TRUE(std::equal(backlog.begin(), backlog.end(), got.begin()));
  EXPECT_EQ(Hex(Bytes(got.end() - 2, got.end())), Hex(kDisconnect));
}

TEST(ClosePort, ClosesAtOnceAndKeepsTheLastResult) {
  RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
  QenAbort(kSlot, 4);
  auto start = Clock::now();
  QenPortClose(kSlot);
  EXPECT_LT(SecondsSince(start), 0.8);
  EXPECT_EQ(QenClose(kSlot),
            QEN_BLOCK_CHECK_ERROR);  // link state 4: the close returns the last result
  uint8_t data[1] = {1};
  EXPECT_EQ(TransBlock(kSlot, data, 1), 0);
}

TEST(Reentrancy, CallbacksCannotReleaseTheLinkThatIsWaiting) {
  RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
  struct Seen {
    int32_t open = -1, close = -1, closeTurn = -1, abort = -1;
  } seen;
  qencom_post(
      kSlot,
      [](void* context) {
        auto* s = static_cast<Seen*>(context);
        s->open = QenOpen(kSlot, 9600, 4, 0);
        ChangeBlockSize(kSlot, 4096);  // the running receive sized its buffer for 4 bytes
        s->close = QenClose(kSlot);
        s->closeTurn = QenClose_Private00(kSlot, 1);
        QenPortClose(kSlot);
        s->abort = QenGetPutAbort(kSlot, 1);  // ends the wait
      },
      &seen);
  uint8_t block[4];
  EXPECT_EQ(QenRecv(kSlot, block), QEN_ABORTED);
  EXPECT_EQ(seen.open, QEN_NOT_ALLOWED);
  EXPECT_EQ(seen.close, QEN_NOT_ALLOWED);
  EXPECT_EQ(seen.closeTurn, QEN_NOT_ALLOWED);
  EXPECT_EQ(seen.abort, 1);
  QenGetPutAbort(kSlot, 0);
  const Bytes four = PatternBlock(4, 0x30);
  remote.Send(BccFrame(four));  // still a whole block: the size stayed 4
  EXPECT_EQ(RecvBlock(kSlot, block, 2), QEN_OK);
  EXPECT_EQ(Bytes(block, block + 4), four);
  uint8_t data[2] = {0x41, 0x42};
  EXPECT_EQ(SendBlock(kSlot, data, 2, 0), QEN_OK);  // the port is still there
  EXPECT_EQ(Hex(remote.ReceiveUntilQuiet(300ms)), "41 42");
  QenPortClose(kSlot);
}

TEST(Reentrancy, CallbacksCannotReleaseThePortUnderARawRead) {
  RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
  SetTimeOutReceive(kSlot, 300);
  int32_t reopened = -1;
  qencom_post(
      kSlot, [](void* result) { *static_cast<int32_t*>(result) = QenOpen(kSlot, 9600, 4, 0); },
      &reopened);
  uint8_t buffer[4];
  EXPECT_EQ(ReceiveBlock(kSlot, buffer, 4), 0);  // the time limit passes with nothing
  EXPECT_EQ(reopened, QEN_NOT_ALLOWED);
  QenPortClose(kSlot);
}

TEST(Reentrancy, AbortFromAnotherThreadEndsAWaitWithoutLimit) {
  RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
  std::thread aborter([] {
    std::this_thread::sleep_for(300ms);
    QenGetPutAbort(kSlot, 1);
  });
  uint8_t block[4];
  auto start = Clock::now();
  EXPECT_EQ(QenRecv(kSlot, block), QEN_ABORTED);
  aborter.join();
  EXPECT_LT(SecondsSince(start), 2.0);
  QenPortClose(kSlot);
}

TEST(PortLoss, PortThatGoesAwayEndsTheWaitWithAPortError) {
  auto remote = std::make_unique<RemoteStation>(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 4, 0), QEN_OK);
  std::thread unplug([&] {
    std::this_thread::sleep_for(300ms);
    remote.reset();  // master and slave gone: the device has vanished
  });
  uint8_t block[4];
  auto start = Clock::now();
  EXPECT_EQ(QenRecv(kSlot, block), QEN_PORT_ERROR);
  unplug.join();
  EXPECT_LT(SecondsSince(start), 5.0);
  start = Clock::now();
  EXPECT_EQ(QenClose(kSlot), QEN_PORT_ERROR);
  EXPECT_LT(SecondsSince(start), 5.0);
}

// What the library traced while fn ran, with QENCOM_TRACE naming a fresh file.
template <class Fn>
std::string TraceOf(Fn fn) {
  char path[] = "/tmp/qencom-trace-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0) << "no temporary file for the trace";
  if (fd < 0) return {};
  close(fd);
  ::setenv("QENCOM_TRACE", path, 1);
  fn();
  ::unsetenv("QENCOM_TRACE");
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::remove(path);
  return text.str();
}

TEST(Trace, ReceiveWritesItsTwoLinesAlsoForABadSlot) {
  const std::string trace = TraceOf([] {
    uint8_t block[4];
    EXPECT_EQ(QenRecv(0, block), QEN_BAD_SLOT);
  });
  EXPECT_EQ(trace, "QenRecv ent port0\nQenRecv exit 15\n");
}

// The host gets 0 and a pending reopen from an open that failed at the port; the trace says
// why the port did not open.
TEST(Trace, AnOpenThatFailsAtThePortTracesWhy) {
  ::setenv("QENCOM_COM6", "/nonexistent/tty-for-qencom", 1);
  const std::string trace = TraceOf([] { EXPECT_EQ(QenOpen(kSlot, 9600, 128, 0), QEN_OK); });
  ::unsetenv("QENCOM_COM6");
  QenPortClose(kSlot);
  const std::string lead = "OpenLink: port 6: ";
  ASSERT_EQ(trace.rfind(lead, 0), 0u) << trace;
  ASSERT_EQ(trace.find('\n'), trace.size() - 1) << "one line: " << trace;
  EXPECT_GT(trace.size(), lead.size() + 1) << "a reason after the port: " << trace;
}

}  // namespace
