// The overlapped read and write that the port engine imitates, one of each pending at a time:
// what the operation has of its buffer, its total time limit from the port's time limits, and
// the purge generation it started in (a purge with the abort flag moves that on and so ends
// it); and the line events it imitates. The engine keeps these records under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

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

// The line events of a port: the mask the component set, the events and errors since they were
// last taken, and the owner's watch, which takes arrivals over from the wait for line events.
struct LineEvents {
  uint32_t mask = 0;
  uint32_t maskGeneration = 0;  // a new mask ends the wait that began under the old one
  uint32_t pending = 0;
  uint32_t errors = 0;
  WindowHandle ownerWindow;
  bool ownerWatches = false;

  void SetMask(uint32_t newMask) {
    mask = newMask;
    pending = 0;
    ++maskGeneration;
  }
  // Events of the mask that happened.
  void Note(uint32_t events) { pending |= events & mask; }
  // A character arrived, unless the owner's thread sees arrivals itself.
  void NoteArrival() {
    if (!ownerWatches) Note(kEvRxChar);
  }
  // What ends a wait for line events: the events of the mask, while the owner does not watch.
  bool TakeForWait(uint32_t& events) {
    if (ownerWatches || (pending & mask) == 0) return false;
    events = pending & mask;
    pending = 0;
    return true;
  }
  // The events since the last look, an arrival among them while input waits.
  uint32_t Take(bool inputWaiting) {
    uint32_t events = pending & mask;
    pending = 0;
    if (inputWaiting) events |= kEvRxChar & mask;
    return events;
  }
  uint32_t TakeErrors() { return std::exchange(errors, 0); }
};

}  // namespace qencom::platform
