// The terminal's DTR/DSR handshake, emulated: output waits while DSR is off, and DTR follows how
// full the input queue is.
#include <sys/ioctl.h>

#include <mutex>

#include "platform/linux/Terminal.h"

namespace qencom::platform::terminal {

bool TerminalStream::DtrHandshakeLocked() const {
  return hasModemLines_ && DtrControlOf(settings_.flags) == kLineControlHandshake;
}

// DTR/DSR input handshake, which the Linux line disciplines lack: DTR drops when the input
// queue leaves less than xoffLim free and rises again once it holds no more than xonLim.
void TerminalStream::FollowInputHandshake() {
  bool handshake, held;
  uint32_t size, xonLim, xoffLim;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handshake = DtrHandshakeLocked();
    held = dtrHeld_;
    size = inQueueSize_;
    xonLim = settings_.xonLim;
    xoffLim = settings_.xoffLim;
  }
  if (!handshake) return;
  bool ok;
  uint32_t waiting = static_cast<uint32_t>(Waiting(ok));
  if (!ok) return;
  bool hold = held ? waiting > xonLim : waiting + xoffLim >= size;
  if (hold == held) return;
  SetLine(TIOCM_DTR, !hold);
  std::lock_guard<std::mutex> lock(mutex_);
  dtrHeld_ = hold;
}

bool TerminalStream::DsrHoldsOutput() {
  bool dsrFlow;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dsrFlow = hasModemLines_ && (settings_.flags & kFlagOutxDsrFlow) != 0;
  }
  if (!dsrFlow) return false;
  int lines = 0;
  return ::ioctl(fd_, TIOCMGET, &lines) == 0 && !(lines & TIOCM_DSR);
}

}  // namespace qencom::platform::terminal
