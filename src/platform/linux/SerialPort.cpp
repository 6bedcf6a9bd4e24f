// The terminal's I/O: open and close, reads and writes, the wait for line events, purges and the
// modem lines. Reads and writes never block the calling thread inside the kernel: the descriptor
// is non-blocking and every wait is a poll that an eventfd can end, so that a purge or a close
// wakes whoever waits.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Files.h"
#include "platform/linux/DeviceUrl.h"
#include "platform/linux/DeviceWatch.h"
#include "platform/linux/NetworkPort.h"
#include "platform/linux/Terminal.h"

namespace qencom::platform {
namespace terminal {
namespace {

constexpr uint32_t kInvalidNativeHandle = 0xFFFFFFFF;
// Sleeps while waiting for the driver to send what it holds: as long as the bytes take on the
// line, so that the write ends (and a line turn follows) close behind the last byte, never
// shorter than the first bound, and longer each time nothing left (output held by flow
// control), up to the second.
constexpr int64_t kDrainPollMinUs = 50;
constexpr int64_t kDrainPollMaxUs = 20000;
// Poll step while output waits for DSR (the kernel offers no wait that an eventfd can end).
constexpr int64_t kDsrPollUs = 2000;
constexpr int kBitsPerCharacter = 10;
// Device majors of pseudo-terminal slaves: the legacy ones and the eight of Unix98.
constexpr unsigned kLegacyPtySlaveMajor = 3;
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

uint32_t ModemBitsOf(int lines) {
  uint32_t status = 0;
  if (lines & TIOCM_CTS) status |= kCtsOn;
  if (lines & TIOCM_DSR) status |= kDsrOn;
  if (lines & TIOCM_RI) status |= kRingOn;
  if (lines & TIOCM_CD) status |= kRlsdOn;
  return status;
}

void Drain(int eventFd) {
  uint64_t count;
  ssize_t ignored = ::read(eventFd, &count, sizeof count);
  (void)ignored;
}

int64_t MicrosecondsUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  return std::max<int64_t>(left.count() + 1, 0);
}

// poll with a timeout in microseconds; negative waits without limit.
int PollFor(pollfd* fds, nfds_t count, int64_t timeoutUs) {
  if (timeoutUs < 0) return ::ppoll(fds, count, nullptr, nullptr);
  timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                   static_cast<long>(timeoutUs % 1000000) * 1000};
  return ::ppoll(fds, count, &timeout, nullptr);
}

}  // namespace

void Signal(int eventFd) {
  uint64_t one = 1;
  ssize_t ignored = ::write(eventFd, &one, sizeof one);
  (void)ignored;
}

SerialPortRef PosixSerialPort::Open(const std::string& path, OpenFailure* failure) {
  auto fail = [failure](int error) -> SerialPortRef {
    if (failure) *failure = {error, std::strerror(error)};
    return nullptr;
  };
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  termios2 tio{};
  // Only a terminal is a serial port; TIOCEXCL keeps other openers out, except the superuser,
  // whom the lock keeps out (among cooperating openers, this library included).
  if (::ioctl(fd, TCGETS2, &tio) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  // The lock held elsewhere means another opener has the port: say busy, as TIOCEXCL would.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return fail(error);
  }
  int eventWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int writeWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventWake < 0 || writeWake < 0) {
    const int error = errno;
    for (int handle : {eventWake, writeWake})
      if (handle >= 0) ::close(handle);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return fail(error);
  }
  auto port = std::make_shared<PosixSerialPort>(fd, eventWake, writeWake);
  port->ProbeDevice();
  port->RequestLowLatency();
  return port;
}

// A USB adapter holds what it receives until its latency timer runs out (16 ms by default on
// many) unless the driver's low-latency flag is set; every answer of the block procedure would
// wait that long. Ptys and drivers without the flag refuse the request, which changes nothing.
void PosixSerialPort::RequestLowLatency() {
  if (pseudoTerminal_) return;
  serial_struct serial{};
  if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY)) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  lowLatencySet_ = ::ioctl(fd_, TIOCSSERIAL, &serial) == 0;
}

