// The Win32 comm API's shape, imitated once for every device that lacks it: the engine keeps
// the pending read and write, the event mask and its wait, the purges' aborts, the time limits
// and the owner's watch, and drives a byte stream beneath it (a terminal, a connection to a
// terminal server) that only moves bytes, applies settings and tells what it has. A stream
// needs no more than: what is waiting and a read of it, a write of what fits and a look at
// what has left, a wait for room, a wait for the line to change, and the wakes that end each.
//
// Locks: the engine never calls its stream while it holds its own lock, so a stream may call
// the engine's notes (NoteLineErrors, NoteArrival) from any thread, as long as it does not
// hold its own lock then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PendingIo.h"
#include "platform/PortUse.h"
#include "platform/SerialPort.h"

namespace qencom::platform {

// What a read of the stream came to: the bytes it took, and whether the stream has ended with
// nothing more to give (the device went away, the connection ended).
struct StreamRead {
  uint32_t taken = 0;
  bool failed = false;
};

// What a write step came to: the bytes of the write the stream took, and whether it failed.
struct StreamWrite {
  uint32_t taken = 0;
  bool failed = false;
};

// Where the bytes the stream took stand: all of them have left (drained), or unsent of them
// are still held where a time limit can discard them.
struct StreamOutput {
  bool drained = false;
  uint32_t unsent = 0;
};

// Where a stream tells the engine what happened on its line.
class LineNotes {
 public:
  virtual ~LineNotes() = default;
  // Error bits (kErr*) seen on the line; the events they stand for follow.
  virtual void NoteLineErrors(uint32_t errors) = 0;
  // Characters arrived.
  virtual void NoteArrival() = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Called once, before anything else, with where the stream reports its line.
  virtual void Attach(LineNotes& notes) { (void)notes; }
  // The number that names the stream while it is open.
  virtual uint32_t NativeHandle() const = 0;
  // The handle an owner's sleep can watch for arrivals; -1 where there is none.
  virtual int WatchHandle() const { return -1; }

  virtual bool SetupQueues(uint32_t inQueue, uint32_t outQueue) = 0;
  virtual bool GetState(LineSettings& settings) = 0;
  virtual bool SetState(const LineSettings& settings) = 0;
  // The port's time limits changed (the engine applies them to reads and writes itself).
  virtual void TimeoutsChanged(const Timeouts& timeouts) { (void)timeouts; }
  virtual bool EscapeFunction(uint32_t function) = 0;
  virtual bool GetModemStatus(uint32_t& status) = 0;
  virtual uint32_t OutputQueued() { return 0; }
  // The clearing half of a purge (kPurgeTxClear, kPurgeRxClear); the engine has ended the
  // aborted read and write already.
  virtual bool Clear(uint32_t flags) = 0;

  // The bytes waiting to be read; false when the stream cannot tell (it has ended).
  virtual bool InputWaiting(uint32_t& waiting) = 0;
  // Whether any byte waits. mayGuess: the caller sleeps next where the next arrival ends the
  // sleep, so a stream that found itself empty and has heard of nothing since may say no
  // without asking.
  virtual bool AnyInput(bool mayGuess) {
    (void)mayGuess;
    uint32_t waiting = 0;
    return InputWaiting(waiting) && waiting > 0;
  }
  // Reads what is there, up to count, never waiting.
  virtual StreamRead Read(uint8_t* into, uint32_t count) = 0;
  // For an owner that watches: takes the arrival it was woken for; the bytes waiting.
  virtual uint32_t TakeArrival() = 0;
  // Error bits found since the last look where the stream must be asked (a driver's counters).
  virtual uint32_t TakeLineErrors() { return 0; }

