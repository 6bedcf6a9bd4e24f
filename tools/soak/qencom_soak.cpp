// qencom-soak: the noise soak. Pairs of links carry numbered blocks over noisy pty cables (bit
// errors and dropped bytes from a seeded generator), each station driven as a host drives it:
// on a give-up the station closes its link; once both have closed, both open again and the
// sender resends from the first block it does not know to be delivered. Every block carries its
// own sequence number and a filler derived from it, so that the checker sees each block that
// arrives twice, is missing, comes out of order, or arrives changed.
//
//   qencom-soak [--mode numbered|plain|both] [--megabytes N] [--block N] [--pairs N]
//               [--ber P] [--drop P] [--seed N] [--rate BPS] [--first-port N]
//               [--receiver-resumes]
//
// Numbered mode (CRC frames, numbered acknowledgements) is entered only by the numbered bid,
// which this library never sends: the opening of every session exchanges it through the raw
// frame exports. The receiving station sends its bid to the sender, whose RecvBlock takes it
// (numbered mode on the sender); the sender then sends its bid, which the receiver's QenRecv
// answers with number 0 (numbered mode on the receiver), and the sender's RecvBlock takes that
// answer. The sender's QenSend then bids as usual, and the receiver, still in the same call,
// answers that bid as a repeated one.
//
// --receiver-resumes: after a frame error (2) or the seventh damaged block (4), the receiving
// station calls QenRecv again instead of closing, so that the sender's reply request brings the
// block again; the default closes on every give-up.
//
// Defaults: both modes, 10 MB each, 128-byte blocks, 32 pairs on ports 101..164, bit-error rate
// and dropped bytes 1e-4, seed 1, bytes passed at once (--rate 0). The figures go to standard
// output, a progress line a minute to standard error. Exit status 0 when every check passed, 1
// when one failed, 2 for bad arguments (--help lists them).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cable/Cable.h"
#include "qencom00.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int32_t kLineRate = 9600;  // the ports' setting; a pty carries bytes at any speed
constexpr int32_t kAnswerSeconds = QENCOM_SILENCE_SECONDS;
constexpr int kMaxSlot = QENCOM_LAST_SLOT;
constexpr int32_t kMinBlock = 16;
constexpr int32_t kMaxBlock = QENCOM_MAX_BLOCK;

// The documented limits of the calls (docs/reliability.md, "How long a call can take"), in seconds.
// QenSend: seven time-outs of 3 s, each followed by the 0.5 s recovery pause.
constexpr double kSendLimit = 7 * (3.0 + 0.5);
// QenRecv while receiving: the sender's longest call on the same block, then at most seven
// silences of 3 s.
constexpr double kReceiveLimit = kSendLimit + 7 * 3.0;
// QenClose: a sending link waits 21 s for the answer to its end of transmission, then 1 s; a
// receiving one waits 1 s, sends, 1 s, sends, 1 s.
constexpr double kCloseSendingLimit = 21 + 1;
constexpr double kCloseReceivingLimit = 3;
constexpr double kRecvBlockLimit = kAnswerSeconds;
constexpr double kNoLimit = 0;

// A call may take up to half as long again as its limit, plus two seconds, on a loaded machine.
double Allowed(double limit) {
  return limit * 1.5 + 2;
}

const Bytes kNumberedBid = {'Q', 'E', 'N', 'H', '1', 0x05};

struct Settings {
  std::vector<bool> modes = {true, false};  // numbered, plain
  double megabytes = 10;
  int32_t blockSize = 128;
  int pairs = 32;
  double ber = 1e-4;
  double drop = 1e-4;
  uint64_t seed = 1;
  int32_t bitRate = 0;
  int firstPort = 101;
  bool receiverResumes = false;
};

