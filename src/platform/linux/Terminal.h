// The terminal behind the serial device seam on Linux: a tty opened exclusively and driven
// through termios2 and the modem-control ioctls. Its pieces live in three files: the line
// settings (TerminalSettings.cpp), the DTR/DSR handshake that the Linux line disciplines lack
// (TerminalHandshake.cpp) and the I/O with its waits (SerialPort.cpp).
#pragma once

// termios2 (any bit rate) comes from the kernel's own header, which must not meet <termios.h>.
#include <asm/termbits.h>
#include <linux/serial.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/Messages.h"
#include "platform/PortUse.h"
#include "platform/SerialPort.h"
#include "platform/linux/PendingIo.h"

namespace qencom::platform::terminal {

// Ends a wait on the eventfd (of the line events or of the write).
void Signal(int eventFd);

class PosixSerialPort final : public SerialPort {
 public:
  static SerialPortRef Open(const std::string& path, OpenFailure* failure);
  ~PosixSerialPort() override { Close(); }

  uint32_t NativeHandle() const override;
  bool SetupQueues(uint32_t inQueue, uint32_t outQueue) override;
  bool GetState(LineSettings& settings) override;
  bool SetState(const LineSettings& settings) override;
  bool SetTimeouts(const Timeouts& timeouts) override;
  bool SetEventMask(uint32_t mask) override;
  bool WaitEvent(uint32_t& events) override;
  bool Purge(uint32_t flags) override;
  bool EscapeFunction(uint32_t function) override;
  bool GetModemStatus(uint32_t& status) override;
  bool ClearError(uint32_t& errors, uint32_t& inQueue) override;
  uint32_t OutputQueued() override;
  bool HandWatchToOwner(const WindowHandle& window, uint32_t message) override;
  uint32_t TakeLineEvents(uint32_t& errors) override;
  void DeferArrivals(uint32_t milliseconds) override;
  IoStatus StartRead(void* buffer, uint32_t count, uint32_t& done) override;
  IoStatus ReadResult(uint32_t& done) override;
  IoStatus StartWrite(const void* data, uint32_t count, uint32_t& done) override;
  IoStatus WaitWrite(uint32_t& done) override;
  bool DeviceLost() override;
  void Close() override;

  PosixSerialPort(int fd, int eventWake, int writeWake)
      : fd_(fd), eventWake_(eventWake), writeWake_(writeWake) {}

 private:
  void ProbeDevice();
  void RequestLowLatency();
  void RestoreLatency();
  void RefreshCountersLocked();
  int InputWaiting(bool& ok);
  int OutputWaiting();
  bool DsrHoldsOutput();
  void ApplyLineControls(const LineSettings& settings);
  void FollowInputHandshake();
  bool DtrHandshakeLocked() const;
  bool PlaceTerminalInEventSet();
  void SetLine(int line, bool on);
  IoStatus AdvanceWrite(uint32_t& done, bool wait);
  bool Gone(int error) const { return error == EIO || error == ENXIO || error == ENODEV; }

  const int fd_;
  // The wait for line events' own set of the terminal (edge-triggered, so that each arrival
  // counts once) and its wake; made only while that wait watches the terminal, so that a port
  // whose owner watches it holds three descriptors, not four. Only that wait touches it.
  int epoll_ = -1;
  const int eventWake_;  // ends a wait for line events
  const int writeWake_;  // ends a wait of the write

  mutable PortUses uses_;
  bool gone_ = false;

  bool hasModemLines_ = false;
  bool hasCounters_ = false;
  bool pseudoTerminal_ = false;  // carries whole bytes whatever the character format
  bool lowLatencySet_ = false;   // this port set the driver's low-latency flag
  serial_icounter_struct counters_{};
  LineSettings settings_{};
  bool settingsKnown_ = false;
  Timeouts timeouts_{};
  uint32_t inQueueSize_ = 4096;
  bool dtrHeld_ = false;  // the emulated input handshake has lowered DTR

  // The owner's thread watches arrivals itself once it has taken the watch over; the wait for
  // line events then watches the terminal only while the emulated input handshake must follow
  // arrivals that nobody reads.
  LineEvents events_;
  bool terminalInEventSet_ = false;

  uint32_t rxAbortGeneration_ = 0;
  uint32_t txAbortGeneration_ = 0;
  PendingRead read_;
  PendingWrite write_;
};

}  // namespace qencom::platform::terminal
