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
#include "platform/DeviceUrl.h"
#include "platform/NetworkPort.h"
#include "platform/linux/Terminal.h"

namespace qencom::platform {
namespace terminal {
namespace {

// Sleeps while waiting for the driver to send what it holds: as long as the bytes take on the
// line, so that the write ends (and a line turn follows) close behind the last byte, never
// shorter than the first bound, and longer each time nothing left (output held by flow
// control), up to the second.
constexpr int64_t kDrainPollMinUs = 50;
constexpr int64_t kDrainPollMaxUs = 20000;
// Poll step while output waits for DSR (the kernel offers no wait that an eventfd can end).
constexpr int64_t kDsrPollUs = 2000;
constexpr int kBitsPerCharacter = 10;
// What a look at the input reads at most: twice the line discipline's buffer, so that one read
// takes what the terminal holds and what reaches it while the read copies.
constexpr uint32_t kHeldInputSize = 8192;
// The line discipline's buffer, less the byte it keeps free: a read that fills it may leave
// more behind in the driver's own buffers.
constexpr ssize_t kLineDisciplineFull = 4095;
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

SerialPortRef TerminalStream::Open(const std::string& path, OpenFailure* failure) {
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
  auto stream = std::make_unique<TerminalStream>(fd, eventWake, writeWake);
  stream->ProbeDevice();
  stream->RequestLowLatency();
  return std::make_shared<PortEngine>(std::move(stream));
}

// A USB adapter holds what it receives until its latency timer runs out (16 ms by default on
// many) unless the driver's low-latency flag is set; every answer of the block procedure would
// wait that long. Ptys and drivers without the flag refuse the request, which changes nothing.
void TerminalStream::RequestLowLatency() {
  if (pseudoTerminal_) return;
  serial_struct serial{};
  if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY)) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  lowLatencySet_ = ::ioctl(fd_, TIOCSSERIAL, &serial) == 0;
}

// The device is left as it was found.
void TerminalStream::RestoreLatency() {
  if (!lowLatencySet_) return;
  serial_struct serial{};
  if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0) return;
  serial.flags &= ~ASYNC_LOW_LATENCY;
  ::ioctl(fd_, TIOCSSERIAL, &serial);
}

void TerminalStream::ProbeDevice() {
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

// The driver counts line errors and breaks; what changed since the last look is new.
uint32_t TerminalStream::TakeLineErrors() {
  if (!hasCounters_) return 0;
  serial_icounter_struct now{};
  if (::ioctl(fd_, TIOCGICOUNT, &now) != 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t errors = 0;
  if (now.frame != counters_.frame) errors |= kErrFrame;
  if (now.parity != counters_.parity) errors |= kErrRxParity;
  if (now.overrun != counters_.overrun) errors |= kErrOverrun;
  if (now.buf_overrun != counters_.buf_overrun) errors |= kErrRxOver;
  if (now.brk != counters_.brk) errors |= kErrBreak;
  counters_ = now;
  return errors;
}

void TerminalStream::LostOn(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = gone_ || GoneOn(error);
}

// What waits to be read: what a look has read and holds, and what the terminal holds besides.
int TerminalStream::Waiting(bool& ok) {
  int waiting = 0;
  ok = ::ioctl(fd_, FIONREAD, &waiting) == 0;
  if (!ok) LostOn(errno);
  uint32_t held;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    held = heldEnd_ - heldNext_;
  }
  const int64_t all = int64_t{held} + (ok ? std::max(waiting, 0) : 0);
  return static_cast<int>(std::min<int64_t>(all, INT32_MAX));
}

bool TerminalStream::InputWaiting(uint32_t& waiting) {
  bool ok;
  waiting = static_cast<uint32_t>(Waiting(ok));
  return ok;
}

// A read that came back short took everything the terminal had then. A read that filled the
// line discipline's buffer did not, whatever it asked for.
void TerminalStream::NoteReadLocked(ssize_t taken, uint32_t asked, int error) {
  const bool empty = taken < 0 ? (error == EAGAIN || error == EINTR)
                               : taken < static_cast<ssize_t>(asked) && taken < kLineDisciplineFull;
  foundEmpty_ = readEmpty_ = empty;
  if (empty) readEmptyAt_ = SteadyClock::now();
}

// Reads what the terminal holds into the held input, unless some is held already: the bytes
// held. A hang-up or a failed read marks the terminal gone.
uint32_t TerminalStream::Fill() {
  ssize_t n;
  int error;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (heldEnd_ > heldNext_) return heldEnd_ - heldNext_;
    if (heldInput_.empty()) heldInput_.resize(kHeldInputSize);
    n = ::read(fd_, heldInput_.data(), kHeldInputSize);
    error = errno;
    NoteReadLocked(n, kHeldInputSize, error);
    heldNext_ = 0;
    heldEnd_ = n > 0 ? static_cast<uint32_t>(n) : 0;
  }
  if (n > 0) {
    FollowInputHandshake();
    return static_cast<uint32_t>(n);
  }
  ReadFailed(n, error);
  return 0;
}