// The device is left as it was found.
void PosixSerialPort::RestoreLatency() {
  if (!lowLatencySet_) return;
  serial_struct serial{};
  if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0) return;
  serial.flags &= ~ASYNC_LOW_LATENCY;
  ::ioctl(fd_, TIOCSSERIAL, &serial);
}

void PosixSerialPort::ProbeDevice() {
  int lines = 0;
  hasModemLines_ = ::ioctl(fd_, TIOCMGET, &lines) == 0;
  hasCounters_ = ::ioctl(fd_, TIOCGICOUNT, &counters_) == 0;
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && S_ISCHR(info.st_mode)) {
    const unsigned device = major(info.st_rdev);
    pseudoTerminal_ = device == kLegacyPtySlaveMajor ||
                      (device >= kFirstPtySlaveMajor && device <= kLastPtySlaveMajor);
  }
}

uint32_t PosixSerialPort::NativeHandle() const {
  std::lock_guard<std::mutex> lock(uses_.mutex);
  return uses_.closed ? kInvalidNativeHandle : static_cast<uint32_t>(fd_);
}

bool PosixSerialPort::SetEventMask(uint32_t mask) {
  PortUse use(uses_);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    events_.SetMask(mask);
  }
  Signal(eventWake_);
  return true;
}

void PosixSerialPort::RefreshCountersLocked() {
  if (!hasCounters_) return;
  serial_icounter_struct now{};
  if (::ioctl(fd_, TIOCGICOUNT, &now) != 0) return;
  uint32_t errors = 0;
  if (now.frame != counters_.frame) errors |= kErrFrame;
  if (now.parity != counters_.parity) errors |= kErrRxParity;
  if (now.overrun != counters_.overrun) errors |= kErrOverrun;
  if (now.buf_overrun != counters_.buf_overrun) errors |= kErrRxOver;
  if (now.brk != counters_.brk) errors |= kErrBreak;
  counters_ = now;
  events_.errors |= errors;
  uint32_t events = 0;
  if (errors & (kErrFrame | kErrRxParity | kErrOverrun | kErrRxOver)) events |= kEvErr;
  if (errors & kErrBreak) events |= kEvBreak;
  events_.Note(events);
}

int PosixSerialPort::InputWaiting(bool& ok) {
  int waiting = 0;
  ok = ::ioctl(fd_, FIONREAD, &waiting) == 0;
  if (!ok && Gone(errno)) {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    gone_ = true;
  }
  return ok ? std::max(waiting, 0) : 0;
}

int PosixSerialPort::OutputWaiting() {
  // A pty passes what is written straight to the other end's input: its output queue is always
  // empty, and asking would cost every write and purge a call for nothing.
  if (pseudoTerminal_) return 0;
  int waiting = 0;
  if (::ioctl(fd_, TIOCOUTQ, &waiting) != 0) return 0;
  return std::max(waiting, 0);
}

bool PosixSerialPort::WaitEvent(uint32_t& events) {
  events = 0;
  PortUse use(uses_);
  if (!use) return true;
  const uint32_t generation = uses_.Read(events_.maskGeneration);
  for (;;) {
    // Without the set, arrivals would go unreported: the port cannot wait.
    if (!PlaceTerminalInEventSet()) return false;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      if (uses_.closed || generation != events_.maskGeneration) return true;
      RefreshCountersLocked();
      if (events_.TakeForWait(events)) return true;
      if (gone_) return false;
    }
    if (!terminalInEventSet_) {
      // Only a wake can end this wait: a change of the mask, the close, the owner's watch.
      pollfd wake{eventWake_, POLLIN, 0};
      if (::poll(&wake, 1, -1) < 0 && errno != EINTR) return false;
      Drain(eventWake_);
      continue;
    }
    epoll_event ready[2];
    int count = ::epoll_wait(epoll_, ready, 2, -1);
    if (count < 0 && errno != EINTR) return false;
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.fd == eventWake_) {
        Drain(eventWake_);
        continue;
      }
      if (ready[i].events & (EPOLLHUP | EPOLLERR)) {
        std::lock_guard<std::mutex> lock(uses_.mutex);
        gone_ = true;
      }
      if (ready[i].events & EPOLLIN) {
        bool ok;
        int waiting = InputWaiting(ok);
        FollowInputHandshake();
        std::lock_guard<std::mutex> lock(uses_.mutex);
        if (waiting > 0) events_.NoteArrival();
      }
    }
  }
}

