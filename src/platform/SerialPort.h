// The serial device as the platform offers it: one open port with its queues, line settings,
// time limits, purges, line functions, modem status, error state, a read and a write that run in
// the background, and a wait for line events that another thread can end.
//
// The seam follows the Win32 communications API: the line-settings record is the DCB's fields,
// the time limits are COMMTIMEOUTS, and the flag word, purge bits, line functions, modem status,
// error bits and event mask carry the Win32 values. So win32/ passes each call through to its
// namesake (SetupComm, SetCommState, PurgeComm, EscapeCommFunction, WaitCommEvent, ...) and the
// Linux side emulates the same behaviour on termios.
//
// Threading contract: the owner's thread configures the port, reads and purges; one transmit
// thread writes; one receive thread waits for line events. Every operation may be called from any
// of them at the same time. Close may be called from any thread; it ends a pending write and a
// pending wait for line events, and every later operation fails without touching the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Messages.h"

namespace qencom::platform {

// Members of the flag word of LineSettings.
inline constexpr uint32_t kFlagBinary = 0x0001;
inline constexpr uint32_t kFlagParity = 0x0002;  // check the parity of received characters
inline constexpr uint32_t kFlagOutxCtsFlow = 0x0004;
inline constexpr uint32_t kFlagOutxDsrFlow = 0x0008;
inline constexpr uint32_t kFlagDtrControlMask = 0x0030;
inline constexpr uint32_t kFlagDtrControlShift = 4;
inline constexpr uint32_t kFlagOutX = 0x0100;
inline constexpr uint32_t kFlagInX = 0x0200;
inline constexpr uint32_t kFlagRtsControlMask = 0x3000;
inline constexpr uint32_t kFlagRtsControlShift = 12;

// Values of the DTR and RTS control fields of the flag word.
inline constexpr uint32_t kLineControlDisable = 0;
inline constexpr uint32_t kLineControlEnable = 1;
inline constexpr uint32_t kLineControlHandshake = 2;
inline constexpr uint32_t kLineControlToggle = 3;  // RTS only

inline constexpr uint32_t DtrControlOf(uint32_t flags) {
  return (flags & kFlagDtrControlMask) >> kFlagDtrControlShift;
}
inline constexpr uint32_t RtsControlOf(uint32_t flags) {
  return (flags & kFlagRtsControlMask) >> kFlagRtsControlShift;
}
// The flag word's bits that set the DTR or RTS control field to value.
inline constexpr uint32_t DtrControlFlags(uint32_t value) {
  return (value << kFlagDtrControlShift) & kFlagDtrControlMask;
}
inline constexpr uint32_t RtsControlFlags(uint32_t value) {
  return (value << kFlagRtsControlShift) & kFlagRtsControlMask;
}

// Parity and stop-bit codes of LineSettings.
inline constexpr uint8_t kNoParity = 0;
inline constexpr uint8_t kOddParity = 1;
inline constexpr uint8_t kEvenParity = 2;
inline constexpr uint8_t kMarkParity = 3;
inline constexpr uint8_t kSpaceParity = 4;
inline constexpr uint8_t kOneStopBit = 0;
inline constexpr uint8_t kOne5StopBits = 1;
inline constexpr uint8_t kTwoStopBits = 2;

struct LineSettings {
  uint32_t baudRate = 0;
  uint32_t flags = 0;
  uint16_t xonLim = 0;   // received bytes below which the input handshake lets the peer go on
  uint16_t xoffLim = 0;  // free space in the input queue below which it stops the peer
  uint8_t byteSize = 8;
  uint8_t parity = kNoParity;
  uint8_t stopBits = kOneStopBit;
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
};

// Time limits in milliseconds. A read with readInterval all bits set and no multiplier returns
// at once with the bytes already waiting; with none waiting it returns when the count is complete
// or when readTotalConstant has passed (0: at once). A write is bounded by writeTotalConstant
// plus writeTotalMultiplier per byte; both 0 means no limit.
struct Timeouts {
  uint32_t readInterval = 0;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
};
inline constexpr uint32_t kNoIntervalLimit = 0xFFFFFFFF;

// Purge flags.
inline constexpr uint32_t kPurgeTxAbort = 0x0001;
inline constexpr uint32_t kPurgeRxAbort = 0x0002;
inline constexpr uint32_t kPurgeTxClear = 0x0004;
inline constexpr uint32_t kPurgeRxClear = 0x0008;

// Line functions.
inline constexpr uint32_t kSetRts = 3;
inline constexpr uint32_t kClrRts = 4;
inline constexpr uint32_t kSetDtr = 5;
inline constexpr uint32_t kClrDtr = 6;
inline constexpr uint32_t kSetBreak = 8;
inline constexpr uint32_t kClrBreak = 9;

// Modem status bits.
inline constexpr uint32_t kCtsOn = 0x0010;
inline constexpr uint32_t kDsrOn = 0x0020;
inline constexpr uint32_t kRingOn = 0x0040;
inline constexpr uint32_t kRlsdOn = 0x0080;

// Error bits.
inline constexpr uint32_t kErrRxOver = 0x0001;  // the input queue overflowed
inline constexpr uint32_t kErrOverrun = 0x0002;
inline constexpr uint32_t kErrRxParity = 0x0004;
inline constexpr uint32_t kErrFrame = 0x0008;
inline constexpr uint32_t kErrBreak = 0x0010;

// Line events.
inline constexpr uint32_t kEvRxChar = 0x0001;
inline constexpr uint32_t kEvBreak = 0x0040;
inline constexpr uint32_t kEvErr = 0x0080;

// What a line can carry of a settings record, as the Windows driver judges it: a rate, 5 to 8
// data bits, a known parity, 1.5 stop bits only with 5 data bits and 2 not with 5, software flow
// control with one character for Xon and another for Xoff. A port refuses the rest.
bool Expressible(const LineSettings& settings);
// A rate that a driver (its divisor) or a server answered is the rate asked within a UART's
// tolerance.
bool RateCloseEnough(uint32_t actual, uint32_t wanted);

enum class IoStatus { Done, Pending, Failed };

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // A number that names the open port; all bits set once closed.
  virtual uint32_t NativeHandle() const = 0;

