// A link is driven only from the thread that created it. Calls from any other thread are
// refused at once and touch nothing, while that thread waits in a call or between calls; the
// abort flag alone reaches the slot from anywhere. A slot whose thread has ended is taken over
// by the next open.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/RemoteStation.h"
#include "qencom00.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;

constexpr int32_t kSlot = 12;
constexpr int32_t kBlockSize = 16;
// A refusal is immediate; the bound only has to lie far below any of the link's own waits.
constexpr long kAtOnceMs = 500;

struct ForeignCall {
  const char* name;
  int32_t refused;  // what the export returns for a refusal
  std::function<int32_t()> call;
};

// The exports with a result that must refuse a thread that does not drive the slot. The port
// functions report a refusal as nothing done (0).
std::vector<ForeignCall> ForeignCalls(uint8_t* block, char* text) {
  constexpr int32_t kNo = QEN_NOT_ALLOWED;
  return {
      {"QenOpen", kNo, [] { return QenOpen(kSlot, 9600, kBlockSize, 1); }},
      {"QenClose", kNo, [] { return QenClose(kSlot); }},
      {"QenClose_Private00", kNo, [] { return QenClose_Private00(kSlot, 1); }},
      {"QenAbort", kNo, [] { return QenAbort(kSlot, QEN_END_OF_TRANSMISSION); }},
      {"QenSend", kNo, [=] { return QenSend(kSlot, block); }},
      {"QenSendMoto", kNo, [=] { return QenSendMoto(kSlot, block); }},
      {"QenRecv", kNo, [=] { return QenRecv(kSlot, block); }},
      {"QenGetNewQenEnq", kNo, [] { return QenGetNewQenEnq(kSlot); }},
      {"QenOpenArgClr", kNo, [] { return QenOpenArgClr(kSlot); }},
      {"SendBlock", kNo, [=] { return SendBlock(kSlot, block, kBlockSize, 1); }},
      {"RecvBlock", kNo, [=] { return RecvBlock(kSlot, block, 1); }},
      {"SendAt", kNo, [] { return SendAt(kSlot, "ATZ", 0, 1); }},
      {"RecvAt", kNo, [=] { return RecvAt(kSlot, text, 1); }},
      {"QenOnline", kNo, [] { return QenOnline(kSlot, "ATDT1", 1, nullptr); }},
      {"QenConnect", kNo, [] { return QenConnect(kSlot, 1); }},
      {"InitModem", kNo, [] { return InitModem(kSlot, "ATE1"); }},
      {"CheckModem", kNo, [] { return CheckModem(kSlot, "ATZ"); }},
      {"QenOpen_PrefixRecv", kNo,
       [] { return QenOpen_PrefixRecv(kSlot, "a", "b", "c", "d", "e", "f", 0, 0, 0, 0, 0); }},
      {"QenClose_Rev_PrefixSend", kNo, [] { return QenClose_Rev_PrefixSend(kSlot); }},
      {"TransBlock", 0, [=] { return int32_t{TransBlock(kSlot, block, kBlockSize)}; }},
      {"ReceiveBlock", 0, [=] { return ReceiveBlock(kSlot, block, kBlockSize); }},
      {"GetReceiveLength", 0, [] { return GetReceiveLength(kSlot); }},
      {"GetTimeOutTrans", 0, [] { return GetTimeOutTrans(kSlot); }},
  };
}

// The port functions without a result: from another thread they do nothing, which shows on the
// line only as silence.
void ForeignPortFunctions() {
  DiscardInBuffer(kSlot);
  DiscardOutBuffer(kSlot);
  SetRtsEnable(kSlot, 0);
  SetDtrEnable(kSlot, 0);
  SetTimeOutReceive(kSlot, 1);
  ChangeBlockSize(kSlot, 1);
  QenPortClose(kSlot);
}