uint64_t Mix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Block `index` of pair `pair`: its identity in the first eight bytes (the pair in the high 32
// bits, the index in the low), the rest a filler that only that identity produces.
Bytes MakeBlock(int pair, uint32_t index, int32_t size, uint64_t seed) {
  const uint64_t id = (static_cast<uint64_t>(pair) << 32) | index;
  Bytes block(static_cast<size_t>(size));
  uint64_t state = seed * 0x100000001B3ULL ^ id;
  for (int32_t i = 0; i < size; ++i) {
    block[static_cast<size_t>(i)] =
        i < 8 ? static_cast<uint8_t>(id >> (8 * i)) : static_cast<uint8_t>(Mix(state));
  }
  return block;
}

std::optional<uint32_t> IndexOf(const Bytes& block, int pair) {
  if (block.size() < 8) return std::nullopt;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= static_cast<uint64_t>(block[static_cast<size_t>(i)]) << (8 * i);
  if (static_cast<int>(id >> 32) != pair) return std::nullopt;
  return static_cast<uint32_t>(id);
}

size_t BytesApart(const Bytes& a, const Bytes& b) {
  size_t differ = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) differ += a[i] != b[i];
  return differ;
}

// One finished call of the library.
struct Call {
  const char* name;
  const char* station;
  int32_t result;
  double seconds;
  double limit;  // kNoLimit: the call waits until the host ends it
  bool hostAbort = false;
  int32_t previous = QEN_OK;  // the station's result before this call
};

// Everything one soak run measured, merged from all pairs.
struct Figures {
  std::mutex mutex;
  std::vector<Call> calls;
  uint64_t delivered = 0;  // blocks the receivers got in their place, in order, changed ones too
  uint64_t resentDuplicates = 0;  // a block resent after a give-up that had arrived already
  uint64_t unexplainedDuplicates = 0;
  uint64_t lost = 0;
  uint64_t outOfOrder = 0;
  uint64_t corrupted = 0;  // accepted by QenRecv although changed on the line
  uint64_t received = 0;   // blocks QenRecv returned, duplicates included
  uint64_t sessions = 0;
  uint64_t handshakesFailed = 0;
  uint64_t watchdogAborts = 0;
  qencom::cable::Stats line{};
  std::vector<std::string> problems;

  void Add(const Call& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  void Problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (problems.size() < 50) problems.push_back(text);
  }
};

// A call of one station in progress, for the watchdog: a call that runs far beyond its limit
// is ended by the host's abort (and reported), so that the soak itself always ends.
struct Running {
  std::atomic<int64_t> startNs{0};  // 0: no call
  std::atomic<double> limit{0};
  std::atomic<bool> abortedByWatchdog{false};
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

class Pair;

// One station: its slot, its thread, the calls it makes.
class Station {
 public:
  Station(Pair& pair, int32_t slot, const char* name) : pair_(pair), slot_(slot), name_(name) {}

  template <class Fn>
  int32_t Timed(const char* call, double limit, Fn fn, bool* hostAborted = nullptr);

  int32_t Slot() const { return slot_; }
  Running& Now() { return running_; }

 private:
  Pair& pair_;
  int32_t slot_;
  const char* name_;
  Running running_;
  int32_t previous_ = QEN_OK;
};

class Pair {
 public:
  Pair(int index, const Settings& settings, bool numbered, uint32_t blocks, Figures& figures)
      : index_(index),
        settings_(settings),
        numbered_(numbered),
        blocks_(blocks),
        figures_(figures),
        cable_(CableOptions(settings, index, numbered)),
        sender_(*this, settings.firstPort + 2 * index, "sender"),
        receiver_(*this, settings.firstPort + 2 * index + 1, "receiver") {}

  static qencom::cable::Options CableOptions(const Settings& settings, int index, bool numbered) {
    qencom::cable::Options options;
    options.bitRate = settings.bitRate;
    options.noise.bitErrorRate = settings.ber;
    options.noise.dropRate = settings.drop;
    options.seed = settings.seed * 1000 + static_cast<uint64_t>(index) * 2 + (numbered ? 1 : 0);
    return options;
  }

  // The ports' device names; set before any thread of the library runs.
  void MapPorts() {
    ::setenv(("QENCOM_COM" + std::to_string(sender_.Slot())).c_str(), cable_.PathA().c_str(), 1);
    ::setenv(("QENCOM_COM" + std::to_string(receiver_.Slot())).c_str(), cable_.PathB().c_str(), 1);
  }

