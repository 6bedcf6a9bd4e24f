// Ends the library's running waits when SIGINT or SIGTERM arrives. The abort export takes the
// slot table's lock, so it must not run in a signal handler: the signals are blocked in every
// thread and taken by a thread of this host's own, which then sets the abort flag of every
// armed slot, again every few milliseconds until the slot is disarmed, since an open clears the
// flag. A second signal ends the process at once. (The time limit on the remote station is the
// file layer's.)
#pragma once

#include <cstdint>

namespace qencom::host {

// Blocks SIGINT and SIGTERM and starts the thread that takes them. Call before any other
// thread starts, so that every thread inherits the blocked signals.
void InstallInterruption();
// Stops that thread; call before the process ends.
void RemoveInterruption();

// How often the terminal has changed its size (SIGWINCH, taken by the same thread), so that a
// progress line is fitted again.
unsigned TerminalResizes();

// The signal that asked the process to stop, or 0.
int InterruptSignal();
inline bool Interrupted() {
  return InterruptSignal() != 0;
}

// Arms a slot for as long as the guard lives (or until Disarm): its waits end with the abort
// when the process is interrupted.
class AbortGuard {
 public:
  explicit AbortGuard(int32_t slot);
  ~AbortGuard();
  AbortGuard(const AbortGuard&) = delete;
  AbortGuard& operator=(const AbortGuard&) = delete;

  // Stops setting the abort flag, so that the close that follows can send its end sequence.
  void Disarm();

 private:
  int id_;
};

// Blocks until the process is interrupted.
void WaitForInterruption();

}  // namespace qencom::host
