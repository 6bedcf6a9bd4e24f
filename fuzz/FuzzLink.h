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

 private:
  FuzzLink();
};

// Aborts the fuzzing run with a message: a broken promise of the code under test.
[[noreturn]] void Fail(const char* target, const char* what);

}  // namespace qencom::fuzzing