  virtual bool SetupQueues(uint32_t inQueue, uint32_t outQueue) = 0;
  virtual bool GetState(LineSettings& settings) = 0;
  // Applies the whole record, the DTR and RTS control fields included; false when refused.
  virtual bool SetState(const LineSettings& settings) = 0;
  virtual bool SetTimeouts(const Timeouts& timeouts) = 0;
  // The line events WaitEvent reports; changing it ends a pending wait with no events.
  virtual bool SetEventMask(uint32_t mask) = 0;
  // Waits until one of the masked line events has occurred since the last wait (each arrival of
  // characters counts once, however long they stay unread) and reports them in events. Returns
  // true with events 0 when the mask changed or the port was closed meanwhile; false when the
  // port cannot wait (the device went away).
  virtual bool WaitEvent(uint32_t& events) = 0;
  // Hands the watch for arriving characters to the thread that owns window, where the system
  // lets a thread's message wait watch the device itself: that wait then ends when characters
  // arrive or the device goes away, the thread's message processing sends the window message
  // once per arrival, and the owner takes the line events with TakeLineEvents; WaitEvent then
  // reports none, so that no worker wakes for input that the owner reads anyway. False where the
  // system does not allow it: WaitEvent goes on reporting every event.
  virtual bool HandWatchToOwner(const WindowHandle& window, uint32_t message) {
    (void)window;
    (void)message;
    return false;
  }
  // The line events of the mask since the last look (errors and breaks counted since, and
  // received characters when some are waiting), for an owner that watches the device itself;
  // errors receives the error bits, read and cleared as ClearError does.
  virtual uint32_t TakeLineEvents(uint32_t& errors) {
    errors = 0;
    return 0;
  }
  // For an owner that watches the device itself and needs more characters than can be there
  // before milliseconds have passed: its sleep leaves the device out until then (0: watches it
  // again at once). Nothing arriving meanwhile is lost; it is there when the watch resumes.
  // Nothing where the owner does not watch the device.
  virtual void DeferArrivals(uint32_t milliseconds) { (void)milliseconds; }
  // Discards queued data; the abort flags also end a pending read or write with failure.
  virtual bool Purge(uint32_t flags) = 0;
  virtual bool EscapeFunction(uint32_t function) = 0;
  virtual bool GetModemStatus(uint32_t& status) = 0;
  // Reads and clears the error bits; inQueue receives the bytes waiting to be read.
  virtual bool ClearError(uint32_t& errors, uint32_t& inQueue) = 0;
  // Whether any byte waits to be read, the error bits read and cleared as ClearError does.
  // beforeSleep: the caller sleeps in its message wait next if none does, so where that wait
  // watches the device and ends at once on what is there, the port may answer from what it
  // knows without asking the device.
  virtual bool InputWaits(bool beforeSleep) {
    (void)beforeSleep;
    uint32_t errors = 0, waiting = 0;
    return ClearError(errors, waiting) && waiting > 0;
  }
  // The bytes the driver still holds for the line (written, not yet sent); 0 where the system
  // cannot tell. A pty, and a USB adapter sending from its own buffer, report fewer than are
  // still on their way.
  virtual uint32_t OutputQueued() { return 0; }