  void Run() {
    std::thread receiving([this] { ReceiverHost(); });
    SenderHost();
    receiving.join();
    // Blocks the receiver never got.
    if (expected_ < blocks_) {
      std::lock_guard<std::mutex> lock(figures_.mutex);
      figures_.lost += blocks_ - expected_;
    }
    const auto a = cable_.FromA(), b = cable_.FromB();
    std::lock_guard<std::mutex> lock(figures_.mutex);
    for (const auto& s : {a, b}) {
      figures_.line.bytes += s.bytes;
      figures_.line.damagedBytes += s.damagedBytes;
      figures_.line.flippedBits += s.flippedBits;
      figures_.line.droppedBytes += s.droppedBytes;
    }
  }

  Station& Sender() { return sender_; }
  Station& Receiver() { return receiver_; }
  Figures& Measured() { return figures_; }
  int Index() const { return index_; }

 private:
  // ---- the sending host ----
  void SenderHost() {
    uint32_t next = 0;
    for (int session = 0;; ++session) {
      StartSession(session);
      const int32_t s = sender_.Slot();
      Timed(sender_, "QenOpen", kNoLimit,
            [&] { return QenOpen(s, kLineRate, settings_.blockSize, 1); });
      Arrive(sOpened_, session);
      AwaitOther(rOpened_, session);
      bool gaveUp = false;
      if (!numbered_ || NumberedOpening()) {
        while (next < blocks_) {
          const Bytes block = MakeBlock(index_, next, settings_.blockSize, settings_.seed);
          const int32_t r =
              sender_.Timed("QenSend", kSendLimit, [&] { return QenSend(s, block.data()); });
          if (r != QEN_OK) {
            gaveUp = true;
            std::lock_guard<std::mutex> lock(figures_.mutex);
            resent_.push_back(next);  // the next session sends it again
            break;
          }
          ++next;
        }
      } else {
        gaveUp = true;
        std::lock_guard<std::mutex> lock(figures_.mutex);
        ++figures_.handshakesFailed;
      }
      sender_.Timed("QenClose", kCloseSendingLimit, [&] { return QenClose(s); });
      const bool done = !gaveUp && next == blocks_;
      EndSession(session, done);
      if (done) return;
    }
  }

  // The sender's side of the numbered bids; false when a bid or its answer was lost.
  bool NumberedOpening() {
    const int32_t s = sender_.Slot();
    Bytes scratch(static_cast<size_t>(settings_.blockSize));
    int32_t r = sender_.Timed("RecvBlock", kRecvBlockLimit,
                              [&] { return RecvBlock(s, scratch.data(), kAnswerSeconds); });
    if (r != QEN_RX_ENQUIRY) return false;
    r = sender_.Timed("SendBlock", kNoLimit, [&] {
      return SendBlock(s, kNumberedBid.data(), static_cast<int32_t>(kNumberedBid.size()), 0);
    });
    if (r != QEN_OK) return false;
    r = sender_.Timed("RecvBlock", kRecvBlockLimit,
                      [&] { return RecvBlock(s, scratch.data(), kAnswerSeconds); });
    return r == QEN_RX_ACK0;
  }

  // ---- the receiving host ----
  void ReceiverHost() {
    const int32_t r = receiver_.Slot();
    for (int session = 0;; ++session) {
      if (!AwaitSession(session)) return;
      receiver_.Timed("QenOpen", kNoLimit,
                      [&] { return QenOpen(r, kLineRate, settings_.blockSize, 1); });
      Arrive(rOpened_, session);
      AwaitOther(sOpened_, session);
      if (numbered_) {
        receiver_.Timed("SendBlock", kNoLimit, [&] {
          return SendBlock(r, kNumberedBid.data(), static_cast<int32_t>(kNumberedBid.size()), 0);
        });
      }
      bool first = true;
      int32_t last = QEN_OK;
      for (;;) {
        Bytes block(static_cast<size_t>(settings_.blockSize));
        bool hostAborted = false;
        // The first call of a session may wait for the bid, which has no time limit: the host
        // ends it once the sender has ended the session.
        if (!SetWaitingForBid(first, session)) break;
        last = receiver_.Timed(
            "QenRecv", first ? kNoLimit : kReceiveLimit, [&] { return QenRecv(r, block.data()); },
            &hostAborted);
        SetWaitingForBid(false, session);
        if (last == QEN_OK) {
          Deliver(block);
          first = false;
          continue;
        }
        if (hostAborted) break;
        if (settings_.receiverResumes && !first &&
            (last == QEN_PROTOCOL_ERROR || last == QEN_BLOCK_CHECK_ERROR))
          continue;
        break;
      }
      QenGetPutAbort(r, 0);
      receiver_.Timed("QenClose", kCloseReceivingLimit, [&] { return QenClose(r); });
      Arrive(rEnded_, session);
    }
  }