bool PosixSerialPort::HandWatchToOwner(const WindowHandle& window, uint32_t message) {
  PortUse use(uses_);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (events_.ownerWatches) return true;
  }
  if (!WatchDevice(window, fd_, message)) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    events_.ownerWindow = window;
    events_.ownerWatches = true;
  }
  Signal(eventWake_);  // the wait for line events lets the terminal go
  return true;
}

uint32_t PosixSerialPort::TakeLineEvents(uint32_t& errors) {
  errors = 0;
  PortUse use(uses_);
  if (!use) return 0;
  bool ok;
  const int waiting = InputWaiting(ok);  // a terminal that hung up refuses this
  FollowInputHandshake();
  std::lock_guard<std::mutex> lock(uses_.mutex);
  RefreshCountersLocked();
  errors = events_.TakeErrors();
  return events_.Take(waiting > 0);
}

void PosixSerialPort::DeferArrivals(uint32_t milliseconds) {
  PortUse use(uses_);
  if (!use) return;
  WindowHandle window;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (!events_.ownerWatches) return;
    window = events_.ownerWindow;
  }
  DeferDevice(window, fd_, milliseconds);
}

// Called by the wait for line events alone, so that the terminal's place in its set changes on
// one thread. False when the set that the wait needs cannot be made.
bool PosixSerialPort::PlaceTerminalInEventSet() {
  bool wanted;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    wanted = !events_.ownerWatches || DtrHandshakeLocked();
  }
  if (wanted == terminalInEventSet_) return true;
  if (!wanted) {
    ::close(epoll_);
    epoll_ = -1;
    terminalInEventSet_ = false;
    return true;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return false;
  // Edge-triggered: each batch of arriving characters wakes the wait once, however long it
  // stays unread.
  epoll_event tty{};
  tty.events = EPOLLIN | EPOLLET;
  tty.data.fd = fd_;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = eventWake_;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd_, &tty) != 0 ||
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, eventWake_, &wake) != 0) {
    ::close(epoll);
    return false;
  }
  epoll_ = epoll;
  terminalInEventSet_ = true;
  return true;
}

bool PosixSerialPort::Purge(uint32_t flags) {
  PortUse use(uses_);
  if (!use) return false;
  bool ok = true;
  bool writeWaiting = false;
  if (flags & (kPurgeTxAbort | kPurgeRxAbort)) {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (flags & kPurgeTxAbort) ++txAbortGeneration_;
    if (flags & kPurgeRxAbort) ++rxAbortGeneration_;
    writeWaiting = write_.pending;
  }
  // Only a pending write waits on the wake; one that starts later sees the new generation.
  if ((flags & kPurgeTxAbort) && writeWaiting) Signal(writeWake_);
  // Only what the device still holds is cleared. A pty holds nothing (its output queue is
  // always empty), but flushing it would take back from the other end what it has not read yet.
  if ((flags & kPurgeTxClear) && OutputWaiting() > 0)
    ok = ::ioctl(fd_, TCFLSH, TCOFLUSH) == 0 && ok;
  if (flags & kPurgeRxClear) ok = ::ioctl(fd_, TCFLSH, TCIFLUSH) == 0 && ok;
  if (flags & kPurgeRxClear) FollowInputHandshake();
  return ok;
}

bool PosixSerialPort::EscapeFunction(uint32_t function) {
  PortUse use(uses_);
  if (!use) return false;
  switch (function) {
    case kSetRts:
    case kClrRts:
    case kSetDtr:
    case kClrDtr: {
      if (!hasModemLines_) return false;
      int line = (function == kSetRts || function == kClrRts) ? TIOCM_RTS : TIOCM_DTR;
      bool on = function == kSetRts || function == kSetDtr;
      return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) == 0;
    }
    case kSetBreak:
      return ::ioctl(fd_, TIOCSBRK) == 0;
    case kClrBreak:
      return ::ioctl(fd_, TIOCCBRK) == 0;
    default:
      return false;
  }
}

