#include "FuzzLink.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fixtures/LinkProbe.h"
#include "fixtures/VirtualSerial.h"
#include "library/Globals.h"
#include "platform/Clock.h"
#include "qencom00.h"

using qencom::testing::Probe;

namespace qencom::fuzzing {

namespace {

constexpr int32_t kFuzzPort = 200;
constexpr int32_t kBitRate = 115200;
constexpr int32_t kOpenBlockSize = 64;
constexpr uint8_t kNoFlow = 1;

std::thread::id g_fuzzThread;

// The fuzzing thread never really sleeps: its pauses are the link's polling turns and the
// settling of a purge, which matter on a real line only. The port's workers sleep as usual.
void SleepOffTheFuzzThread(uint32_t milliseconds) {
  if (std::this_thread::get_id() == g_fuzzThread) return;
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Longer than any single pause of the link, so that a timer started at one look at the clock
// is due at the next.
constexpr uint32_t kClockStepMs = 1000;
std::atomic<uint32_t> g_fastTicks{0};

uint32_t TicksFastOnTheFuzzThread() {
  if (std::this_thread::get_id() == g_fuzzThread) return g_fastTicks += kClockStepMs;
  return g_fastTicks.load();
}

// Lives until the process ends, as the link on it does.
testing::VirtualSerial* g_line = nullptr;

}  // namespace

FuzzLink& FuzzLink::Instance() {
  static FuzzLink* link = new FuzzLink();
  return *link;
}

FuzzLink::FuzzLink() {
  g_line = new testing::VirtualSerial(kFuzzPort);
  if (QenOpen(kFuzzPort, kBitRate, kOpenBlockSize, kNoFlow) != QEN_OK || !Link().Comm() ||
      !Link().Comm()->IsOpen())
    Fail("fuzz link", "the link cannot open its virtual port");
  // The port's receive worker finds the drained device gone and sleeps from now on: it would
  // only report characters that the link reads anyway.
  g_line->LoseDeviceWhenDrained(true);
  g_fuzzThread = std::this_thread::get_id();
  platform::SetSleepForTesting(&SleepOffTheFuzzThread);
}

int32_t FuzzLink::PortNo() const {
  return kFuzzPort;
}

TMdQencom& FuzzLink::Link() {
  return *library::LinkOf(kFuzzPort);
}

void FuzzLink::Feed(const uint8_t* data, size_t size) {
  TCommX& comm = *Link().Comm();
  comm.PurgeTrans();
  comm.PurgeReceive();
  g_line->PeerRead(SIZE_MAX, std::chrono::milliseconds(0));
  g_line->PeerWrite(testing::Bytes(data, data + size));
}

void FuzzLink::StationSends(const uint8_t* data, size_t size) {
  g_line->PeerWriteWhenDrained(testing::Bytes(data, data + size));
}

void FuzzLink::QuietLine() {
  g_line->PeerRead(SIZE_MAX, std::chrono::milliseconds(0));
  g_line->PeerDropWaitingPieces();
  // The line's record of every character would grow for as long as the process runs.
  g_line->ClearLog();
}

void FuzzLink::SpeedUpTheClock() {
  platform::SetTickSource(&TicksFastOnTheFuzzThread);
}

void Fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

}  // namespace qencom::fuzzing