  void Deliver(const Bytes& block) {
    std::lock_guard<std::mutex> lock(figures_.mutex);
    ++figures_.received;
    const Bytes expected = MakeBlock(index_, expected_, settings_.blockSize, settings_.seed);
    if (block == expected) {
      ++expected_;
      ++figures_.delivered;
      return;
    }
    if (expected_ > 0 &&
        block == MakeBlock(index_, expected_ - 1, settings_.blockSize, settings_.seed)) {
      // The sender resends a block after a give-up; it may have arrived before.
      if (std::find(resent_.begin(), resent_.end(), expected_ - 1) != resent_.end()) {
        ++figures_.resentDuplicates;
      } else {
        ++figures_.unexplainedDuplicates;
        ProblemLocked("pair " + std::to_string(index_) + ": block " +
                      std::to_string(expected_ - 1) + " arrived twice without a give-up");
      }
      return;
    }
    const std::optional<uint32_t> index = IndexOf(block, index_);
    if (index && *index < blocks_ &&
        block == MakeBlock(index_, *index, settings_.blockSize, settings_.seed)) {
      if (*index < expected_) {
        ++figures_.unexplainedDuplicates;
        ProblemLocked("pair " + std::to_string(index_) + ": old block " + std::to_string(*index) +
                      " arrived again at " + std::to_string(expected_));
      } else {
        ++figures_.outOfOrder;
        figures_.lost += *index - expected_;
        ProblemLocked("pair " + std::to_string(index_) + ": block " + std::to_string(*index) +
                      " arrived where " + std::to_string(expected_) + " was due");
        expected_ = *index + 1;
        ++figures_.delivered;
      }
      return;
    }
    // Changed on the line and accepted: a damaged copy of the block due, or of the one before.
    ++figures_.corrupted;
    const bool ofPrevious =
        expected_ > 0 && BytesApart(block, MakeBlock(index_, expected_ - 1, settings_.blockSize,
                                                     settings_.seed)) < BytesApart(block, expected);
    if (!ofPrevious) {
      ++expected_;  // it took the place of the block due: delivered, but changed
      ++figures_.delivered;
    }
    if (numbered_)
      ProblemLocked("pair " + std::to_string(index_) + ": a changed block was accepted at " +
                    std::to_string(expected_));
  }

  void ProblemLocked(const std::string& text) {
    if (figures_.problems.size() < 50) figures_.problems.push_back(text);
  }

  template <class Fn>
  int32_t Timed(Station& station, const char* call, double limit, Fn fn) {
    return station.Timed(call, limit, fn);
  }

