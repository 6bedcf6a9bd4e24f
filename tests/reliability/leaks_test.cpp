// Leaks: 10,000 open/close cycles and 1,000 whole transfers leave the process with the
// descriptors, threads and memory it had before. Many links run side by side, each on its own
// thread, so that the counts stay within a minute; each phase starts after a warm-up round, so
// that what the first use of a link allocates once (thread stacks, allocator arenas, the slot
// table) is in the baseline.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cable/Cable.h"
#include "fixtures/Elapsed.h"
#include "fixtures/Pty.h"
#include "fixtures/RemoteStation.h"
#include "qencom00.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;

constexpr int kCycles = 10'000;
constexpr int kCycleSlots = 125;  // 80 cycles each
constexpr int kTransfers = 1000;
constexpr int kTransferPairs = 100;  // 10 transfers each, on slots 1..200
constexpr int kBlocksPerTransfer = 4;
constexpr int32_t kBlockSize = 128;
// The settle margins. Pages the allocator keeps after a burst of use count as resident, so
// the resident size may grow by a little. The heap in use is exact once the allocator's
// per-thread caches are off (the suite runs with GLIBC_TUNABLES=glibc.malloc.tcache_count=0):
// freed blocks in a thread's cache count as in use, and with a hundred threads they add up to
// a few hundred kB that no leak explains.
constexpr long kRssMarginKb = 1024;
constexpr long kHeapMarginKb = 64;
constexpr long kHeapMarginWithCachesKb = 1024;

// Under a sanitizer the allocator is the sanitizer's: it keeps freed memory in quarantine and
// reports no heap figures, and LeakSanitizer looks for leaks itself. There only descriptors and
// threads are counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif
#else
constexpr bool kOwnAllocator = true;
#endif

bool ThreadCachesOff() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.tcache_count=0") != nullptr;
}

