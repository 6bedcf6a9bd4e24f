/*
 * Imitates overlapped serial reads and writes, time limits, purges and line events on top of a
 * byte stream that does the real transfer. A read or write is recorded when it starts and carried
 * on by ReadResult or WaitWrite, which compare its purge generation and deadline. Line errors and
 * arrivals come from the stream into one event record, taken by the thread in WaitEvent or, once
 * the watch is handed over, by the owner. The engine's lock guards these records and is let go
 * before the stream is called, since the stream calls back into functions that take it. Close
 * refuses new uses, wakes the waits and releases the stream after the last use has ended.
 */
#include "platform/PortEngine.h"

#include <algorithm>
#include <mutex>

#include "platform/DeviceWatch.h"

namespace qencom::platform {
namespace {

constexpr uint32_t kInvalidNativeHandle = 0xFFFFFFFF;
// A break is left out because NoteErrorsLocked reports it as an event of its own, kEvBreak.
constexpr uint32_t kLineErrors = kErrFrame | kErrRxParity | kErrOverrun | kErrRxOver;

}  // namespace

// The stream must know the engine before it reports anything: NetworkStream::Tell, for one, calls
// through the stored pointer without a check.
PortEngine::PortEngine(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  stream_->Attach(*this);
}

uint32_t PortEngine::NativeHandle() const {
  const bool closed = uses_.Read(uses_.closed);
  return closed ? kInvalidNativeHandle : stream_->NativeHandle();
}

bool PortEngine::SetupQueues(uint32_t inQueue, uint32_t outQueue) {
  PortUse use(uses_);
  return use && stream_->SetupQueues(inQueue, outQueue);
}

bool PortEngine::GetState(LineSettings& settings) {
  PortUse use(uses_);
  return use && stream_->GetState(settings);
}

bool PortEngine::SetState(const LineSettings& settings) {
  PortUse use(uses_);
  return use && stream_->SetState(settings);
}

bool PortEngine::SetTimeouts(const Timeouts& timeouts) {
  PortUse use(uses_);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    timeouts_ = timeouts;
  }
  // A read or write already started keeps the deadline worked out from the old limits; the new
  // ones count from the next start.
  stream_->TimeoutsChanged(timeouts);
  return true;
}

bool PortEngine::EscapeFunction(uint32_t function) {
  PortUse use(uses_);
  return use && stream_->EscapeFunction(function);
}

bool PortEngine::GetModemStatus(uint32_t& status) {
  // Cleared first, so that a refused use leaves no stale status with the caller.
  status = 0;
  PortUse use(uses_);
  return use && stream_->GetModemStatus(status);
}

uint32_t PortEngine::OutputQueued() {
  PortUse use(uses_);
  return use ? stream_->OutputQueued() : 0;
}

std::string PortEngine::Remark() { return stream_->Remark(); }

// ---------------------------------------------------------------------------------------------
// Line events

void PortEngine::NoteErrorsLocked(uint32_t errors) {
  if (errors == 0) return;
  // Errors gather whatever the mask is, while the events made from them pass through it. A framing
  // error together with a break keeps both error bits and offers kEvErr and kEvBreak to Note.
  events_.errors |= errors;
  uint32_t events = 0;
  if (errors & kLineErrors) events |= kEvErr;
  if (errors & kErrBreak) events |= kEvBreak;
  events_.Note(events);
}

void PortEngine::NoteLineErrors(uint32_t errors) {
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    NoteErrorsLocked(errors);
  }
  stream_->WakeLineWait();
}

// Only a change in the pending events wakes the wait. A second arrival before the first is taken
// changes nothing, and neither does one that the mask leaves out.
void PortEngine::NoteArrival() {
  bool noted;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    const uint32_t before = events_.pending;
    events_.NoteArrival();
    noted = events_.pending != before;
  }
  // While the owner watches, arrivals are its own: the wait for line events is not woken.
  if (noted) stream_->WakeLineWait();
}

