// The owner's thread watches its port itself on a real pty: characters arriving while it waits
// wake it directly, each arrival once, and no worker of the port wakes for input that the owner
// reads. Nothing is lost or reordered, and a closed and reopened port is watched afresh.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "comm/CommX.h"
#include "fixtures/CommOutcome.h"
#include "fixtures/CommOnPty.h"
#include "fixtures/Elapsed.h"
#include "fixtures/Pty.h"
#include "fixtures/ThreadUsage.h"
#include "platform/Messages.h"

namespace qencom {
namespace {

using testing::Outcome;
using testing::Bytes;
using testing::MsSince;
using testing::ToBytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kPort = 49;

long ThreadId() {
  return static_cast<long>(::syscall(SYS_gettid));
}

// The times the process's threads other than these went to sleep: the port's workers.
long OtherThreadsSleeps(long self, long other) {
  long sleeps = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const long id = std::atol(entry->d_name);
    if (id == self || id == other) continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        sleeps += std::atol(line.c_str() + line.find(':') + 1);
  }
  ::closedir(dir);
  return sleeps;
}

// Waits for the messages of this thread until the port has input or the limit has passed.
bool AwaitInput(TCommX& comm, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (comm.ReceiveLength() == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    platform::WaitForMessages(static_cast<uint32_t>(left.count()));
    platform::ProcessMessages();
  }
  return true;
}

class OwnerWatch : public testing::CommOnPty<kPort> {
 protected:
  void SetUp() override {
    CommOnPty::SetUp();
    comm_.SetTimeOutReceive(500);
    ASSERT_TRUE(comm_.Open().Ok());
  }
};

// Forty arrivals apart from each other: each ends a long wait of the owner at once, every byte
// is read once and in order, and the port's workers sleep on through them all.
TEST_F(OwnerWatch, ArrivalsWakeTheWaitingOwnerAndNoWorker) {
  constexpr int kArrivals = 40;
  std::atomic<long> writerId{0};
  const long workersBefore = OtherThreadsSleeps(ThreadId(), 0);
  std::thread remote([&] {
    writerId = ThreadId();
    for (int i = 0; i < kArrivals; ++i) {
      std::this_thread::sleep_for(5ms);
      pty_.Write(Bytes{static_cast<uint8_t>('a' + i % 26)});
    }
  });
  Bytes got;
  const auto start = Clock::now();
  while (got.size() < kArrivals && MsSince(start) < 10000) {
    // A wait that input did not end would take its whole 2 seconds each time.
    if (!AwaitInput(comm_, 2s)) break;
    uint8_t byte = 0;
    while (comm_.ReadAheadLength() > 0 || comm_.ReceiveLength() > 0) {
      ASSERT_EQ(Outcome(comm_.ReceiveByte(byte)), 1);
      got.push_back(byte);
    }
  }
  remote.join();
  const long workerSleeps = OtherThreadsSleeps(ThreadId(), writerId) - workersBefore;
  Bytes sent;
  for (int i = 0; i < kArrivals; ++i) sent.push_back(static_cast<uint8_t>('a' + i % 26));
  EXPECT_EQ(got, sent);
  EXPECT_LT(MsSince(start), 5000) << "arrivals did not end the owner's wait";
  // A worker that reports each arrival to the owner wakes at least twice for it.
  EXPECT_LT(workerSleeps, kArrivals / 2) << "the port's workers woke for the input";
}

TEST_F(OwnerWatch, UnreadInputWakesTheWaitOnceNotOverAndOver) {
  pty_.Write("x");
  auto start = Clock::now();
  ASSERT_TRUE(AwaitInput(comm_, 2s));
  EXPECT_LT(MsSince(start), 1500);
  platform::ProcessMessages();
  // The byte stays unread: the wait sleeps its span rather than waking for it again.
  const testing::ThreadUsage before = testing::ThisThreadUsage();
  start = Clock::now();
  EXPECT_FALSE(platform::WaitForMessages(300));
  EXPECT_GE(MsSince(start), 290);
  const testing::ThreadUsage used = testing::ThisThreadUsage() - before;
  EXPECT_LT(used.sleeps, 5) << "the wait woke again for the same byte";
  EXPECT_EQ(comm_.ReceiveLength(), 1);
}

// What waited at the close is gone with it; the reopened port wakes the wait again, whatever
// descriptor the system gives it this time.
TEST_F(OwnerWatch, AReopenedPortIsWatchedAfreshAndServesOnlyNewInput) {
  pty_.Write("old");
  ASSERT_TRUE(AwaitInput(comm_, 2s));
  uint8_t byte = 0;
  ASSERT_EQ(Outcome(comm_.ReceiveByte(byte)), 1);
  EXPECT_EQ(byte, 'o');
  for (int round = 0; round < 3; ++round) {
    comm_.Close();
    ASSERT_TRUE(comm_.Open().Ok());
    EXPECT_EQ(comm_.ReceiveLength(), 0);
    std::thread remote([&] {
      std::this_thread::sleep_for(100ms);
      pty_.Write("new");
    });
    const auto start = Clock::now();
    ASSERT_TRUE(AwaitInput(comm_, 3s));
    EXPECT_LT(MsSince(start), 2000);
    remote.join();
    Bytes got;
    while (got.size() < 3 && AwaitInput(comm_, 1s)) {
      ASSERT_EQ(Outcome(comm_.ReceiveByte(byte)), 1);
      got.push_back(byte);
    }
    EXPECT_EQ(got, ToBytes("new")) << "round " << round;
  }
}

// Writes count bytes to the line as a line at rate would deliver them: each batch holds what
// is due by the clock since the start, about a millisecond's worth.
void PaceOut(testing::Pty& pty, const Bytes& bytes, int32_t rate) {
  const auto start = Clock::now();
  size_t written = 0;
  while (written < bytes.size()) {
    std::this_thread::sleep_for(1ms);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    const size_t due = std::min(bytes.size(), static_cast<size_t>(us.count() * rate / 10'000'000));
    if (due <= written) continue;
    pty.Write(Bytes(bytes.begin() + static_cast<ptrdiff_t>(written),
                    bytes.begin() + static_cast<ptrdiff_t>(due)));
    written = due;
  }
}

// Reads count bytes as the frame receiver reads a frame's data: waits for input, takes what is
// there, and says how many more it needs.
Bytes ReadExpecting(TCommX& comm, size_t count) {
  Bytes got;
  const auto start = Clock::now();
  while (got.size() < count && MsSince(start) < 10000) {
    if (!AwaitInput(comm, 2s)) break;
    uint8_t byte = 0;
    while (got.size() < count && (comm.ReadAheadLength() > 0 || comm.ReceiveLength() > 0)) {
      if (Outcome(comm.ReceiveByte(byte)) != 1) return got;
      got.push_back(byte);
    }
    comm.ExpectBytes(static_cast<int32_t>(count - got.size()));
  }
  return got;
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// At 115200 bit/s the line hands over a dozen bytes a millisecond: a reader that waits for the
// rest of a block sleeps through most of those batches, and still gets every byte in order.
TEST_F(OwnerWatch, BytesDueAtTheLineRateAreAwaitedInFewWakesAndArriveWhole) {
  constexpr int32_t kRate = 115200;
  comm_.SetBitRate(kRate);
  const Bytes sent = Pattern(2048);  // 178 ms on the line, about 178 batches
  std::thread remote([&] { PaceOut(pty_, sent, kRate); });
  const testing::ThreadUsage before = testing::ThisThreadUsage();
  const Bytes got = ReadExpecting(comm_, sent.size());
  const testing::ThreadUsage used = testing::ThisThreadUsage() - before;
  remote.join();
  EXPECT_EQ(got, sent);
  EXPECT_LT(used.sleeps, 60) << "the reader woke for each batch of the line";
}

// Pieces far faster than the bit rate (a pty, a buffering adapter) are taken as they come: the
// reader does not wait for line time that the bytes do not need.
TEST_F(OwnerWatch, BytesFasterThanTheLineRateAreNotHeldBack) {
  // The thousand bytes take over eight seconds on such a line, and ten of them 83 ms: pieces
  // a loaded machine holds up by a few milliseconds still come far faster than the line's pace.
  comm_.SetBitRate(1200);
  const Bytes sent = Pattern(1000);
  auto piece = [&](size_t from, size_t to) {
    pty_.Write(Bytes(sent.begin() + static_cast<ptrdiff_t>(from),
                     sent.begin() + static_cast<ptrdiff_t>(to)));
  };
  const auto start = Clock::now();
  std::thread remote([&] {
    piece(0, 10);
    std::this_thread::sleep_for(1ms);
    piece(10, 20);
    std::this_thread::sleep_for(3ms);
    piece(20, sent.size());
  });
  const Bytes got = ReadExpecting(comm_, sent.size());
  const long elapsed = MsSince(start);
  remote.join();
  EXPECT_EQ(got, sent);
  // A few milliseconds of pieces; a reader that trusted their pace would wait its longest
  // deferral, 100 ms, for the rest.
  EXPECT_LT(elapsed, 90);
}

// The rest of a frame is due by the line time counted from the bytes before it, not from when
// the reader asks: bytes it took only after they had waited (the end of its own wait, a
// driver's batch) leave less of that time, and the last of the frame is taken as it arrives.
TEST_F(OwnerWatch, TheRestOfAFrameIsAwaitedOnlyUntilItIsDue) {
  constexpr int32_t kRate = 1200;  // 8.3 ms a byte
  const auto byteTime = std::chrono::microseconds(10'000'000 / kRate);
  comm_.SetBitRate(kRate);
  const Bytes sent = Pattern(14);
  auto piece = [&](size_t from, size_t to) {
    pty_.Write(Bytes(sent.begin() + static_cast<ptrdiff_t>(from),
                     sent.begin() + static_cast<ptrdiff_t>(to)));
  };
  Clock::time_point lastWritten;
  std::thread remote([&] {
    // Two bytes a byte time apart make the line paced; the reader then expects 12 more, due
    // 100 ms after the second. Seven come at once, early; the last five 3 ms after their due
    // time, as the end of a frame held in a batch.
    const auto start = Clock::now();
    piece(0, 1);
    std::this_thread::sleep_until(start + byteTime);
    piece(1, 2);
    std::this_thread::sleep_until(start + byteTime + 5ms);
    piece(2, 9);
    std::this_thread::sleep_until(start + byteTime + 12 * byteTime + 3ms);
    piece(9, sent.size());
    lastWritten = Clock::now();
  });
  const Bytes got = ReadExpecting(comm_, sent.size());
  const auto done = Clock::now();
  remote.join();
  EXPECT_EQ(got, sent);
  // Counted from its ask after the seven, the reader would wait the line time of the last five
  // (41 ms) from there, and take them some 38 ms after they came.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(done - lastWritten).count(), 20);
}

// A purge voids what the reader expected: the next arrival wakes it as before.
TEST_F(OwnerWatch, APurgeEndsTheWaitForExpectedBytes) {
  constexpr int32_t kRate = 9600;
  comm_.SetBitRate(kRate);
  const Bytes first = Pattern(40);
  std::thread remote([&] { PaceOut(pty_, first, kRate); });
  ASSERT_EQ(ReadExpecting(comm_, 30), Bytes(first.begin(), first.begin() + 30));
  remote.join();
  comm_.ExpectBytes(1000);  // a second of line time at 9600 bit/s
  comm_.PurgeReceive();
  std::thread late([&] {
    std::this_thread::sleep_for(5ms);
    pty_.Write("z");
  });
  const auto start = Clock::now();
  ASSERT_TRUE(AwaitInput(comm_, 2s));
  const long elapsed = MsSince(start);
  late.join();
  uint8_t byte = 0;
  ASSERT_EQ(Outcome(comm_.ReceiveByte(byte)), 1);
  EXPECT_EQ(byte, 'z');
  // Still expecting, the wait would sleep out its 100 ms.
  EXPECT_LT(elapsed, 75);
}

// A receive handler assigned while the owner watches fires for each arrival, on this thread,
// with what is waiting; none fires once the port is closed.
TEST_F(OwnerWatch, TheReceiveHandlerFiresForArrivalsTheOwnerSees) {
  std::vector<int32_t> sizes;
  const auto owner = std::this_thread::get_id();
  bool onOwner = true;
  comm_.OnReceive = [&](TCustomCommX*, int32_t size) {
    sizes.push_back(size);
    onOwner = onOwner && std::this_thread::get_id() == owner;
  };
  pty_.Write("ab");
  ASSERT_TRUE(AwaitInput(comm_, 2s));
  platform::ProcessMessages();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), 2);
  EXPECT_TRUE(onOwner);
  comm_.Close();
  const size_t fired = sizes.size();
  pty_.Write("c");
  platform::WaitForMessages(100);
  platform::ProcessMessages();
  EXPECT_EQ(sizes.size(), fired);
}

}  // namespace
}  // namespace qencom