  // ---- the two hosts' agreement on sessions ----
  void StartSession(int session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
    {
      std::lock_guard<std::mutex> f(figures_.mutex);
      ++figures_.sessions;
    }
    cv_.notify_all();
  }
  bool AwaitSession(int session) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return session_ >= session || done_; });
    return session_ >= session;
  }
  void Arrive(int& mark, int session) {
    std::lock_guard<std::mutex> lock(mutex_);
    mark = session;
    cv_.notify_all();
  }
  void AwaitOther(int& mark, int session) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return mark >= session; });
  }
  // False when the sender has ended the session already: no bid will come.
  bool SetWaitingForBid(bool waiting, int session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting && sEnded_ >= session) return false;
    waitingForBid_ = waiting;
    return true;
  }
  // The sender's session is over. A receiver that may still wait for a bid, which has no time
  // limit, is ended by the host; one that receives ends by itself within its limit.
  void EndSession(int session, bool done) {
    std::unique_lock<std::mutex> lock(mutex_);
    sEnded_ = session;
    if (waitingForBid_) {
      hostAbortPending_ = true;
      QenGetPutAbort(receiver_.Slot(), 1);
    }
    cv_.wait(lock, [&] { return rEnded_ >= session; });
    hostAbortPending_ = false;
    if (done) done_ = true;
    cv_.notify_all();
  }

 public:
  bool TakeHostAbort() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool pending = hostAbortPending_;
    hostAbortPending_ = false;
    return pending;
  }

 private:
  const int index_;
  const Settings& settings_;
  const bool numbered_;
  const uint32_t blocks_;
  Figures& figures_;
  qencom::cable::PtyCable cable_;
  Station sender_;
  Station receiver_;

  std::mutex mutex_;
  std::condition_variable cv_;
  int session_ = -1;
  int sOpened_ = -1;
  int rOpened_ = -1;
  int rEnded_ = -1;
  int sEnded_ = -1;
  bool done_ = false;
  bool waitingForBid_ = false;
  bool hostAbortPending_ = false;

  uint32_t expected_ = 0;         // the receiver's next block; under figures_.mutex
  std::vector<uint32_t> resent_;  // blocks the sender gave up on; written before the next session
};

template <class Fn>
int32_t Station::Timed(const char* call, double limit, Fn fn, bool* hostAborted) {
  running_.limit = limit;
  running_.abortedByWatchdog = false;
  const auto start = Clock::now();
  running_.startNs = NowNs();
  const int32_t result = fn();
  running_.startNs = 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Call record{call, name_, result, seconds, limit};
  record.previous = previous_;
  previous_ = result;
  if (result == QEN_ABORTED) {
    if (running_.abortedByWatchdog.load()) {
      pair_.Measured().Problem(std::string(name_) + " " + call +
                               " ran past its limit and was aborted");
    } else if (pair_.TakeHostAbort()) {
      record.hostAbort = true;
      if (hostAborted) *hostAborted = true;
    }
    QenGetPutAbort(slot_, 0);
  }
  pair_.Measured().Add(record);
  return result;
}

// Ends any call that runs far beyond its limit, so that a call that would never return shows
// as a failure instead of a soak that never ends.
// Also tells, once a minute on standard error, how far the run has come.
void Watchdog(std::vector<std::unique_ptr<Pair>>& pairs, Figures& figures, uint64_t totalBlocks,
              std::atomic<bool>& stop) {
  const auto start = Clock::now();
  auto nextReport = start + std::chrono::minutes(1);
  while (!stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (Clock::now() >= nextReport) {
      nextReport += std::chrono::minutes(1);
      std::lock_guard<std::mutex> lock(figures.mutex);
      std::fprintf(stderr, "  ... %llu of %llu blocks after %.0f s, %llu sessions\n",
                   static_cast<unsigned long long>(figures.delivered),
                   static_cast<unsigned long long>(totalBlocks),
                   std::chrono::duration<double>(Clock::now() - start).count(),
                   static_cast<unsigned long long>(figures.sessions));
    }
    const int64_t now = NowNs();
    for (auto& pair : pairs) {
      for (Station* station : {&pair->Sender(), &pair->Receiver()}) {
        Running& running = station->Now();
        const int64_t callStart = running.startNs.load();
        const double limit = running.limit.load();
        if (callStart == 0 || limit <= 0) continue;
        if ((now - callStart) / 1e9 > 2 * Allowed(limit) && !running.abortedByWatchdog.load()) {
          running.abortedByWatchdog = true;
          QenGetPutAbort(station->Slot(), 1);
          std::lock_guard<std::mutex> lock(figures.mutex);
          ++figures.watchdogAborts;
        }
      }
    }
  }
}