// With the descriptor non-blocking, nothing waiting reads as EAGAIN; a read of 0 is a hang-up.
// True when the read failed (the terminal is then marked gone where the failure says so).
bool TerminalStream::ReadFailed(ssize_t taken, int error) {
  if (taken < 0 && (error == EAGAIN || error == EINTR)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = gone_ || taken == 0 || GoneOn(error);
  return true;
}

// Input is known without asking while some is held, and, for a caller whose sleep ends at the
// next arrival, known absent while nothing came back since the terminal was last found empty.
bool TerminalStream::AnyInput(bool mayGuess) {
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (heldEnd_ > heldNext_) return true;
    if (mayGuess && foundEmpty_) return false;
  }
  return Fill() > 0;
}

// Whether a read took all the terminal had no longer ago than a character takes on the line:
// what arrived since was on its way already, and a flush now would take it only by its luck.
bool TerminalStream::ReadEmptyJustNow() {
  uint32_t rate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rate = settings_.baudRate;
  }
  if (rate == 0) return false;
  const auto character = std::chrono::microseconds(int64_t{kBitsPerCharacter} * 1000000 / rate);
  std::lock_guard<std::mutex> lock(inputMutex_);
  return readEmpty_ && SteadyClock::now() - readEmptyAt_ <= character;
}

int TerminalStream::OutputWaiting() {
  // A pty passes what is written straight to the other end's input: its output queue is always
  // empty, and asking would cost every write and purge a call for nothing.
  if (pseudoTerminal_) return 0;
  int waiting = 0;
  if (::ioctl(fd_, TIOCOUTQ, &waiting) != 0) return 0;
  return std::max(waiting, 0);
}

// The arrival is read at once: the read that tells what came takes it too.
uint32_t TerminalStream::TakeArrival() {
  return Fill();  // a terminal that hung up refuses this
}

bool TerminalStream::AwaitLineChange(bool watchArrivals, bool& arrived) {
  arrived = false;
  if (!PlaceTerminalInEventSet(watchArrivals)) return false;
  if (!terminalInEventSet_) {
    // Only a wake can end this wait: a change of the mask, the close, the owner's watch.
    pollfd wake{eventWake_, POLLIN, 0};
    if (::poll(&wake, 1, -1) < 0 && errno != EINTR) return false;
    Drain(eventWake_);
    return true;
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
      std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
    }
    if (ready[i].events & EPOLLIN) {
      bool ok;
      const int waiting = Waiting(ok);
      FollowInputHandshake();
      arrived = arrived || waiting > 0;
    }
  }
  return true;
}

// Called by the wait for line events alone, so that the terminal's place in its set changes on
// one thread. The set is wanted while nobody else watches arrivals, and while the emulated
// input handshake must follow arrivals that nobody reads. False when the set that the wait
// needs cannot be made.
bool TerminalStream::PlaceTerminalInEventSet(bool watchArrivals) {
  bool wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = watchArrivals || DtrHandshakeLocked();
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

bool TerminalStream::Clear(uint32_t flags) {
  bool ok = true;
  // Only what the device still holds is cleared. A pty holds nothing (its output queue is
  // always empty), but flushing it would take back from the other end what it has not read yet.
  if ((flags & kPurgeTxClear) && OutputWaiting() > 0)
    ok = ::ioctl(fd_, TCFLSH, TCOFLUSH) == 0 && ok;
  if (flags & kPurgeRxClear) {
    // A terminal read empty just now is not asked to flush what it does not hold.
    const bool flush = !ReadEmptyJustNow();
    std::lock_guard<std::mutex> lock(inputMutex_);
    heldNext_ = heldEnd_ = 0;
    if (flush) {
      ok = ::ioctl(fd_, TCFLSH, TCIFLUSH) == 0 && ok;
      foundEmpty_ = true;
      readEmpty_ = false;
    }
  }
  if (flags & kPurgeRxClear) FollowInputHandshake();
  return ok;
}

bool TerminalStream::EscapeFunction(uint32_t function) {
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

bool TerminalStream::GetModemStatus(uint32_t& status) {
  status = 0;
  if (!hasModemLines_) return false;
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) != 0) return false;
  status = ModemBitsOf(lines);
  return true;
}

