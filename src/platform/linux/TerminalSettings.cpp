// The terminal's line settings: the record of the serial device seam mapped onto termios2, and
// read back from it, refused where the Linux line cannot carry it.
#include <sys/ioctl.h>

#include <mutex>
#include <optional>

#include "platform/linux/Terminal.h"

namespace qencom::platform::terminal {
namespace {

constexpr uint8_t kDefaultXon = 0x11;
constexpr uint8_t kDefaultXoff = 0x13;

struct RateCode {
  uint32_t rate;
  tcflag_t code;
};
constexpr RateCode kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<tcflag_t> StandardRateCode(uint32_t rate) {
  for (const RateCode& entry : kStandardRates)
    if (entry.rate == rate) return entry.code;
  return std::nullopt;
}

uint32_t RateOf(const termios2& tio) {
  tcflag_t code = tio.c_cflag & CBAUD;
  if (code == BOTHER) return tio.c_ospeed;
  for (const RateCode& entry : kStandardRates)
    if (entry.code == code) return entry.rate;
  return tio.c_ospeed;
}

tcflag_t SizeFlag(uint8_t byteSize) {
  switch (byteSize) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

uint8_t ByteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

bool WantsHardwareFlow(uint32_t flags) {
  return (flags & kFlagOutxCtsFlow) != 0 || RtsControlOf(flags) == kLineControlHandshake;
}

}  // namespace

// The kernel's queues have fixed sizes; the input size is kept for the emulated DTR handshake.
bool TerminalStream::SetupQueues(uint32_t inQueue, uint32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  inQueueSize_ = inQueue;
  return true;
}

bool TerminalStream::GetState(LineSettings& settings) {
  termios2 tio{};
  if (::ioctl(fd_, TCGETS2, &tio) != 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (settingsKnown_) {
    settings = settings_;
  } else {
    // What the kernel cannot tell (the line controls, DSR flow) reads as plain "on".
    settings = LineSettings{};
    settings.flags = kFlagBinary | (kLineControlEnable << kFlagDtrControlShift) |
                     (kLineControlEnable << kFlagRtsControlShift);
    if (tio.c_cflag & CRTSCTS)
      settings.flags = (settings.flags & ~kFlagRtsControlMask) | kFlagOutxCtsFlow |
                       (kLineControlHandshake << kFlagRtsControlShift);
  }
  settings.baudRate = RateOf(tio);
  settings.byteSize = ByteSizeOf(tio.c_cflag);
  if (!(tio.c_cflag & PARENB))
    settings.parity = kNoParity;
  else if (tio.c_cflag & CMSPAR)
    settings.parity = (tio.c_cflag & PARODD) ? kMarkParity : kSpaceParity;
  else
    settings.parity = (tio.c_cflag & PARODD) ? kOddParity : kEvenParity;
  if (tio.c_cflag & CSTOPB)
    settings.stopBits = settings.byteSize == 5 ? kOne5StopBits : kTwoStopBits;
  else
    settings.stopBits = kOneStopBit;
  settings.xonChar = tio.c_cc[VSTART];
  settings.xoffChar = tio.c_cc[VSTOP];
  if (settings.xonChar == settings.xoffChar) {
    // Unset (a pty made raw has both 0): the usual DC1 and DC3.
    settings.xonChar = kDefaultXon;
    settings.xoffChar = kDefaultXoff;
  }
  return true;
}

bool TerminalStream::SetState(const LineSettings& s) {
  if (!Expressible(s)) return false;
  termios2 tio{};
  if (::ioctl(fd_, TCGETS2, &tio) != 0) return false;

  tio.c_cflag &=
      ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  if (auto code = StandardRateCode(s.baudRate)) {
    tio.c_cflag |= *code;
  } else {
    tio.c_cflag |= BOTHER;
    tio.c_ospeed = s.baudRate;
  }
  tio.c_ispeed = s.baudRate;  // input speed 0 in CIBAUD: the same as the output speed
  tio.c_cflag |= SizeFlag(s.byteSize) | CREAD | CLOCAL;
  if (s.parity != kNoParity) tio.c_cflag |= PARENB;
  if (s.parity == kOddParity || s.parity == kMarkParity) tio.c_cflag |= PARODD;
  if (s.parity == kMarkParity || s.parity == kSpaceParity) tio.c_cflag |= CMSPAR;
  if (s.stopBits != kOneStopBit) tio.c_cflag |= CSTOPB;
  if (WantsHardwareFlow(s.flags)) tio.c_cflag |= CRTSCTS;

  // Raw bytes both ways. A break or a character with a framing or parity error arrives as a 0
  // byte; the driver's counters say which it was.
  tio.c_iflag = 0;
  if (s.flags & kFlagParity) tio.c_iflag |= INPCK;
  if (s.flags & kFlagOutX) tio.c_iflag |= IXON;
  if (s.flags & kFlagInX) tio.c_iflag |= IXOFF;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cc[VSTART] = s.xonChar;
  tio.c_cc[VSTOP] = s.xoffChar;
  tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: "nothing there" is EAGAIN, a read of 0 is a hang-up
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd_, TCSETS2, &tio) != 0) return false;

  // The kernel takes what it can of a request; a field it dropped is a refusal. A pty always
  // reports 8 data bits without parity and is no UART: its character format is not checked.
  termios2 back{};
  if (::ioctl(fd_, TCGETS2, &back) != 0) return false;
  const tcflag_t format = CSIZE | PARENB | PARODD | CMSPAR;
  const tcflag_t checked = (pseudoTerminal_ ? 0 : format) | CSTOPB | CRTSCTS;
  if ((back.c_cflag & checked) != (tio.c_cflag & checked) || !RateCloseEnough(RateOf(back), s.baudRate))
    return false;

  bool handshakeChanged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool handshakeBefore = DtrHandshakeLocked();
    settings_ = s;
    settingsKnown_ = true;
    dtrHeld_ = false;
    handshakeChanged = DtrHandshakeLocked() != handshakeBefore;
  }
  // The wait for line events looks again whether it must watch the terminal.
  if (handshakeChanged) Signal(eventWake_);
  ApplyLineControls(s);
  return true;
}

// The line controls of the record set the lines at once, as each new record does on Windows.
void TerminalStream::ApplyLineControls(const LineSettings& s) {
  SetLine(TIOCM_DTR, DtrControlOf(s.flags) != kLineControlDisable);
  SetLine(TIOCM_RTS, RtsControlOf(s.flags) != kLineControlDisable);
}

void TerminalStream::SetLine(int line, bool on) {
  if (!hasModemLines_) return;
  ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace qencom::platform::terminal
