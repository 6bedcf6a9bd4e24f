#include "cable/Cable.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qencom::cable {

namespace {

constexpr int kBitsPerCharacter = 10;  // start bit, 8 data bits, stop bit
constexpr int kDataBits = 8;
constexpr size_t kReadChunk = 4096;
// Bytes that wait for a reader that does not read: beyond this a real line would have lost them.
constexpr size_t kMaxPending = 1 << 20;
constexpr auto kDeliveryBatch = std::chrono::milliseconds(1);
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// The relay's own timers fire on the nanosecond asked for, as a line's characters arrive on
// theirs: the default slack of 50 µs would make the cable, not the programs at its ends, the
// slowest part of a turn-around. Only the relay's thread is set.
constexpr unsigned long kRelayTimerSlackNs = 1;

// splitmix64: small, fast, and the same sequence on every system for a seed.
uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

PtyCable::PtyCable(const Options& options)
    : options_(options),
      charTime_(options.bitRate > 0
                    ? std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                          1'000'000'000LL * kBitsPerCharacter / options.bitRate))
                    : Clock::duration::zero()),
      latency_(std::chrono::milliseconds(options.latencyMs)),
      noise_(options.noise) {
  for (auto& end : ends_) {
    char name[256] = {};
    struct termios raw {};
    cfmakeraw(&raw);
    if (::openpty(&end.master, &end.slave, name, &raw, nullptr) != 0) {
      for (auto& opened : ends_)
        for (int fd : {opened.master, opened.slave})
          if (fd >= 0) ::close(fd);
      throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") +
                               std::strerror(errno));
    }
    end.path = name;
    SetNonBlocking(end.master);
  }
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  for (int side = 0; side < 2; ++side) {
    directions_[side].rng = options.seed * 2 + static_cast<uint64_t>(side);
    directions_[side].bitsToNextFlip = NextGap(directions_[side], noise_.bitErrorRate);
    directions_[side].bytesToNextDrop = NextGap(directions_[side], noise_.dropRate);
  }
  relay_ = std::thread([this] { Relay(); });
}

PtyCable::~PtyCable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  relay_.join();
  for (auto& end : ends_)
    for (int fd : {end.master, end.slave}) ::close(fd);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void PtyCable::Cut(bool cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = cut;
}

void PtyCable::SetNoise(const Noise& noise) {
  std::lock_guard<std::mutex> lock(mutex_);
  noise_ = noise;
  for (auto& direction : directions_) {
    direction.bitsToNextFlip = NextGap(direction, noise.bitErrorRate);
    direction.bytesToNextDrop = NextGap(direction, noise.dropRate);
  }
}

void PtyCable::Wake() {
  const uint8_t token = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &token, 1);
}