bool RunMode(const Settings& settings, bool numbered) {
  const uint64_t totalBytes = static_cast<uint64_t>(settings.megabytes * 1024 * 1024);
  const uint64_t totalBlocks =
      std::max<uint64_t>(1, (totalBytes + static_cast<uint64_t>(settings.blockSize) - 1) /
                                static_cast<uint64_t>(settings.blockSize));
  Figures figures;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < settings.pairs; ++i) {
    const uint64_t share =
        totalBlocks / static_cast<uint64_t>(settings.pairs) +
        (static_cast<uint64_t>(i) < totalBlocks % static_cast<uint64_t>(settings.pairs));
    pairs.push_back(
        std::make_unique<Pair>(i, settings, numbered, static_cast<uint32_t>(share), figures));
    pairs.back()->MapPorts();
  }
  std::printf(
      "qencom-soak: %s mode (%s), %d pairs, %d-byte blocks, bit-error rate %g, dropped "
      "bytes %g, seed %llu%s\n",
      numbered ? "numbered" : "plain", numbered ? "CRC" : "BCC", settings.pairs, settings.blockSize,
      settings.ber, settings.drop, static_cast<unsigned long long>(settings.seed),
      settings.receiverResumes ? ", receiver resumes after 2 and 4" : "");
  std::fflush(stdout);

  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread watchdog([&] { Watchdog(pairs, figures, totalBlocks, stop); });
  {
    std::vector<std::thread> hosts;
    for (auto& pair : pairs) hosts.emplace_back([&pair] { pair->Run(); });
    for (auto& host : hosts) host.join();
  }
  stop = true;
  watchdog.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // ---- figures ----
  std::printf("  carried: %llu bytes in %llu blocks, %.1f s\n",
              static_cast<unsigned long long>(figures.delivered * settings.blockSize),
              static_cast<unsigned long long>(figures.delivered), seconds);
  std::printf("  line: %llu bytes, %llu damaged (%llu bits flipped), %llu dropped\n",
              static_cast<unsigned long long>(figures.line.bytes),
              static_cast<unsigned long long>(figures.line.damagedBytes),
              static_cast<unsigned long long>(figures.line.flippedBits),
              static_cast<unsigned long long>(figures.line.droppedBytes));
  std::printf(
      "  blocks: %llu of %llu delivered in order; received %llu; duplicates resent after "
      "a give-up %llu; unexplained duplicates %llu; lost %llu; out of order %llu\n",
      static_cast<unsigned long long>(figures.delivered),
      static_cast<unsigned long long>(totalBlocks),
      static_cast<unsigned long long>(figures.received),
      static_cast<unsigned long long>(figures.resentDuplicates),
      static_cast<unsigned long long>(figures.unexplainedDuplicates),
      static_cast<unsigned long long>(figures.lost),
      static_cast<unsigned long long>(figures.outOfOrder));
  // Blocks that QenRecv accepted although the line had changed them: the block check missed it.
  std::printf("  undetected corrupted blocks: %llu (%.4f%% of blocks received)\n",
              static_cast<unsigned long long>(figures.corrupted),
              figures.received ? 100.0 * static_cast<double>(figures.corrupted) /
                                     static_cast<double>(figures.received)
                               : 0.0);
  std::printf("  sessions: %llu (numbered openings that failed: %llu)\n",
              static_cast<unsigned long long>(figures.sessions),
              static_cast<unsigned long long>(figures.handshakesFailed));

  // Give-ups and other results by call and code, with the longest of each.
  struct Tally {
    uint64_t count = 0;
    double longest = 0;
  };
  std::map<std::pair<std::string, int32_t>, Tally> tallies;
  uint64_t hostAborts = 0, overLimit = 0;
  const Call* longest = nullptr;
  for (const Call& call : figures.calls) {
    if (!longest || call.seconds > longest->seconds) longest = &call;
    if (call.hostAbort) {
      ++hostAborts;
      continue;
    }
    if (call.limit > 0 && call.seconds > Allowed(call.limit)) {
      ++overLimit;
      figures.Problem(std::string(call.station) + " " + call.name + " took " +
                      std::to_string(call.seconds) + " s (limit " + std::to_string(call.limit) +
                      " s), result " + std::to_string(call.result));
    }
    // A close after a give-up returns the result it found; that is no give-up of its own.
    const bool closeReports =
        std::strcmp(call.name, "QenClose") == 0 && call.result == call.previous;
    const bool expected =
        call.result == QEN_OK || closeReports ||
        (std::strcmp(call.name, "QenRecv") == 0 && call.result == QEN_END_OF_TRANSMISSION) ||
        (std::strcmp(call.name, "RecvBlock") == 0 &&
         (call.result == QEN_RX_ENQUIRY || call.result == QEN_RX_ACK0));
    if (expected) continue;
    Tally& tally = tallies[{call.name, call.result}];
    ++tally.count;
    tally.longest = std::max(tally.longest, call.seconds);
  }
  std::printf("  give-ups:");
  if (tallies.empty()) std::printf(" none");
  for (const auto& [key, tally] : tallies)
    std::printf("\n    %-9s %3d  x%-6llu longest %.1f s", key.first.c_str(), key.second,
                static_cast<unsigned long long>(tally.count), tally.longest);
  std::printf("\n  receivers' waits for a bid ended by their host: %llu\n",
              static_cast<unsigned long long>(hostAborts));
  if (longest)
    std::printf("  longest call: %s %s, %.1f s, result %d\n", longest->station, longest->name,
                longest->seconds, longest->result);
  std::printf("  calls past their limit: %llu; ended by the watchdog: %llu\n",
              static_cast<unsigned long long>(overLimit),
              static_cast<unsigned long long>(figures.watchdogAborts));

  bool passed = figures.delivered == totalBlocks && figures.lost == 0 &&
                figures.unexplainedDuplicates == 0 && figures.outOfOrder == 0 && overLimit == 0 &&
                figures.watchdogAborts == 0;
  if (numbered) passed = passed && figures.corrupted == 0;
  for (const std::string& problem : figures.problems)
    std::printf("  problem: %s\n", problem.c_str());
  std::printf("  verdict: %s\n", passed ? "PASS" : "FAIL");
  std::fflush(stdout);
  return passed;
}