bool PosixSerialPort::GetModemStatus(uint32_t& status) {
  status = 0;
  PortUse use(uses_);
  if (!use || !hasModemLines_) return false;
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) != 0) return false;
  status = ModemBitsOf(lines);
  return true;
}

bool PosixSerialPort::ClearError(uint32_t& errors, uint32_t& inQueue) {
  errors = 0;
  inQueue = 0;
  PortUse use(uses_);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    RefreshCountersLocked();
    errors = events_.TakeErrors();
  }
  bool ok;
  inQueue = static_cast<uint32_t>(InputWaiting(ok));
  return ok;
}

uint32_t PosixSerialPort::OutputQueued() {
  PortUse use(uses_);
  if (!use) return 0;
  return static_cast<uint32_t>(OutputWaiting());
}

IoStatus PosixSerialPort::StartRead(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  Timeouts limits;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    limits = timeouts_;
    read_ = PendingRead{};
  }
  const bool returnWaiting = limits.readInterval == kNoIntervalLimit;
  if (count == 0 || !returnWaiting) {
    bool ok;
    InputWaiting(ok);
    if (!ok) return IoStatus::Failed;
    if (count == 0) return IoStatus::Done;
  }
  const uint64_t totalMs =
      TotalLimitMs(limits.readTotalConstant, limits.readTotalMultiplier, count);
  if (returnWaiting) {
    // One read takes everything waiting, up to count; with nothing waiting the non-blocking
    // terminal says so.
    const ssize_t n = ::read(fd_, buffer, count);
    const int error = errno;
    if (n > 0) {
      done = static_cast<uint32_t>(n);
      FollowInputHandshake();
      return IoStatus::Done;
    }
    if (n == 0 || (error != EAGAIN && error != EINTR)) {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      gone_ = gone_ || n == 0 || Gone(error);
      return IoStatus::Failed;
    }
    if (totalMs == 0) return IoStatus::Done;
  }
  std::lock_guard<std::mutex> lock(uses_.mutex);
  read_.Begin(buffer, count, totalMs, rxAbortGeneration_);
  return IoStatus::Pending;
}

IoStatus PosixSerialPort::ReadResult(uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  std::unique_lock<std::mutex> lock(uses_.mutex);
  if (!read_.pending) return IoStatus::Failed;
  done = read_.got;
  if (read_.abortGeneration != rxAbortGeneration_) {
    read_.pending = false;
    return IoStatus::Failed;
  }
  PendingRead read = read_;
  lock.unlock();
  ssize_t n = ::read(fd_, read.buffer + read.got, read.count - read.got);
  int error = errno;
  if (n > 0) FollowInputHandshake();
  lock.lock();
  if (n > 0) read_.got += static_cast<uint32_t>(n);
  done = read_.got;
  if (n == 0 || (n < 0 && error != EAGAIN && error != EINTR)) {
    read_.pending = false;
    gone_ = gone_ || n == 0 || Gone(error);
    return IoStatus::Failed;
  }
  if (read_.got >= read_.count || SteadyClock::now() >= read_.deadline) {
    read_.pending = false;
    return IoStatus::Done;
  }
  return IoStatus::Pending;
}

IoStatus PosixSerialPort::StartWrite(const void* data, uint32_t count, uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    write_ = PendingWrite::Of(data, count, timeouts_, txAbortGeneration_);
  }
  return AdvanceWrite(done, false);
}

IoStatus PosixSerialPort::WaitWrite(uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  return AdvanceWrite(done, true);
}