uint32_t TerminalStream::OutputQueued() { return static_cast<uint32_t>(OutputWaiting()); }

// What a look holds is taken first; with nothing held, the terminal is read.
StreamRead TerminalStream::Read(uint8_t* into, uint32_t count) {
  ssize_t n;
  int error;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (heldEnd_ > heldNext_) {
      n = std::min(count, heldEnd_ - heldNext_);
      std::memcpy(into, heldInput_.data() + heldNext_, static_cast<size_t>(n));
      heldNext_ += static_cast<uint32_t>(n);
      if (heldNext_ == heldEnd_) heldNext_ = heldEnd_ = 0;
      error = 0;
    } else {
      n = ::read(fd_, into, count);
      error = errno;
      NoteReadLocked(n, count, error);
    }
  }
  if (n > 0) {
    FollowInputHandshake();
    return {static_cast<uint32_t>(n), false};
  }
  return {0, ReadFailed(n, error)};
}

void TerminalStream::BeginWriteCall() {
  held_ = false;
  lastUnsent_ = -1;
  drainStepUs_ = kDrainPollMinUs;
}

StreamWrite TerminalStream::Write(const uint8_t* data, uint32_t count) {
  held_ = false;
  if (count == 0) return {};
  held_ = DsrHoldsOutput();
  if (held_) return {};
  const ssize_t n = ::write(fd_, data, count);
  const int error = errno;
  if (n < 0 && error != EAGAIN && error != EINTR) {
    LostOn(error);
    return {0, true};
  }
  return {n > 0 ? static_cast<uint32_t>(n) : 0, false};
}

// The write is done when the driver has sent every byte, so that a line turn after it finds
// the line quiet.
StreamOutput TerminalStream::Output(bool) {
  const int unsent = OutputWaiting();
  return {unsent == 0, static_cast<uint32_t>(unsent)};
}

uint32_t TerminalStream::CutOutput(const StreamOutput& output) {
  if (output.unsent > 0) ::ioctl(fd_, TCFLSH, TCOFLUSH);
  return output.unsent;
}

bool TerminalStream::AwaitOutput(bool allTaken, const StreamOutput& output,
                                 std::optional<SteadyClock::time_point> until) {
  int64_t timeoutUs = -1;
  short ttyEvents = 0;
  if (held_) {
    timeoutUs = kDsrPollUs;
  } else if (!allTaken) {
    ttyEvents = POLLOUT;
  } else {
    uint32_t rate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate = std::max<uint32_t>(settings_.baudRate, 1);
    }
    const int unsent = static_cast<int>(output.unsent);
    if (lastUnsent_ >= 0 && unsent >= lastUnsent_)
      drainStepUs_ = std::min(drainStepUs_ * 2, kDrainPollMaxUs);
    lastUnsent_ = unsent;
    const int64_t lineUs = int64_t{unsent} * kBitsPerCharacter * 1000000 / rate;
    timeoutUs = std::clamp(lineUs, drainStepUs_, kDrainPollMaxUs);
  }
  if (until) {
    const int64_t left = MicrosecondsUntil(*until);
    timeoutUs = timeoutUs < 0 ? left : std::min(timeoutUs, left);
  }
  pollfd fds[2] = {{fd_, ttyEvents, 0}, {writeWake_, POLLIN, 0}};
  const int ready = PollFor(fds, 2, timeoutUs);
  if (ready > 0 && (fds[1].revents & POLLIN)) Drain(writeWake_);
  if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    return false;
  }
  return true;
}

bool TerminalStream::Gone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

bool TerminalStream::ProbeGone() {
  bool ok;
  Waiting(ok);  // a terminal that hung up refuses even this
  return Gone();
}

void TerminalStream::Release() {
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
  return terminal::TerminalStream::Open(device, failure);
}

}  // namespace qencom::platform