// The ports a run takes, first-port .. first-port + 2 * pairs - 1, all within the library's
// slots.
bool PortsFit(const Settings& settings) {
  return settings.firstPort + 2 * settings.pairs - 1 <= kMaxSlot;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  CLI::App app{"qencom-soak: pairs of links carry numbered blocks over noisy pty cables",
               "qencom-soak"};
  std::string mode = "both";
  app.add_option("--mode", mode, "acknowledgement mode")
      ->check(CLI::IsMember({"numbered", "plain", "both"}))
      ->capture_default_str();
  app.add_option("--megabytes", settings.megabytes, "payload per mode")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--block", settings.blockSize, "block size")
      ->check(CLI::Range(kMinBlock, kMaxBlock))
      ->capture_default_str();
  app.add_option("--pairs", settings.pairs, "pairs of links")
      ->check(CLI::Range(1, kMaxSlot / 2))
      ->capture_default_str();
  app.add_option("--ber", settings.ber, "bit-error rate of each direction")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--drop", settings.drop, "share of bytes lost in each direction")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--seed", settings.seed, "seed of the noise")->capture_default_str();
  app.add_option("--rate", settings.bitRate, "bit rate of the cables, 0: bytes pass at once")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--first-port", settings.firstPort, "first port slot")
      ->check(CLI::Range(1, kMaxSlot))
      ->capture_default_str();
  app.add_flag("--receiver-resumes", settings.receiverResumes,
               "after a give-up the receiver calls QenRecv again instead of closing");
  try {
    app.parse(argc, argv);
    if (!PortsFit(settings))
      throw CLI::ValidationError("--pairs", "ports first-port .. first-port + 2 * pairs - 1 "
                                            "must lie within 1.." +
                                                std::to_string(kMaxSlot));
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kExitOk : kExitUsage;
  }
  if (mode == "numbered")
    settings.modes = {true};
  else if (mode == "plain")
    settings.modes = {false};
  bool passed = true;
  for (bool numbered : settings.modes) passed = RunMode(settings, numbered) && passed;
  return passed ? kExitOk : kExitFailed;
}
