// A null-modem cable made of two pseudo-terminals whose masters a relay joins. Each slave is a
// device that any program opens as a serial port. The relay can pace each direction at a bit
// rate, delay it, and damage it from a seeded generator (flipped bits, dropped bytes), so that a
// noisy line is the same line every time it is run with the same seed and the same traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qencom::cable {

using Bytes = std::vector<uint8_t>;

// Damage applied to each byte that crosses the cable, independently per direction.
struct Noise {
  double bitErrorRate = 0;  // each of the 8 data bits is flipped with this probability
  double dropRate = 0;      // the byte is lost with this probability (it still takes line time)
};

struct Options {
  int32_t bitRate = 0;     // 0: bytes pass at once; else each character takes 10 bit times
  uint32_t latencyMs = 0;  // extra delay of each direction
  Noise noise;
  uint64_t seed = 1;  // the same seed damages the same bytes of the same traffic
  bool tap = false;   // record what each side wrote, before any damage
};

// What the relay did to one direction so far.
struct Stats {
  uint64_t bytes = 0;         // bytes the side wrote
  uint64_t damagedBytes = 0;  // delivered with at least one flipped bit
  uint64_t flippedBits = 0;
  uint64_t droppedBytes = 0;  // lost to noise, or written while the cable was cut
};

class PtyCable {
 public:
  // Throws std::runtime_error when the machine offers no pseudo-terminals.
  explicit PtyCable(const Options& options = {});
  ~PtyCable();
  PtyCable(const PtyCable&) = delete;
  PtyCable& operator=(const PtyCable&) = delete;

  // The device paths of the two ends.
  const std::string& PathA() const { return ends_[0].path; }
  const std::string& PathB() const { return ends_[1].path; }

  // What each side wrote so far (empty unless the tap is on).
  Bytes TapA() { return Locked(directions_[0].tap); }
  Bytes TapB() { return Locked(directions_[1].tap); }

  // While cut, nothing passes in either direction: what is written is lost.
  void Cut(bool cut = true);
  void SetNoise(const Noise& noise);

  // A -> B and B -> A.
  Stats FromA() { return Locked(directions_[0].stats); }
  Stats FromB() { return Locked(directions_[1].stats); }

 private:
  using Clock = std::chrono::steady_clock;

  // One direction of the line: what was read from one master, waiting to be written to the
  // other when its time has come.
  struct Direction {
    uint64_t rng;
    uint64_t bitsToNextFlip = 0;
    uint64_t bytesToNextDrop = 0;
    Clock::time_point lineFree{};
    std::vector<std::pair<Clock::time_point, uint8_t>> pending;  // in order of their times
    size_t sent = 0;                                             // pending entries already written
    Bytes tap;
    Stats stats;
  };
  struct End {
    int master = -1;
    int slave = -1;  // held open, so that the line stays up while no program has it open
    std::string path;
  };

  // A copy of what the relay thread updates.
  template <class Value>
  Value Locked(const Value& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }
  void Relay();
  void Take(int side, const uint8_t* bytes, size_t count, Clock::time_point now);
  void Deliver(int side, Clock::time_point now);
  uint8_t Damage(Direction& direction, uint8_t byte, bool& dropped);
  uint64_t NextGap(Direction& direction, double probability);
  void Wake();

  const Options options_;
  const Clock::duration charTime_;
  const Clock::duration latency_;
  End ends_[2];
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::mutex mutex_;  // guards what other threads read or set: taps, stats, noise, cut
  Noise noise_;
  bool cut_ = false;
  bool stop_ = false;
  Direction directions_[2];  // [0]: A -> B, [1]: B -> A
  std::thread relay_;
};

}  // namespace qencom::cable
