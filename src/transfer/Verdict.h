// What a transfer procedure does after one answer of the remote station: listen for the next
// answer, or end the call with a result code.
#pragma once

#include "link/ResultCodes.h"

namespace qencom {

class Verdict {
 public:
  static constexpr Verdict ListenAgain() { return Verdict(false, kOk); }
  static constexpr Verdict Done(ResultCode code) { return Verdict(true, code); }

  constexpr bool IsDone() const { return done_; }
  // The call's result; meaningful only when IsDone().
  constexpr ResultCode Code() const { return code_; }

 private:
  constexpr Verdict(bool done, ResultCode code) : done_(done), code_(code) {}

  bool done_;
  ResultCode code_;
};

}  // namespace qencom