  // Starts a read of up to count bytes into buffer under the time limits. Done: done holds the
  // bytes read. Pending: the read goes on; ask ReadResult. The buffer must stay valid until the
  // read is no longer pending. One read at a time.
  virtual IoStatus StartRead(void* buffer, uint32_t count, uint32_t& done) = 0;
  // The state of the pending read without waiting.
  virtual IoStatus ReadResult(uint32_t& done) = 0;
  // Sleeps as WaitForMessages does, and ends as well when the pending read has ended (its count
  // is in, its time limit has passed, it was aborted): true then too. The plain message wait
  // serves a port whose reads move on only where that wait sees it, on an arrival that wakes it
  // (the owner's own watch of the device, the receive worker's report) or at the time limit.
  virtual bool WaitForReadOrMessages(uint32_t milliseconds) {
    return WaitForMessages(milliseconds);
  }
  // Starts a write of count bytes; as StartRead. The bytes must stay valid until the write is no
  // longer pending. One write at a time.
  virtual IoStatus StartWrite(const void* data, uint32_t count, uint32_t& done) = 0;
  // Waits until the pending write has ended: Done (also when the time limit ended it early) or
  // Failed (aborted, or the device failed); done holds the bytes written in both cases.
  virtual IoStatus WaitWrite(uint32_t& done) = 0;

  // True once the device has gone away while open (a hang-up, an adapter pulled): every later
  // read and write fails.
  virtual bool DeviceLost() = 0;
  // DeviceLost as the port's last look at its input found it (ClearError, a read), without
  // asking the device again: for a caller that has just looked.
  virtual bool DeviceFoundLost() { return DeviceLost(); }
  // What the port found out about its far end that explains a silence or a refused setting (a
  // network port: Telnet seen on a raw port, a rate its server answered otherwise); empty when
  // there is nothing to say.
  virtual std::string Remark() { return {}; }

  virtual void Close() = 0;
};

using SerialPortRef = std::shared_ptr<SerialPort>;

// Why an open failed, as the system said it: its error number (errno, GetLastError) and that
// error's text. systemError 0: the system reported no error (a test opener refused).
struct OpenFailure {
  int32_t systemError = 0;
  std::string text;
};

// The flag that breaks off an open which has to wait (a network port's connection and
// negotiation): the link's abort flag, which stops the open while it holds kStopOpen.
using OpenStopFlag = std::atomic<uint8_t>;
inline constexpr uint8_t kStopOpen = 1;

// Opens port portNo exclusively, through the test opener when one is set; nullptr on failure,
// with the reason in failure when it is given. An open that waits ends when stop holds
// kStopOpen.
SerialPortRef OpenSerialPort(int32_t portNo, OpenFailure* failure = nullptr,
                             const OpenStopFlag* stop = nullptr);
// Opens the machine's device of port portNo (SerialDeviceName), whatever opener is set.
SerialPortRef OpenDeviceSerialPort(int32_t portNo, OpenFailure* failure = nullptr,
                                   const OpenStopFlag* stop = nullptr);

// Test hook: every later OpenSerialPort calls opener instead (an empty opener restores the
// device). The opener may fall back on OpenDeviceSerialPort.
using SerialPortOpener = std::function<SerialPortRef(int32_t portNo)>;
void SetSerialPortOpenerForTesting(SerialPortOpener opener);

}  // namespace qencom::platform