// A new mask drops the pending events but not the gathered errors. The wake lets a WaitEvent begun
// under the old mask see the new generation and return with no events.
bool PortEngine::SetEventMask(uint32_t mask) {
  PortUse use(uses_);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    events_.SetMask(mask);
  }
  stream_->WakeLineWait();
  return true;
}

// True with events 0 means that the wait was ended by a close or a new mask; false means that the
// stream is gone or cannot wait. Otherwise the loop sleeps in the stream and looks at everything
// again after each wake, so a wake without news does no harm.
bool PortEngine::WaitEvent(uint32_t& events) {
  events = 0;
  PortUse use(uses_);
  if (!use) return true;
  const uint32_t generation = uses_.Read(events_.maskGeneration);
  for (;;) {
    const uint32_t errors = stream_->TakeLineErrors();
    const bool gone = stream_->Gone();
    bool watchArrivals;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      NoteErrorsLocked(errors);
      if (uses_.closed || generation != events_.maskGeneration) return true;
      // Tested before the loss, so that events noted before the connection went are still handed
      // out; the loss is reported once none are left.
      if (events_.TakeForWait(events)) return true;
      if (gone) return false;
      watchArrivals = !events_.ownerWatches;
    }
    bool arrived = false;
    // Without its wait, arrivals would go unreported: the port cannot wait.
    if (!stream_->AwaitLineChange(watchArrivals, arrived)) return false;
    // The arrival is only noted here and the next pass takes it. NoteArrival looks at ownerWatches
    // again under the lock, as the owner may have taken over during the sleep.
    if (arrived) {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      events_.NoteArrival();
    }
  }
}

// A repeated call succeeds and keeps the first window and message.
bool PortEngine::HandWatchToOwner(const WindowHandle& window, uint32_t message) {
  PortUse use(uses_);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (events_.ownerWatches) return true;
  }
  const int handle = stream_->WatchHandle();
  // The watch is set up before ownerWatches is raised. If it fails, arrivals still reach
  // WaitEvent; with the flag raised first, nobody would be told of them.
  if (handle < 0 || !WatchDevice(window, handle, message)) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    events_.ownerWindow = window;
    events_.ownerWatches = true;
    // Line errors and breaks stay for the owner to take; arrivals are its own to see.
    events_.pending &= ~kEvRxChar;
  }
  stream_->OwnerWatches();
  return true;
}

// Takes and clears both events and errors for the owner. Arrivals are judged by the input waiting
// now: with kEvRxChar and kEvErr in the mask, 5 bytes waiting and a fresh overrun, the result
// holds both events.
uint32_t PortEngine::TakeLineEvents(uint32_t& errors) {
  errors = 0;
  PortUse use(uses_);
  if (!use) return 0;
  const uint32_t waiting = stream_->TakeArrival();
  const uint32_t lineErrors = stream_->TakeLineErrors();
  std::lock_guard<std::mutex> lock(uses_.mutex);
  NoteErrorsLocked(lineErrors);
  errors = events_.TakeErrors();
  return events_.Take(waiting > 0);
}

void PortEngine::DeferArrivals(uint32_t milliseconds) {
  PortUse use(uses_);
  if (!use) return;
  WindowHandle window;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (!events_.ownerWatches) return;
    window = events_.ownerWindow;
  }
  DeferDevice(window, stream_->WatchHandle(), milliseconds);
}

// Called in a use of the port.
uint32_t PortEngine::TakeErrors() {
  const uint32_t lineErrors = stream_->TakeLineErrors();
  std::lock_guard<std::mutex> lock(uses_.mutex);
  NoteErrorsLocked(lineErrors);
  return events_.TakeErrors();
}

// The errors are taken before the queue is asked, so they are cleared in the engine and stand in
// errors even when the call returns false.
bool PortEngine::ClearError(uint32_t& errors, uint32_t& inQueue) {
  errors = 0;
  inQueue = 0;
  PortUse use(uses_);
  if (!use) return false;
  errors = TakeErrors();
  return stream_->InputWaiting(inQueue);
}

