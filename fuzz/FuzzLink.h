// One link on a virtual serial line, opened through the exports once per fuzzing process and
// reused by every input. An input is written to the line as the remote station; the line's
// device reports itself gone as soon as the link has read everything, so that a reader ends at
// once with its missing-port result instead of waiting out a silence, and the link's own
// pauses do not sleep on the fuzzing thread. Each input thus costs only the parsing it drives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/QENCOM.h"

namespace qencom::fuzzing {

class FuzzLink {
 public:
  // The process's link, opened on first use; aborts, saying why, when it cannot be opened.
  static FuzzLink& Instance();

  int32_t PortNo() const;
  TMdQencom& Link();

  // Discards whatever the last input left queued in both directions, then puts the bytes on
  // the line: they wait in the link's input queue when this returns.
  void Feed(const uint8_t* data, size_t size);

  // For a target that opens and closes the link itself. One piece of the remote station's
  // bytes: it arrives once the link has taken everything before it, as from a station that
  // answers each sequence after the link has handled the last, and outlives purges and opens.
  void StationSends(const uint8_t* data, size_t size);
  // Drops what the link has sent to the remote station, the pieces that have not arrived and
  // the line's record of what happened on it.
  void QuietLine();
  // From now on each look at the clock on the fuzzing thread finds a second gone, so that the
  // link's timed pauses and waits (a close's second, a retry's half second) end at the first
  // look instead of costing their time. Input does not wait for it: the line's device reports
  // itself gone as soon as the link has read everything.
  void SpeedUpTheClock();

 private:
  FuzzLink();
};

// Aborts the fuzzing run with a message: a broken promise of the code under test.
[[noreturn]] void Fail(const char* target, const char* what);

}  // namespace qencom::fuzzing