int Entries(const char* directory) {
  int count = 0;
  DIR* dir = ::opendir(directory);
  if (dir == nullptr) throw std::runtime_error(std::string(directory) + " cannot be read");
  while (struct dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Usage {
  int descriptors;
  int threads;
  long rssKb;
  long heapKb;  // bytes the allocator has handed out and not had back, all arenas
};

long HeapInUseKb() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// The process's usage once the port workers of closed links have ended (they linger briefly
// after a close).
Usage Settled(int expectedThreads) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Entries("/proc/self/task") > expectedThreads &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  return {Entries("/proc/self/fd"), Entries("/proc/self/task"), RssKb(), HeapInUseKb()};
}

void ExpectNoGrowth(const Usage& before, const Usage& after, const char* what) {
  std::printf(
      "%s: descriptors %d -> %d, threads %d -> %d, RSS %ld kB -> %ld kB, heap in use %ld kB -> "
      "%ld kB\n",
      what, before.descriptors, after.descriptors, before.threads, after.threads, before.rssKb,
      after.rssKb, before.heapKb, after.heapKb);
  EXPECT_EQ(after.descriptors, before.descriptors) << what;
  EXPECT_EQ(after.threads, before.threads) << what;
  if (!kOwnAllocator) {
    std::printf("built with a sanitizer: memory is not compared, its leak checker runs instead\n");
    return;
  }
  EXPECT_LE(after.rssKb - before.rssKb, kRssMarginKb) << what;
  const bool exact = ThreadCachesOff();
  if (!exact)
    std::printf("per-thread allocator caches are on: heap margin %ld kB\n",
                kHeapMarginWithCachesKb);
  EXPECT_LE(after.heapKb - before.heapKb, exact ? kHeapMarginKb : kHeapMarginWithCachesKb) << what;
}

// A driver's part: one round to warm up, then the rounds measured between the baseline and the
// usage that the test takes.
template <class Round>
void DriveRounds(std::barrier<>& sync, int rounds, Round round) {
  round();
  sync.arrive_and_wait();
  sync.arrive_and_wait();  // the baseline is taken
  for (int i = 0; i < rounds; ++i) round();
  sync.arrive_and_wait();
  sync.arrive_and_wait();  // the usage is taken
}

struct Measured {
  Usage before;
  Usage after;
  double seconds = 0;
};

// The test's part: the usage once the drivers have warmed up and once their rounds are done;
// then the drivers end.
Measured MeasureRounds(std::barrier<>& sync, int threadsAtRest, std::vector<std::thread>& threads) {
  Measured measured;
  sync.arrive_and_wait();
  measured.before = Settled(threadsAtRest);
  const auto start = std::chrono::steady_clock::now();
  sync.arrive_and_wait();
  sync.arrive_and_wait();
  measured.seconds = SecondsSince(start);
  measured.after = Settled(threadsAtRest);
  sync.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  return measured;
}

TEST(Leaks, TenThousandOpenCloseCycles) {
  std::vector<std::unique_ptr<Pty>> lines;
  for (int slot = 1; slot <= kCycleSlots; ++slot) lines.push_back(std::make_unique<Pty>(slot));
  const int drivers = kCycleSlots;
  const int threadsAtRest = Entries("/proc/self/task") + drivers;
  std::barrier sync(drivers + 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int slot = 1; slot <= kCycleSlots; ++slot) {
    threads.emplace_back([&, slot] {
      auto cycle = [&] {
        if (QenOpen(slot, 9600, kBlockSize, 1) != QEN_OK) ++failures;
        uint8_t probe = 0x55;  // the port is really open
        if (SendBlock(slot, &probe, 1, 0) != QEN_OK) ++failures;
        QenPortClose(slot);
      };
      DriveRounds(sync, kCycles / kCycleSlots, cycle);
    });
  }
  const Measured measured = MeasureRounds(sync, threadsAtRest, threads);
  std::printf("%d open/close cycles in %.1f s\n", kCycles, measured.seconds);
  EXPECT_EQ(failures.load(), 0);
  ExpectNoGrowth(measured.before, measured.after, "open/close cycles");
}

// Each transfer: the bid, a few blocks, the end of transmission, both closes.
TEST(Leaks, ThousandTransfers) {
  // The project's cable without its tap, which would keep every byte: only the library's
  // memory is measured.
  std::vector<std::unique_ptr<qencom::cable::PtyCable>> cables;
  for (int pair = 0; pair < kTransferPairs; ++pair) {
    cables.push_back(std::make_unique<qencom::cable::PtyCable>());
    ::setenv(("QENCOM_COM" + std::to_string(2 * pair + 1)).c_str(), cables.back()->PathA().c_str(),
             1);
    ::setenv(("QENCOM_COM" + std::to_string(2 * pair + 2)).c_str(), cables.back()->PathB().c_str(),
             1);
  }
  const int drivers = 2 * kTransferPairs;
  const int threadsAtRest = Entries("/proc/self/task") + drivers;
  std::barrier sync(drivers + 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const int rounds = kTransfers / kTransferPairs;
  for (int pair = 0; pair < kTransferPairs; ++pair) {
    const int32_t sender = 2 * pair + 1, receiver = 2 * pair + 2;
    // Each transfer of a pair starts once both of its links are open.
    auto opened = std::make_shared<std::barrier<>>(2);
    threads.emplace_back([&, receiver, opened] {
      auto transfer = [&] {
        if (QenOpen(receiver, 9600, kBlockSize, 1) != QEN_OK) ++failures;
        opened->arrive_and_wait();
        Bytes block(kBlockSize);
        int32_t result;
        while ((result = QenRecv(receiver, block.data())) == QEN_OK) {
        }
        if (result != QEN_END_OF_TRANSMISSION) ++failures;
        if (QenClose(receiver) != QEN_OK) ++failures;
        opened->arrive_and_wait();  // both closed
      };
      DriveRounds(sync, rounds, transfer);
    });
    threads.emplace_back([&, sender, opened] {
      auto transfer = [&] {
        if (QenOpen(sender, 9600, kBlockSize, 1) != QEN_OK) ++failures;
        opened->arrive_and_wait();
        for (int b = 0; b < kBlocksPerTransfer; ++b) {
          const Bytes block = PatternBlock(kBlockSize, static_cast<uint8_t>(b));
          if (QenSend(sender, block.data()) != QEN_OK) ++failures;
        }
        if (QenClose(sender) != QEN_OK) ++failures;
        opened->arrive_and_wait();
      };
      DriveRounds(sync, rounds, transfer);
    });
  }
  const Measured measured = MeasureRounds(sync, threadsAtRest, threads);
  std::printf("%d transfers of %d blocks in %.1f s\n", kTransfers, kBlocksPerTransfer,
              measured.seconds);
  EXPECT_EQ(failures.load(), 0);
  ExpectNoGrowth(measured.before, measured.after, "transfers");
}

// An open link holds three descriptors: its device and the two wakes of its waits; a thread that
// drives links holds two more for its sleep. So all 256 slots open on one thread within 770
// descriptors, and the common limit of 1,024 leaves room for the host's own. Here the limit is
// set to exactly what the process had plus that, for a number of links that keeps the test
// short (each open and close pauses for the port): one more descriptor a link fails an open.
TEST(Descriptors, LinksOpenOnOneThreadWithThreeDescriptorsEach) {
  constexpr int kSlots = 32;
  constexpr int kPerLink = 3;
  constexpr int kPerThread = 2;
  constexpr int kSpare = 4;  // what the test's own reading of /proc/self/fd and the like takes
  std::vector<std::unique_ptr<Pty>> lines;
  for (int slot = 1; slot <= kSlots; ++slot) lines.push_back(std::make_unique<Pty>(slot));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t needed =
      static_cast<rlim_t>(Entries("/proc/self/fd") + kSlots * kPerLink + kPerThread + kSpare);
  ASSERT_GE(saved.rlim_max, needed) << "the hard descriptor limit is below what the test needs";
  rlimit tight = saved;
  tight.rlim_cur = needed;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int opened = 0;
  for (int32_t slot = 1; slot <= kSlots; ++slot) {
    qencom_port_status_t status{};
    if (QenOpen(slot, 9600, kBlockSize, 1) == QEN_OK && qencom_port_status(slot, &status) == 0 &&
        status.open == 1)
      ++opened;
    else
      ADD_FAILURE() << "slot " << slot << ": " << status.error_text;
  }
  for (int32_t slot = 1; slot <= kSlots; ++slot) QenPortClose(slot);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(opened, kSlots);
}

}  // namespace
