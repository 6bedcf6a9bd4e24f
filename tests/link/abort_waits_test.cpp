// Every wait on the remote station or the modem ends soon after the abort flag is set from
// another thread, whether the wait is the first of its call or one of its retries, and whether
// it lies in the link's readers or in the port component's own read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/RemoteStation.h"
#include "qencom00.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;

constexpr int32_t kSlot = 14;
constexpr int32_t kBlockSize = 32;
// How soon an aborted wait must have ended.
constexpr long kAbortedWithinMs = 500;
// Long enough into the call that a retry or an inner wait is under way.
constexpr auto kAbortAfter = 400ms;

struct AbortCase {
  const char* name;
  int32_t aborted;  // the call's result once aborted
  std::function<int32_t()> call;
};

std::ostream& operator<<(std::ostream& out, const AbortCase& c) {
  return out << c.name;
}

uint8_t g_block[kBlockSize];
char g_reply[QENCOM_RECVAT_MAX + 1];

// Each call waits several seconds on a silent line unless the abort ends it.
const std::vector<AbortCase> kCases = {
    // The modem's initialisation retries a silent command three times, 3 s each.
    {"QenOnlineInitialising", QEN_ABORTED,
     [] { return QenOnline(kSlot, "ATDT5551234", 30, "ATE0;ATV1"); }},
    {"QenOnlineDialling", QEN_ABORTED, [] { return QenOnline(kSlot, "ATDT5551234", 30, nullptr); }},
    {"InitModem", QEN_ABORTED, [] { return InitModem(kSlot, "ATE0"); }},
    {"CheckModem", QEN_ABORTED, [] { return CheckModem(kSlot, "AT"); }},
    {"QenConnect", QEN_ABORTED, [] { return QenConnect(kSlot, 30); }},
    {"RecvAt", QEN_ABORTED, [] { return RecvAt(kSlot, g_reply, 30); }},
    {"RecvBlock", QEN_ABORTED, [] { return RecvBlock(kSlot, g_block, 30); }},
    {"QenRecv", QEN_ABORTED, [] { return QenRecv(kSlot, g_block); }},
    // The raw read runs under the port's own limit, here 10 s; aborted it has read nothing.
    {"ReceiveBlock", 0, [] {
       SetTimeOutReceive(kSlot, 10000);
       return ReceiveBlock(kSlot, g_block, kBlockSize);
     }},
};

class AbortedWait : public ::testing::TestWithParam<AbortCase> {
 protected:
  RemoteStation remote{kSlot};
};

TEST_P(AbortedWait, EndsSoonAfterTheAbortFromAnotherThread) {
  const AbortCase& c = GetParam();
  ASSERT_EQ(QenOpen(kSlot, 9600, kBlockSize, 1), QEN_OK);
  std::atomic<TimePoint> abortedAt{};
  std::thread aborter([&] {
    std::this_thread::sleep_for(kAbortAfter);
    abortedAt = std::chrono::steady_clock::now();
    QenGetPutAbort(kSlot, 1);
  });
  const int32_t result = c.call();
  const TimePoint returned = std::chrono::steady_clock::now();
  aborter.join();
  EXPECT_EQ(result, c.aborted);
  const long afterAbort = MsBetween(abortedAt.load(), returned);
  EXPECT_GE(afterAbort, 0) << "the call ended before the abort: it did not wait";
  EXPECT_LT(afterAbort, kAbortedWithinMs);
  QenGetPutAbort(kSlot, 0);
  QenPortClose(kSlot);
}

// A flag set before the call is seen by its first wait, not only once a wait has run out.
TEST_P(AbortedWait, EndsAtOnceWhenTheFlagIsAlreadySet) {
  const AbortCase& c = GetParam();
  ASSERT_EQ(QenOpen(kSlot, 9600, kBlockSize, 1), QEN_OK);
  QenGetPutAbort(kSlot, 1);
  const TimePoint start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.call(), c.aborted);
  EXPECT_LT(MsSince(start), kAbortedWithinMs);
  QenGetPutAbort(kSlot, 0);
  QenPortClose(kSlot);
}

INSTANTIATE_TEST_SUITE_P(Waits, AbortedWait, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