bool PortEngine::InputWaits(bool beforeSleep) {
  PortUse use(uses_);
  if (!use) return false;
  TakeErrors();
  WindowHandle owner;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (events_.ownerWatches) owner = events_.ownerWindow;
  }
  // Only the owner's own sleep ends on an arrival it has not been told of yet.
  const bool guess = beforeSleep && owner && CallerSleepWatches(owner, stream_->WatchHandle());
  return stream_->AnyInput(guess);
}

// ---------------------------------------------------------------------------------------------
// Purges, reads and writes

bool PortEngine::Purge(uint32_t flags) {
  PortUse use(uses_);
  if (!use) return false;
  bool writeWaiting = false;
  if (flags & (kPurgeTxAbort | kPurgeRxAbort)) {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    // A pending operation is ended by comparison, not by touching its record: a write begun in
    // generation 3 fails at its next step once this makes it 4, while a write started afterwards
    // carries 4 and goes on.
    if (flags & kPurgeTxAbort) ++txAbortGeneration_;
    if (flags & kPurgeRxAbort) ++rxAbortGeneration_;
    writeWaiting = write_.pending;
  }
  // Only a pending write waits on the wake; one that starts later sees the new generation.
  if ((flags & kPurgeTxAbort) && writeWaiting) stream_->WakeWriter();
  return stream_->Clear(flags);
}

IoStatus PortEngine::StartRead(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  Timeouts limits;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    limits = timeouts_;
    // The fresh record also sets got back to 0, which PendingRead::Begin does not do; otherwise
    // the new read would go on at the old offset in its buffer.
    read_ = PendingRead{};
  }
  const bool returnWaiting = limits.readInterval == kNoIntervalLimit;
  // These paths do not read from the stream here, so asking for the waiting input is what lets
  // them fail at once when the stream reports a failure.
  if (count == 0 || !returnWaiting) {
    uint32_t waiting;
    if (!stream_->InputWaiting(waiting)) return IoStatus::Failed;
    if (count == 0) return IoStatus::Done;
  }
  // With a constant of 100, a multiplier of 2 and 50 bytes, the limit is 200 ms.
  const uint64_t totalMs =
      TotalLimitMs(limits.readTotalConstant, limits.readTotalMultiplier, count);
  if (returnWaiting) {
    // One read takes everything waiting, up to count.
    const StreamRead read = stream_->Read(static_cast<uint8_t*>(buffer), count);
    done = read.taken;
    if (read.taken > 0) return IoStatus::Done;
    if (read.failed) return IoStatus::Failed;
    // Without a total limit, a read that returns what is waiting ends at once, with 0 bytes if
    // there were none.
    if (totalMs == 0) return IoStatus::Done;
  }
  std::lock_guard<std::mutex> lock(uses_.mutex);
  // A total of 0 that gets here sets a deadline that has already come, so the first ReadResult
  // takes what is there and ends the read.
  read_.Begin(buffer, count, totalMs, rxAbortGeneration_);
  return IoStatus::Pending;
}

// Makes one attempt and does not sleep; the caller repeats it while the result is Pending. A
// result other than Pending ends the read, and asking again then fails.
IoStatus PortEngine::ReadResult(uint32_t& done) {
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
  // The copy gives the place in the buffer while the lock is free for the stream's read.
  const PendingRead read = read_;
  lock.unlock();
  const StreamRead more = stream_->Read(read.buffer + read.got, read.count - read.got);
  lock.lock();
  read_.got += more.taken;
  done = read_.got;
  if (more.failed) {
    read_.pending = false;
    return IoStatus::Failed;
  }
  // Running out of time is a success with fewer bytes: 30 of 50 received at the deadline returns
  // Done with done at 30.
  if (read_.got >= read_.count || SteadyClock::now() >= read_.deadline) {
    read_.pending = false;
    return IoStatus::Done;
  }
  return IoStatus::Pending;
}

