// The transmit path's two ways to the line: the calling thread starts a write itself while the
// transmit worker is idle, and the worker writes what queues behind a pending one. A port that
// watches the writes stands between the component and a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommX.h"
#include "fixtures/MessageLoop.h"
#include "fixtures/Pty.h"
#include "platform/SerialPort.h"
#include "platform/Threads.h"

namespace qencom {
namespace {

namespace pf = platform;
using testing::Bytes;
using testing::Pty;
using testing::RunMessagesFor;
using testing::RunMessagesUntil;
using testing::ToBytes;
using namespace std::chrono_literals;

constexpr int32_t kPort = 84;

class JoinWorkersAtExit : public ::testing::Environment {
 public:
  void TearDown() override { pf::JoinWorkerThreads(); }
};
[[maybe_unused]] ::testing::Environment* const kJoinWorkers =
    ::testing::AddGlobalTestEnvironment(new JoinWorkersAtExit);

// What the watching port was asked to write, and what it is told to do with the next writes.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  struct Write {
    std::thread::id thread;
    std::string bytes;
  };
  std::vector<Write> writes;
  bool hold = false;     // writes stay pending until released or purged
  bool fail = false;     // writes fail, and the port then reports a framing error
  bool failed = false;   // a write failed since the error state was last read
  bool holding = false;  // a held write is pending
  bool aborted = false;  // a purge ended the held write
  const uint8_t* heldData = nullptr;
  uint32_t heldCount = 0;

  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
  void Fail(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    fail = on;
  }
};

class WatchingPort : public pf::SerialPort {
 public:
  WatchingPort(pf::SerialPortRef inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  uint32_t NativeHandle() const override { return inner_->NativeHandle(); }
  bool SetupQueues(uint32_t in, uint32_t out) override { return inner_->SetupQueues(in, out); }
  bool GetState(pf::LineSettings& s) override { return inner_->GetState(s); }
  bool SetState(const pf::LineSettings& s) override { return inner_->SetState(s); }
  bool SetTimeouts(const pf::Timeouts& t) override { return inner_->SetTimeouts(t); }
  bool SetEventMask(uint32_t mask) override { return inner_->SetEventMask(mask); }
  bool WaitEvent(uint32_t& events) override { return inner_->WaitEvent(events); }
  bool EscapeFunction(uint32_t f) override { return inner_->EscapeFunction(f); }
  bool GetModemStatus(uint32_t& status) override { return inner_->GetModemStatus(status); }
  uint32_t OutputQueued() override { return inner_->OutputQueued(); }
  pf::IoStatus StartRead(void* b, uint32_t n, uint32_t& done) override {
    return inner_->StartRead(b, n, done);
  }
  pf::IoStatus ReadResult(uint32_t& done) override { return inner_->ReadResult(done); }
  bool DeviceLost() override { return inner_->DeviceLost(); }
  void Close() override { inner_->Close(); }

  bool ClearError(uint32_t& errors, uint32_t& inQueue) override {
    const bool ok = inner_->ClearError(errors, inQueue);
    std::lock_guard<std::mutex> lock(watch_->mutex);
    if (std::exchange(watch_->failed, false)) errors |= pf::kErrFrame;
    return ok;
  }

  bool Purge(uint32_t flags) override {
    {
      std::lock_guard<std::mutex> lock(watch_->mutex);
      if ((flags & pf::kPurgeTxAbort) && watch_->holding) {
        watch_->aborted = true;
        watch_->changed.notify_all();
      }
    }
    return inner_->Purge(flags);
  }

  pf::IoStatus StartWrite(const void* data, uint32_t count, uint32_t& done) override {
    done = 0;
    {
      std::lock_guard<std::mutex> lock(watch_->mutex);
      watch_->writes.push_back(
          {std::this_thread::get_id(), std::string(static_cast<const char*>(data), count)});
      if (watch_->fail) {
        watch_->failed = true;
        return pf::IoStatus::Failed;
      }
      if (watch_->hold) {
        watch_->holding = true;
        watch_->aborted = false;
        watch_->heldData = static_cast<const uint8_t*>(data);
        watch_->heldCount = count;
        return pf::IoStatus::Pending;
      }
    }
    return inner_->StartWrite(data, count, done);
  }

  pf::IoStatus WaitWrite(uint32_t& done) override {
    done = 0;
    std::unique_lock<std::mutex> lock(watch_->mutex);
    if (!watch_->holding) {
      lock.unlock();
      return inner_->WaitWrite(done);
    }
    watch_->changed.wait(lock, [&] { return !watch_->hold || watch_->aborted; });
    watch_->holding = false;
    if (watch_->aborted) return pf::IoStatus::Failed;
    const uint8_t* data = watch_->heldData;
    const uint32_t count = watch_->heldCount;
    lock.unlock();
    // Released: the write goes to the line only now, from the bytes the component handed over.
    if (inner_->StartWrite(data, count, done) != pf::IoStatus::Pending) return pf::IoStatus::Done;
    return inner_->WaitWrite(done);
  }

 private:
  pf::SerialPortRef inner_;
  std::shared_ptr<Watch> watch_;
};

class DirectWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto watch = watch_;
    pf::SetSerialPortOpenerForTesting([watch](int32_t portNo) -> pf::SerialPortRef {
      pf::SerialPortRef inner = pf::OpenDeviceSerialPort(portNo);
      if (!inner) return nullptr;
      return std::make_shared<WatchingPort>(inner, watch);
    });
    comm_.SetPortNo(kPort);
    comm_.SetFlowCtrl(cfcNone);
    ASSERT_TRUE(comm_.Open().Ok());
  }
  void TearDown() override {
    watch_->Release();
    comm_.Close();
    pf::SetSerialPortOpenerForTesting({});
  }
  bool Sent(const std::string& text) {
    return comm_.TransData(text.data(), static_cast<int32_t>(text.size())).Ok();
  }
  bool Drained() {
    return RunMessagesUntil([&] { return comm_.TransLength() == 0; }, 5s);
  }

  Pty pty_{kPort};
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  TCommX comm_;
};