// A write is done when the driver has sent every byte, so that a line turn after it finds the
// line quiet. At the time limit the bytes still in the driver are discarded and not counted.
IoStatus PosixSerialPort::AdvanceWrite(uint32_t& done, bool wait) {
  int lastUnsent = -1;
  int64_t drainStepUs = kDrainPollMinUs;
  for (;;) {
    PendingWrite state;
    uint32_t rate;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      if (!write_.pending) return IoStatus::Failed;
      done = write_.accepted;
      if (uses_.closed || write_.abortGeneration != txAbortGeneration_) {
        write_.pending = false;
        return IoStatus::Failed;
      }
      state = write_;
      rate = std::max<uint32_t>(settings_.baudRate, 1);
    }
    bool held = false;
    if (state.accepted < state.count) {
      held = DsrHoldsOutput();
      if (!held) {
        ssize_t n = ::write(fd_, state.data + state.accepted, state.count - state.accepted);
        int error = errno;
        if (n < 0 && error != EAGAIN && error != EINTR) {
          std::lock_guard<std::mutex> lock(uses_.mutex);
          write_.pending = false;
          gone_ = gone_ || Gone(error);
          return IoStatus::Failed;
        }
        if (n > 0) {
          std::lock_guard<std::mutex> lock(uses_.mutex);
          write_.accepted += static_cast<uint32_t>(n);
          state.accepted = write_.accepted;
          done = state.accepted;
        }
      }
    }
    int unsent = OutputWaiting();
    if (state.accepted == state.count && unsent == 0) {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      write_.pending = false;
      done = state.count;
      return IoStatus::Done;
    }
    if (state.limited && SteadyClock::now() >= state.deadline) {
      if (unsent > 0) ::ioctl(fd_, TCFLSH, TCOFLUSH);
      std::lock_guard<std::mutex> lock(uses_.mutex);
      write_.pending = false;
      done = state.accepted - std::min<uint32_t>(state.accepted, static_cast<uint32_t>(unsent));
      return IoStatus::Done;
    }
    if (!wait) return IoStatus::Pending;

    int64_t timeoutUs = -1;
    short ttyEvents = 0;
    if (held) {
      timeoutUs = kDsrPollUs;
    } else if (state.accepted < state.count) {
      ttyEvents = POLLOUT;
    } else {
      if (lastUnsent >= 0 && unsent >= lastUnsent)
        drainStepUs = std::min(drainStepUs * 2, kDrainPollMaxUs);
      lastUnsent = unsent;
      const int64_t lineUs = int64_t{unsent} * kBitsPerCharacter * 1000000 / rate;
      timeoutUs = std::clamp(lineUs, drainStepUs, kDrainPollMaxUs);
    }
    if (state.limited) {
      const int64_t left = MicrosecondsUntil(state.deadline);
      timeoutUs = timeoutUs < 0 ? left : std::min(timeoutUs, left);
    }
    pollfd fds[2] = {{fd_, ttyEvents, 0}, {writeWake_, POLLIN, 0}};
    int ready = PollFor(fds, 2, timeoutUs);
    if (ready > 0 && (fds[1].revents & POLLIN)) Drain(writeWake_);
    if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      write_.pending = false;
      gone_ = true;
      return IoStatus::Failed;
    }
  }
}

bool PosixSerialPort::DeviceLost() {
  PortUse use(uses_);
  if (!use) return false;
  bool ok;
  InputWaiting(ok);  // a terminal that hung up refuses even this
  std::lock_guard<std::mutex> lock(uses_.mutex);
  return gone_;
}

void PosixSerialPort::Close() {
  {
    std::unique_lock<std::mutex> lock(uses_.mutex);
    if (uses_.closed) return;
    uses_.closed = true;
    Signal(eventWake_);
    Signal(writeWake_);
    uses_.idle.wait(lock, [this] { return uses_.busy == 0; });
  }
  // The owner's watch ends before the handle can be reused.
  if (events_.ownerWatches) UnwatchDevice(events_.ownerWindow, fd_);
  events_.ownerWindow.reset();
  RestoreLatency();
  // Another opener of the same terminal must not inherit our exclusion.
  ::ioctl(fd_, TIOCNXCL);
  if (epoll_ >= 0) ::close(epoll_);
  ::close(eventWake_);
  ::close(writeWake_);
  ::close(fd_);
}

}  // namespace terminal

SerialPortRef OpenDeviceSerialPort(int32_t portNo, OpenFailure* failure,
                                   const OpenStopFlag* stop) {
  const std::string device = SerialDeviceName(portNo);
  if (IsNetworkDevice(device)) return OpenNetworkPort(device, failure, stop);
  return terminal::PosixSerialPort::Open(device, failure);
}

}  // namespace qencom::platform
