// What a transfer procedure does after one answer of the remote station: listen for the next
// answer, or end the call with a result code.
#pragma once

#include <cstdint>

namespace qencom {

class Verdict {
 public:
  static constexpr Verdict ListenAgain() { return Verdict(false, 0); }
  static constexpr Verdict Done(int32_t code) { return Verdict(true, code); }

  constexpr bool IsDone() const { return done_; }
  // The call's result; meaningful only when IsDone().
  constexpr int32_t Code() const { return code_; }

 private:
  constexpr Verdict(bool done, int32_t code) : done_(done), code_(code) {}

  bool done_;
  int32_t code_;
};

}  // namespace qencom