void ExpectEveryForeignCallRefusedAtOnce(const char* when) {
  uint8_t block[kBlockSize] = {};
  char text[QENCOM_RECVAT_MAX + 1] = {};
  for (const ForeignCall& c : ForeignCalls(block, text)) {
    const TimePoint start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(), c.refused) << c.name << " " << when;
    EXPECT_LT(MsSince(start), kAtOnceMs) << c.name << " " << when;
  }
  ForeignPortFunctions();
}

// The owner: opens the slot on the station's pty, waits in QenRecv for a bid until aborted,
// then waits, idle, until the test lets it close.
class Owner {
 public:
  Owner() {
    done_ = std::async(std::launch::async, [this] {
      opened_.set_value(QenOpen(kSlot, 9600, kBlockSize, 1));
      uint8_t block[kBlockSize] = {};
      received_.set_value(QenRecv(kSlot, block));
      closeNow_.get_future().wait();
      return QenClose(kSlot);
    });
  }
  ~Owner() {
    if (!done_.valid()) return;
    QenGetPutAbort(kSlot, 1);
    LetClose();
    done_.wait();
  }
  int32_t Opened() { return opened_.get_future().get(); }
  std::future<int32_t> Received() { return received_.get_future(); }
  void LetClose() {
    if (!closeLet_) closeNow_.set_value();
    closeLet_ = true;
  }
  int32_t Closed() { return done_.get(); }

 private:
  std::promise<int32_t> opened_;
  std::promise<int32_t> received_;
  std::promise<void> closeNow_;
  bool closeLet_ = false;
  std::future<int32_t> done_;
};

TEST(OwnerThread, CallsFromAnotherThreadAreRefusedAtOnceWhileTheOwnerWaitsAndWhileItIsIdle) {
  RemoteStation remote(kSlot);
  Owner owner;
  ASSERT_EQ(owner.Opened(), QEN_OK);
  std::future<int32_t> received = owner.Received();
  std::this_thread::sleep_for(100ms);  // the owner is inside QenRecv, waiting for a bid
  ASSERT_EQ(received.wait_for(0s), std::future_status::timeout);

  ExpectEveryForeignCallRefusedAtOnce("while the owner waits");
  EXPECT_EQ(Hex(remote.ReceiveUntilQuiet(300ms)), "") << "a refused call put bytes on the line";
  ASSERT_EQ(received.wait_for(0s), std::future_status::timeout)
      << "a refused call ended the owner's wait";

  // The abort flag is the one thing any thread may set.
  const TimePoint aborted = std::chrono::steady_clock::now();
  EXPECT_EQ(QenGetPutAbort(kSlot, 1), 1);
  ASSERT_EQ(received.wait_for(2s), std::future_status::ready);
  EXPECT_LT(MsSince(aborted), kAtOnceMs);
  EXPECT_EQ(received.get(), QEN_ABORTED);

  ExpectEveryForeignCallRefusedAtOnce("while the owner is idle");
  EXPECT_EQ(IsOpen(kSlot), 1);
  owner.LetClose();
  EXPECT_EQ(owner.Closed(), QEN_ABORTED) << "the owner's own close runs, and reports the abort";
}

TEST(OwnerThread, ASlotWhoseThreadHasEndedIsTakenOverByTheNextOpen) {
  RemoteStation remote(kSlot);
  // A thread opens the slot and ends without closing it.
  std::thread([] { ASSERT_EQ(QenOpen(kSlot, 9600, kBlockSize, 1), QEN_OK); }).join();

  uint8_t block[kBlockSize] = {};
  EXPECT_EQ(QenSend(kSlot, block), QEN_NOT_ALLOWED) << "a link is opened before it is driven";
  EXPECT_EQ(QenOpen(kSlot, 9600, kBlockSize, 1), QEN_OK);
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
  EXPECT_EQ(status.open, 1) << "the old link's port was released for the new one";
  const TimePoint start = std::chrono::steady_clock::now();
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
  EXPECT_LT(MsSince(start), 3000) << "a close of a link that never sent waits for nothing long";
}

}  // namespace