IoStatus PortEngine::StartWrite(const void* data, uint32_t count, uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    write_ = PendingWrite::Of(data, count, timeouts_, txAbortGeneration_);
  }
  // Called once for each write and before its first step, while AdvanceWrite may run many times
  // for the same write.
  stream_->BeginWrite();
  return AdvanceWrite(done, false);
}

IoStatus PortEngine::WaitWrite(uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  return AdvanceWrite(done, true);
}

IoStatus PortEngine::EndWrite(IoStatus status) {
  std::lock_guard<std::mutex> lock(uses_.mutex);
  write_.pending = false;
  return status;
}

// A write is done when the stream says its bytes have left (a terminal's driver has sent
// them; a server's line has had their time), so that a line turn or a purge after it finds
// nothing of it on its way. At the time limit what the stream still holds is dropped and not
// counted.
IoStatus PortEngine::AdvanceWrite(uint32_t& done, bool wait) {
  stream_->BeginWriteCall();
  for (;;) {
    PendingWrite state;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      if (!write_.pending) return IoStatus::Failed;
      done = write_.accepted;
      // Looked at on every pass, because a purge or a close only wakes AwaitOutput and relies on
      // this test to end the write. done already holds the bytes accepted so far.
      if (uses_.closed || write_.abortGeneration != txAbortGeneration_) {
        write_.pending = false;
        return IoStatus::Failed;
      }
      state = write_;
    }
    const StreamWrite step =
        stream_->Write(state.data + state.accepted, state.count - state.accepted);
    if (step.taken > 0) {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      write_.accepted += step.taken;
      // The local copy must follow the record, as the tests and the count below use it in this
      // same pass.
      state.accepted = write_.accepted;
      done = state.accepted;
    }
    if (step.failed) return EndWrite(IoStatus::Failed);
    const bool allTaken = state.accepted == state.count;
    const StreamOutput output = stream_->Output(allTaken);
    if (allTaken && output.drained) {
      done = state.count;
      return EndWrite(IoStatus::Done);
    }
    // Tested after the step and the drain, so a write that finishes just at its deadline still
    // counts in full.
    if (state.limited && SteadyClock::now() >= state.deadline) {
      const uint32_t cut = stream_->CutOutput(output);
      // With 80 of 100 bytes accepted and 30 of them cut, done is 50. The minimum keeps the
      // unsigned subtraction from wrapping should the cut exceed what was accepted.
      done = state.accepted - std::min(state.accepted, cut);
      return EndWrite(IoStatus::Done);
    }
    if (!wait) return IoStatus::Pending;
    // Stays empty for a write without a limit, which then waits until output moves, a wake comes
    // or the stream fails.
    std::optional<SteadyClock::time_point> until;
    if (state.limited) until = state.deadline;
    if (!stream_->AwaitOutput(allTaken, output, until)) return EndWrite(IoStatus::Failed);
  }
}

bool PortEngine::DeviceLost() {
  PortUse use(uses_);
  return use && stream_->ProbeGone();
}

bool PortEngine::DeviceFoundLost() {
  PortUse use(uses_);
  return use && stream_->Gone();
}

void PortEngine::Close() {
  {
    std::unique_lock<std::mutex> lock(uses_.mutex);
    if (uses_.closed) return;
    // Set before the wakes below, so that a woken WaitEvent or AdvanceWrite finds the port closed
    // and leaves instead of sleeping again.
    uses_.closed = true;
  }
  stream_->Closing();
  stream_->WakeLineWait();
  stream_->WakeWriter();
  {
    std::unique_lock<std::mutex> lock(uses_.mutex);
    // Calls still inside the stream must leave before it is released. The lock is let go during
    // this wait, which they need in order to finish.
    uses_.idle.wait(lock, [this] { return uses_.busy == 0; });
  }
  // The owner's watch ends before the handle can be reused.
  if (events_.ownerWatches) UnwatchDevice(events_.ownerWindow, stream_->WatchHandle());
  events_.ownerWindow.reset();
  stream_->Release();
}

}  // namespace qencom::platform