TEST_F(DirectWrite, TheCallerStartsTheWriteWhileTheWorkerIsIdleAndTheRestQueuesBehindIt) {
  const auto owner = std::this_thread::get_id();
  watch_->Hold();
  ASSERT_TRUE(Sent("first "));
  ASSERT_TRUE(Sent("second "));
  ASSERT_TRUE(Sent("third"));
  // The pending write counts until it is finished, and so does all behind it.
  EXPECT_EQ(comm_.TransLength(), 18);
  watch_->Release();
  EXPECT_EQ(pty_.Read(18, 5s), ToBytes("first second third"));
  ASSERT_TRUE(Drained());
  ASSERT_TRUE(Sent("fourth"));
  EXPECT_EQ(pty_.Read(6, 5s), ToBytes("fourth"));

  const std::vector<Watch::Write> writes = watch_->Writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].bytes, "first ");
  EXPECT_EQ(writes[0].thread, owner);
  EXPECT_NE(writes[1].thread, owner);
  EXPECT_NE(writes[2].thread, owner);
  EXPECT_EQ(writes[3].thread, owner);  // the worker idle again
}

TEST_F(DirectWrite, HalfDuplexWritesGoThroughTheWorker) {
  for (TCommFlowCtrls mode : {cfcHalfHigh, cfcHalfLow}) {
    SCOPED_TRACE(static_cast<int>(mode));
    comm_.SetFlowCtrl(mode);
    ASSERT_TRUE(Sent("turned"));
    EXPECT_EQ(pty_.Read(6, 5s), ToBytes("turned"));
    ASSERT_TRUE(Drained());
    ASSERT_FALSE(watch_->Writes().empty());
    EXPECT_NE(watch_->Writes().back().thread, std::this_thread::get_id());
  }
}

// Writes of every size, started by the caller or queued behind one still pending, reach the
// line in the order they were handed over.
TEST_F(DirectWrite, BytesKeepTheirOrderAcrossDirectAndQueuedWrites) {
  std::mt19937 random(7);
  std::vector<Bytes> chunks(300);
  Bytes sent;
  for (Bytes& chunk : chunks) {
    chunk.resize(1 + random() % 300);
    for (uint8_t& byte : chunk) byte = static_cast<uint8_t>(random());
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  // The remote station reads all along, so that the line never stands still.
  auto received = std::async(std::launch::async, [&] { return pty_.Read(sent.size(), 30s); });
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Now and then a write stays pending, so that the next ones queue behind it.
    if (i % 10 == 0) watch_->Hold();
    ASSERT_TRUE(comm_.TransData(chunks[i].data(), static_cast<int32_t>(chunks[i].size())).Ok());
    if (i % 10 == 4) watch_->Release();
    // Now and then the worker runs dry, so that the next write is the caller's again.
    if (i % 20 == 7) {
      ASSERT_TRUE(Drained());
    }
  }
  EXPECT_EQ(received.get(), sent);
  const std::vector<Watch::Write> writes = watch_->Writes();
  const auto owner = std::this_thread::get_id();
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                          [&](const Watch::Write& w) { return w.thread == owner; }));
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                          [&](const Watch::Write& w) { return w.thread != owner; }));
}

TEST_F(DirectWrite, APurgeEndsAPendingDirectWriteAndDropsWhatQueuedBehindIt) {
  watch_->Hold();
  ASSERT_TRUE(Sent("held"));
  ASSERT_TRUE(Sent("queued"));
  comm_.PurgeTrans();
  EXPECT_EQ(comm_.TransLength(), 0);
  EXPECT_EQ(comm_.TakeCutBytes(), 10);
  watch_->Release();
  ASSERT_TRUE(Sent("after"));
  EXPECT_EQ(pty_.ReadUntilQuiet(300ms, 5s), ToBytes("after"));
}

TEST_F(DirectWrite, AFailedWriteOnTheCallersThreadReachesOnError) {
  std::vector<int32_t> errors;
  std::vector<std::thread::id> threads;
  comm_.OnError = [&](TCustomCommX*, int32_t state) {
    errors.push_back(state);
    threads.push_back(std::this_thread::get_id());
  };
  watch_->Fail(true);
  EXPECT_TRUE(Sent("lost"));
  RunMessagesFor(100ms);
  EXPECT_EQ(errors, std::vector<int32_t>{static_cast<int32_t>(pf::kErrFrame)});
  EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(comm_.TransLength(), 0);
  // The next write goes out as usual.
  watch_->Fail(false);
  ASSERT_TRUE(Sent("next"));
  EXPECT_EQ(pty_.ReadUntilQuiet(300ms, 5s), ToBytes("next"));
}

}  // namespace
}  // namespace qencom