// The number of trials before the next hit, for independent trials that each hit with the given
// probability: drawing the gap once is much cheaper than a draw per bit at low error rates.
uint64_t PtyCable::NextGap(Direction& direction, double probability) {
  if (probability <= 0) return kNever;
  if (probability >= 1) return 0;
  const double uniform =
      (static_cast<double>(NextRandom(direction.rng) >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
  const double gap = std::floor(std::log(uniform) / std::log1p(-probability));
  return gap >= static_cast<double>(kNever) ? kNever : static_cast<uint64_t>(gap);
}

uint8_t PtyCable::Damage(Direction& direction, uint8_t byte, bool& dropped) {
  dropped = direction.bytesToNextDrop == 0;
  if (dropped) {
    direction.bytesToNextDrop = NextGap(direction, noise_.dropRate);
  } else if (direction.bytesToNextDrop != kNever) {
    --direction.bytesToNextDrop;
  }
  uint8_t out = byte;
  for (uint64_t bit = 0;;) {
    const uint64_t left = kDataBits - bit;
    if (direction.bitsToNextFlip >= left) {
      if (direction.bitsToNextFlip != kNever) direction.bitsToNextFlip -= left;
      break;
    }
    bit += direction.bitsToNextFlip;
    out ^= static_cast<uint8_t>(1u << bit);
    ++bit;
    direction.bitsToNextFlip = NextGap(direction, noise_.bitErrorRate);
  }
  return out;
}

// Stamps each byte read from one side with the time it reaches the other: after the bytes before
// it have left, one character time on the line, and the latency.
void PtyCable::Take(int side, const uint8_t* bytes, size_t count, Clock::time_point now) {
  Direction& direction = directions_[side];
  if (options_.tap) direction.tap.insert(direction.tap.end(), bytes, bytes + count);
  direction.stats.bytes += count;
  for (size_t i = 0; i < count; ++i) {
    direction.lineFree = std::max(direction.lineFree, now) + charTime_;
    bool dropped = false;
    const uint8_t out = Damage(direction, bytes[i], dropped);
    if (dropped || cut_ || direction.pending.size() - direction.sent >= kMaxPending) {
      ++direction.stats.droppedBytes;
      continue;
    }
    if (out != bytes[i]) {
      ++direction.stats.damagedBytes;
      direction.stats.flippedBits += static_cast<uint64_t>(__builtin_popcount(out ^ bytes[i]));
    }
    direction.pending.emplace_back(direction.lineFree + latency_, out);
  }
}

// Writes the bytes whose time has come to the other side, as far as it takes them.
void PtyCable::Deliver(int side, Clock::time_point now) {
  Direction& direction = directions_[side];
  uint8_t buffer[kReadChunk];
  while (direction.sent < direction.pending.size()) {
    size_t count = 0;
    while (count < sizeof buffer && direction.sent + count < direction.pending.size() &&
           direction.pending[direction.sent + count].first <= now)
      buffer[count] = direction.pending[direction.sent + count].second, ++count;
    if (count == 0) break;
    const ssize_t written = ::write(ends_[1 - side].master, buffer, count);
    if (written <= 0) break;  // the other side's input is full: try again later
    direction.sent += static_cast<size_t>(written);
    if (static_cast<size_t>(written) < count) break;
  }
  if (direction.sent == direction.pending.size()) {
    direction.pending.clear();
    direction.sent = 0;
  } else if (direction.sent > kReadChunk * 16) {
    direction.pending.erase(direction.pending.begin(),
                            direction.pending.begin() + static_cast<ptrdiff_t>(direction.sent));
    direction.sent = 0;
  }
}

void PtyCable::Relay() {
  ::prctl(PR_SET_TIMERSLACK, kRelayTimerSlackNs);
  uint8_t buffer[kReadChunk];
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> nextDue;
    struct pollfd fds[3] = {
        {ends_[0].master, POLLIN, 0}, {ends_[1].master, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    for (int side = 0; side < 2; ++side) {
      Deliver(side, now);
      const Direction& direction = directions_[side];
      if (direction.sent == direction.pending.size()) continue;
      const Clock::time_point first = direction.pending[direction.sent].first;
      if (first <= now) {
        fds[1 - side].events |= POLLOUT;  // due but refused: wait until the reader takes some
        continue;
      }
      // Within a burst the bytes go over in batches of a millisecond of line time rather than
      // one write each; the last byte waiting still arrives on its time, which is what a
      // turn-around of the line waits for.
      const Clock::time_point due =
          std::min(first + kDeliveryBatch, direction.pending.back().first);
      if (!nextDue || due < *nextDue) nextDue = due;
    }
    struct timespec timeout {};
    struct timespec* wait = nullptr;
    if (nextDue) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*nextDue - now).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      wait = &timeout;
    }
    lock.unlock();
    ::ppoll(fds, 3, wait, nullptr);
    lock.lock();
    if (fds[2].revents & POLLIN)
      while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
      }
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      const ssize_t n = ::read(ends_[side].master, buffer, sizeof buffer);
      if (n > 0) Take(side, buffer, static_cast<size_t>(n), Clock::now());
    }
  }
}

}  // namespace qencom::cable