  // A new write begins (StartWrite).
  virtual void BeginWrite() {}
  // A write call of the engine begins (StartWrite or WaitWrite): the stream's pacing of it
  // starts afresh.
  virtual void BeginWriteCall() {}
  // Hands over what fits now of count bytes (0: only moves on what the stream holds).
  virtual StreamWrite Write(const uint8_t* data, uint32_t count) = 0;
  // Whether what was taken has left; allTaken: the whole write has been handed over.
  virtual StreamOutput Output(bool allTaken) = 0;
  // The time limit has ended the write: drops what the stream still holds of it; the bytes
  // that then do not count as written.
  virtual uint32_t CutOutput(const StreamOutput& output) = 0;
  // Sleeps until the write can move on, WakeWriter is called, or until; false when the stream
  // failed meanwhile.
  virtual bool AwaitOutput(bool allTaken, const StreamOutput& output,
                           std::optional<SteadyClock::time_point> until) = 0;
  virtual void WakeWriter() = 0;

  // Sleeps until the line may have changed: an arrival (arrived true; only looked for when
  // watchArrivals), the stream's end, or WakeLineWait. False when the stream cannot wait.
  virtual bool AwaitLineChange(bool watchArrivals, bool& arrived) = 0;
  virtual void WakeLineWait() = 0;
  // The owner's thread has taken the watch for arrivals over.
  virtual void OwnerWatches() {}

  // True once the stream has ended while open; Probe looks at the device first.
  virtual bool Gone() = 0;
  virtual bool ProbeGone() { return Gone(); }

  virtual std::string Remark() { return {}; }
  virtual std::vector<std::string> Notes() { return {}; }

  // The close: Closing ends the stream's own waits; Release, once no call uses the stream any
  // more, lets go of what the system gave it.
  virtual void Closing() {}
  virtual void Release() = 0;
};

class PortEngine final : public SerialPort, private LineNotes {
 public:
  explicit PortEngine(std::unique_ptr<ByteStream> stream);
  ~PortEngine() override { Close(); }

  ByteStream& Stream() { return *stream_; }

  uint32_t NativeHandle() const override;
  bool SetupQueues(uint32_t inQueue, uint32_t outQueue) override;
  bool GetState(LineSettings& settings) override;
  bool SetState(const LineSettings& settings) override;
  bool SetTimeouts(const Timeouts& timeouts) override;
  bool SetEventMask(uint32_t mask) override;
  bool WaitEvent(uint32_t& events) override;
  bool HandWatchToOwner(const WindowHandle& window, uint32_t message) override;
  uint32_t TakeLineEvents(uint32_t& errors) override;
  void DeferArrivals(uint32_t milliseconds) override;
  bool Purge(uint32_t flags) override;
  bool EscapeFunction(uint32_t function) override;
  bool GetModemStatus(uint32_t& status) override;
  bool ClearError(uint32_t& errors, uint32_t& inQueue) override;
  bool InputWaits(bool beforeSleep) override;
  uint32_t OutputQueued() override;
  IoStatus StartRead(void* buffer, uint32_t count, uint32_t& done) override;
  IoStatus ReadResult(uint32_t& done) override;
  IoStatus StartWrite(const void* data, uint32_t count, uint32_t& done) override;
  IoStatus WaitWrite(uint32_t& done) override;
  bool DeviceLost() override;
  bool DeviceFoundLost() override;
  std::string Remark() override;
  void Close() override;

 private:
  void NoteLineErrors(uint32_t errors) override;
  void NoteArrival() override;
  void NoteErrorsLocked(uint32_t errors);
  uint32_t TakeErrors();
  IoStatus AdvanceWrite(uint32_t& done, bool wait);
  IoStatus EndWrite(IoStatus status);

  const std::unique_ptr<ByteStream> stream_;
  mutable PortUses uses_;
  // Under uses_.mutex.
  Timeouts timeouts_{};
  LineEvents events_;
  uint32_t rxAbortGeneration_ = 0;
  uint32_t txAbortGeneration_ = 0;
  PendingRead read_;
  PendingWrite write_;
};

}  // namespace qencom::platform
