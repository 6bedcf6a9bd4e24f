// The overlapped read and write that the Linux ports emulate, one of each pending at a time:
// what the operation has of its buffer, its total time limit from the port's time limits, and
// the purge generation it started in (a purge with the abort flag moves that on and so ends
// it). The terminal and the network port keep their records under their own lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/SerialPort.h"

namespace qencom::platform {

using SteadyClock = std::chrono::steady_clock;

// A read's or write's total time limit: the constant plus the multiplier for each byte.
inline uint64_t TotalLimitMs(uint32_t constant, uint32_t multiplier, uint32_t count) {
  return uint64_t{constant} + uint64_t{multiplier} * uint64_t{count};
}

struct PendingRead {
  uint8_t* buffer = nullptr;
  uint32_t count = 0;
  uint32_t got = 0;
  SteadyClock::time_point deadline;
  uint32_t abortGeneration = 0;
  bool pending = false;

  void Begin(void* into, uint32_t bytes, uint64_t totalMs, uint32_t generation) {
    buffer = static_cast<uint8_t*>(into);
    count = bytes;
    deadline = SteadyClock::now() + std::chrono::milliseconds(totalMs);
    abortGeneration = generation;
    pending = true;
  }
};

struct PendingWrite {
  const uint8_t* data = nullptr;
  uint32_t count = 0;
  uint32_t accepted = 0;
  bool limited = false;
  SteadyClock::time_point deadline;
  uint32_t abortGeneration = 0;
  bool pending = false;

  // A fresh write of bytes under the port's limits.
  static PendingWrite Of(const void* from, uint32_t bytes, const Timeouts& limits,
                         uint32_t generation) {
    PendingWrite write;
    const uint64_t totalMs =
        TotalLimitMs(limits.writeTotalConstant, limits.writeTotalMultiplier, bytes);
    write.data = static_cast<const uint8_t*>(from);
    write.count = bytes;
    write.limited = totalMs != 0;
    write.deadline = SteadyClock::now() + std::chrono::milliseconds(totalMs);
    write.abortGeneration = generation;
    write.pending = true;
    return write;
  }
};

}  // namespace qencom::platform
