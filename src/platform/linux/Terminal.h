// The terminal behind the serial device seam on Linux: a tty opened exclusively and driven
// through termios2 and the modem-control ioctls, a byte stream beneath the port engine
// (platform/PortEngine.h). Its pieces live in three files: the line settings
// (TerminalSettings.cpp), the DTR/DSR handshake that the Linux line disciplines lack
// (TerminalHandshake.cpp) and the I/O with its waits (SerialPort.cpp).
#pragma once

// termios2 (any bit rate) comes from the kernel's own header, which must not meet <termios.h>.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "platform/PortEngine.h"

namespace qencom::platform::terminal {

// Ends a wait on the eventfd (of the line events or of the write).
void Signal(int eventFd);

// The terminal as the port engine's byte stream.
class TerminalStream final : public ByteStream {
 public:
  // The port on the terminal at path, opened exclusively; nullptr on failure.
  static SerialPortRef Open(const std::string& path, OpenFailure* failure);

  TerminalStream(int fd, int eventWake, int writeWake)
      : fd_(fd), eventWake_(eventWake), writeWake_(writeWake) {}

  uint32_t NativeHandle() const override { return static_cast<uint32_t>(fd_); }
  int WatchHandle() const override { return fd_; }
  bool SetupQueues(uint32_t inQueue, uint32_t outQueue) override;
  bool GetState(LineSettings& settings) override;
  bool SetState(const LineSettings& settings) override;
  bool EscapeFunction(uint32_t function) override;
  bool GetModemStatus(uint32_t& status) override;
  uint32_t OutputQueued() override;
  bool Clear(uint32_t flags) override;

  bool InputWaiting(uint32_t& waiting) override;
  bool AnyInput(bool mayGuess) override;
  StreamRead Read(uint8_t* into, uint32_t count) override;
  uint32_t TakeArrival() override;
  uint32_t TakeLineErrors() override;

  void BeginWriteCall() override;
  StreamWrite Write(const uint8_t* data, uint32_t count) override;
  StreamOutput Output(bool allTaken) override;
  uint32_t CutOutput(const StreamOutput& output) override;
  bool AwaitOutput(bool allTaken, const StreamOutput& output,
                   std::optional<SteadyClock::time_point> until) override;
  void WakeWriter() override { Signal(writeWake_); }

  bool AwaitLineChange(bool watchArrivals, bool& arrived) override;
  void WakeLineWait() override { Signal(eventWake_); }
  void OwnerWatches() override { Signal(eventWake_); }  // the wait lets the terminal go

  bool Gone() override;
  bool ProbeGone() override;
  void Release() override;

 private:
  void ProbeDevice();
  void RequestLowLatency();
  void RestoreLatency();
  int Waiting(bool& ok);
  uint32_t Fill();
  bool ReadFailed(ssize_t taken, int error);
  void NoteReadLocked(ssize_t taken, uint32_t asked, int error);
  bool ReadEmptyJustNow();
  int OutputWaiting();
  bool DsrHoldsOutput();
  void ApplyLineControls(const LineSettings& settings);
  void FollowInputHandshake();
  bool DtrHandshakeLocked() const;
  bool PlaceTerminalInEventSet(bool watchArrivals);
  void SetLine(int line, bool on);
  void LostOn(int error);
  bool GoneOn(int error) const { return error == EIO || error == ENXIO || error == ENODEV; }

  const int fd_;
  // The wait for line events' own set of the terminal (edge-triggered, so that each arrival
  // counts once) and its wake; made only while that wait watches the terminal, so that a port
  // whose owner watches it holds three descriptors, not four. Only that wait touches it.
  int epoll_ = -1;
  bool terminalInEventSet_ = false;
  const int eventWake_;  // ends a wait for line events
  const int writeWake_;  // ends a wait of the write

  bool hasModemLines_ = false;
  bool hasCounters_ = false;
  bool pseudoTerminal_ = false;  // carries whole bytes whatever the character format
  bool lowLatencySet_ = false;   // this port set the driver's low-latency flag

  // The write's pacing, the writing thread's alone: output held by DSR, and the drain's poll
  // step, which grows while nothing leaves.
  bool held_ = false;
  int lastUnsent_ = -1;
  int64_t drainStepUs_ = 0;

  // What a look at the input read from the terminal and nobody has taken yet: a look that finds
  // input reads it at once, so that one call both tells and takes. The input's own lock; never
  // held while mutex_ is taken.
  std::mutex inputMutex_;
  std::vector<uint8_t> heldInput_;
  uint32_t heldNext_ = 0;
  uint32_t heldEnd_ = 0;
  // Nothing has been read since the terminal was last found empty (a read came back short, or
  // the input was flushed).
  bool foundEmpty_ = false;
  // The last read came back short, at readEmptyAt_: what the line held then was all read.
  bool readEmpty_ = false;
  SteadyClock::time_point readEmptyAt_{};

  mutable std::mutex mutex_;  // the rest
  bool gone_ = false;
  serial_icounter_struct counters_{};
  LineSettings settings_{};
  bool settingsKnown_ = false;
  uint32_t inQueueSize_ = 4096;
  bool dtrHeld_ = false;  // the emulated input handshake has lowered DTR
};

}  // namespace qencom::platform::terminal
