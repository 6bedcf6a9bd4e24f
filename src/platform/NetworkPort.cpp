// The network port's operations as the port engine's byte stream: the line settings, line
// functions and purges carried by the com-port option (or kept here for a raw port), the input
// queue that the reader fills, and the output paced at the server's line.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/NetworkStream.h"

namespace qencom::platform::network {
namespace {

// Data bytes encoded per step of a write: the most that waits beside the kernel's buffer.
constexpr uint32_t kWriteChunk = 1024;
// Purges whose answers are awaited in the stream at once; a server this far behind is taken
// for one that does not answer them.
constexpr size_t kMaxPurgesAwaited = 16;
constexpr uint64_t kStartBits = 1;

}  // namespace

bool NetworkStream::SetupQueues(uint32_t inQueue, uint32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputLimit_ = std::max(inQueue, kMinInputQueue);
  return true;
}

bool NetworkStream::GetState(LineSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings = settings_;
  return true;
}

bool NetworkStream::SetState(const LineSettings& s) {
  if (!Expressible(s)) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (gone_) return false;
  if (!CarriesSettingsLocked()) {
    settings_ = s;
    return true;
  }
  NoteOverdueLocked();
  Bytes wire;
  std::vector<Question> awaited;
  const auto ask = [&](Question question, uint8_t command, const Bytes& value) {
    Ask(question, command, value, wire);
    if (!asked_[static_cast<size_t>(question)].silent) awaited.push_back(question);
  };
  if (!sentKnown_ || sent_.baudRate != s.baudRate)
    ask(Question::kBaudRate, cp::kSetBaudRate,
        {static_cast<uint8_t>(s.baudRate >> 24), static_cast<uint8_t>(s.baudRate >> 16),
         static_cast<uint8_t>(s.baudRate >> 8), static_cast<uint8_t>(s.baudRate)});
  if (!sentKnown_ || sent_.byteSize != s.byteSize)
    ask(Question::kDataSize, cp::kSetDataSize, {s.byteSize});
  if (!sentKnown_ || sent_.parity != s.parity)
    ask(Question::kParity, cp::kSetParity, {ParityValue(s.parity)});
  if (!sentKnown_ || sent_.stopBits != s.stopBits)
    ask(Question::kStopSize, cp::kSetStopSize, {StopValue(s.stopBits)});
  if (!sentKnown_ || FlowValue(sent_.flags) != FlowValue(s.flags))
    ask(Question::kFlow, cp::kSetControl, {FlowValue(s.flags)});
  // The line controls of the record set the lines at once, as each new record does on Windows;
  // their answers are not waited for, as those of the line functions are not.
  const bool dtr = DtrControlOf(s.flags) != kLineControlDisable;
  const bool rts = RtsControlOf(s.flags) != kLineControlDisable;
  if (!dtrSent_ || dtrOn_ != dtr)
    Ask(Question::kDtr, cp::kSetControl, {dtr ? cp::kControlDtrOn : cp::kControlDtrOff}, wire);
  if (!rtsSent_ || rtsOn_ != rts)
    Ask(Question::kRts, cp::kSetControl, {rts ? cp::kControlRtsOn : cp::kControlRtsOff}, wire);
  dtrSent_ = rtsSent_ = true;
  dtrOn_ = dtr;
  rtsOn_ = rts;
  lock.unlock();
  if (!wire.empty()) Send(wire);
  lock.lock();
  const auto answered = [&] {
    if (gone_ || closing_) return true;
    for (Question question : awaited) {
      const Asked& asked = asked_[static_cast<size_t>(question)];
      if (asked.answered < asked.asked) return false;
    }
    return true;
  };
  changed_.wait_for(lock, std::chrono::milliseconds(kAnswerLimitMs), answered);
  if (gone_ || closing_) return false;
  bool refused = false;
  for (Question question : awaited) {
    Asked& asked = asked_[static_cast<size_t>(question)];
    if (asked.answered < asked.asked) continue;  // noted below, carried on without
    const bool same = question == Question::kBaudRate
                          ? RateCloseEnough(BigEndian32(asked.answer), s.baudRate)
                          : asked.answer.size() == asked.value.size() && asked.answer == asked.value;
    if (same) continue;
    refused = true;
    remark_ = std::string("the server answered ") + QuestionName(question) + " " +
              ValueText(question, asked.value) + " with " + ValueText(question, asked.answer);
    NoteLocked(remark_);
  }
  // A question not answered within the limit lets the setting stand: the server may have taken
  // it and only not said so.
  for (Question question : awaited) GiveUpLocked(question);
  if (refused) {
    sentKnown_ = false;  // the next record asks for everything again
    return false;
  }
  settings_ = s;
  sent_ = s;
  sentKnown_ = true;
  return true;
}


void NetworkStream::TimeoutsChanged(const Timeouts& timeouts) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeStallMs_ = timeouts.writeTotalConstant;
}


// A purge of a terminal is done when the call returns, and what arrives afterwards is kept. The
// server's purge is done when its answer comes, which marks the place in the stream: what came
// before it (received by the server before its purge) is dropped when the answer arrives, what
// follows it is kept. What the port holds is cleared at once. The answer is waited for only
// where the caller may depend on it: a purge on a quiet line (the open, a host's discard) waits,
// so that the remote station's next bytes are not lost to a purge still on its way; a purge
// after input was read and before the next write does not, since the station answers what it
// read, its answer reaches the server behind the purge and the remote station's reply comes
// after it. Without an answer to look for (a raw port, a server that does not answer) what the
// socket holds at the call is the input it drops.
bool NetworkStream::Clear(uint32_t flags) {
  const bool input = (flags & kPurgeRxClear) != 0;
  Bytes wire;
  bool marked = false;   // the server's answer will mark where its purge took the input
  uint64_t awaited = 0;  // the purge's number among the asked ones; 0 when not waited for
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags & kPurgeTxClear) lineFree_ = SteadyClock::now();
    if (CarriesSettingsLocked() && !gone_ && (flags & (kPurgeTxClear | kPurgeRxClear))) {
      const uint8_t which = input && (flags & kPurgeTxClear)
                                ? static_cast<uint8_t>(cp::kPurgeReceive | cp::kPurgeTransmit)
                            : input ? cp::kPurgeReceive
                                    : cp::kPurgeTransmit;
      if (purgesAwaited_.size() >= kMaxPurgesAwaited) GiveUpLocked(Question::kPurge);
      Ask(Question::kPurge, cp::kPurgeData, {which}, wire);
      const Asked& asked = asked_[static_cast<size_t>(Question::kPurge)];
      if (!asked.silent) {
        purgesAwaited_.push_back(input);
        marked = input;
        if (input && !readSinceWrite_) awaited = asked.asked;
      }
    }
    if (input) {
      input_.clear();
      if (readerHeld_) RaiseWake(readerWake_);
    }
  }
  if (!wire.empty()) Send(wire);
  if (awaited != 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Asked& asked = asked_[static_cast<size_t>(Question::kPurge)];
    changed_.wait_for(lock, std::chrono::milliseconds(kAnswerLimitMs),
                      [&] { return gone_ || closing_ || asked.answered >= awaited; });
    marked = !asked.silent && asked.answered >= awaited;
    if (!marked) GiveUpLocked(Question::kPurge);
  }
  if (input && !marked) DropHeldInput();
  return true;
}

// Has the reader drop what the socket holds now, and no more: a server that keeps sending cannot
// keep the purge, or the reader, at it.
void NetworkStream::DropHeldInput() {
  const size_t held = BytesHeld(socket_);
  std::lock_guard<std::mutex> lock(mutex_);
  input_.clear();
  dropLeft_ = held;
  RaiseWake(readerWake_);
}

bool NetworkStream::EscapeFunction(uint32_t function) {
  Bytes wire;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!CarriesSettingsLocked() || gone_) return false;
    NoteOverdueLocked();
    switch (function) {
      case kSetRts:
      case kClrRts:
        rtsSent_ = true;
        rtsOn_ = function == kSetRts;
        Ask(Question::kRts, cp::kSetControl, {rtsOn_ ? cp::kControlRtsOn : cp::kControlRtsOff},
            wire);
        break;
      case kSetDtr:
      case kClrDtr:
        dtrSent_ = true;
        dtrOn_ = function == kSetDtr;
        Ask(Question::kDtr, cp::kSetControl, {dtrOn_ ? cp::kControlDtrOn : cp::kControlDtrOff},
            wire);
        break;
      case kSetBreak:
      case kClrBreak:
        Ask(Question::kBreak, cp::kSetControl,
            {function == kSetBreak ? cp::kControlBreakOn : cp::kControlBreakOff}, wire);
        break;
      default:
        return false;
    }
  }
  Send(wire);
  return true;
}

bool NetworkStream::GetModemStatus(uint32_t& status) {
  status = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CarriesSettingsLocked()) return false;
  // The com-port option's modem bits are the lines' own, in the places of the modem status.
  status = modem_ & (kCtsOn | kDsrOn | kRingOn | kRlsdOn);
  return true;
}

bool NetworkStream::InputWaiting(uint32_t& waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting = static_cast<uint32_t>(input_.size());
  return !gone_ || !input_.empty();
}

// What the queue holds; a connection that has ended gives what it left and then fails.
StreamRead NetworkStream::Read(uint8_t* into, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto taken = static_cast<uint32_t>(TakeInputLocked(into, count));
  return {taken, gone_ && taken < count};
}

uint32_t NetworkStream::TakeArrival() {
  LowerWake(arrivals_);
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(input_.size());
}

// Input already queued shows as an arrival when the owner's watch starts.
void NetworkStream::OwnerWatches() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!input_.empty()) RaiseWake(arrivals_);
}

// Line errors and the loss come from the reader, which wakes this wait for them.
bool NetworkStream::AwaitLineChange(bool, bool& arrived) {
  arrived = false;
  NetWaitItem wake;
  wake.handle = lineWake_;
  wake.readable = true;
  int error = 0;
  if (WaitForItems(&wake, 1, std::nullopt, error) < 0) return false;
  LowerWake(lineWake_);
  return true;
}

size_t NetworkStream::TakeInputLocked(uint8_t* buffer, size_t count) {
  const size_t taken = std::min(count, input_.size());
  if (taken > 0) readSinceWrite_ = true;
  std::copy_n(input_.begin(), taken, buffer);
  input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(taken));
  if (readerHeld_ && input_.size() < inputLimit_) RaiseWake(readerWake_);
  return taken;
}


// A write is done when the socket has taken every byte and the server's line has had the time
// to send them at the port's rate, as a terminal's write is done once its driver has sent the
// last byte: a purge of the output that follows, which reaches the server behind the data,
// then finds nothing of the write left to cut. The bytes go out a chunk at a time behind what
// waits already, so that a command never lands inside an IAC pair and a time limit or an abort
// leaves at most one chunk on its way.
void NetworkStream::BeginWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  readSinceWrite_ = false;
}

StreamWrite NetworkStream::Write(const uint8_t* data, uint32_t count) {
  uint32_t taken = 0;
  for (;;) {
    bool suspended, nvt;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (gone_) return {taken, true};
      suspended = suspended_;
      nvt = Telnet() && nvtOut_;
    }
    uint32_t chunk = 0;
    {
      std::lock_guard<std::mutex> lock(outMutex_);
      if (out_.empty() && !suspended && taken < count) {
        chunk = std::min(kWriteChunk, count - taken);
        if (Telnet()) {
          Bytes encoded;
          tn::AppendData(encoded, data + taken, chunk, nvt);
          QueueOutLocked(encoded.data(), encoded.size());
        } else {
          QueueOutLocked(data + taken, chunk);
        }
        taken += chunk;
        FlushOutLocked();
      } else if (!out_.empty()) {
        FlushOutLocked();
      }
      outEmpty_ = out_.empty();
    }
    // The reader keeps the time that the output stands still.
    if (!outEmpty_) RaiseWake(readerWake_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lineFree_ = std::max(lineFree_, SteadyClock::now()) + LineTimeLocked(chunk);
      if (gone_) return {taken, true};
    }
    // The next chunk at once while the socket takes them.
    if (!outEmpty_ || suspended || taken == count) return {taken, false};
  }
}

StreamOutput NetworkStream::Output(bool allTaken) {
  std::lock_guard<std::mutex> lock(mutex_);
  return {allTaken && outEmpty_ && SteadyClock::now() >= lineFree_, 0};
}

bool NetworkStream::AwaitOutput(bool allTaken, const StreamOutput&,
                                std::optional<SteadyClock::time_point> until) {
  NetWaitItem items[2];
  items[0].handle = socket_;
  items[0].writable = !outEmpty_;
  items[1].handle = writeWake_;
  items[1].readable = true;
  if (allTaken && outEmpty_) {
    std::lock_guard<std::mutex> lock(mutex_);
    until = until ? std::min(*until, lineFree_) : lineFree_;
  }
  int error = 0;
  if (WaitForItems(items, 2, until, error) > 0 && items[1].gotReadable) LowerWake(writeWake_);
  return true;
}

// The time the server's line takes for count characters of the current line settings.
SteadyClock::duration NetworkStream::LineTimeLocked(uint32_t count) const {
  if (count == 0) return SteadyClock::duration::zero();
  const uint64_t bits = kStartBits + settings_.byteSize + (settings_.parity != kNoParity ? 1 : 0) +
                        (settings_.stopBits == kOneStopBit ? 1 : 2);
  const uint64_t rate = std::max<uint32_t>(settings_.baudRate, 1);
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::nanoseconds(uint64_t{count} * bits * kNsPerSecond / rate));
}



bool NetworkStream::Gone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

void NetworkStream::Closing() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  changed_.notify_all();
}

void NetworkStream::Release() {
  stopReader_.store(true);
  RaiseWake(readerWake_);
  if (reader_) reader_->WaitEnded();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteOverdueLocked();
  }
  CloseSocket(socket_);
  for (NetHandle wake : {readerWake_, writeWake_, arrivals_, lineWake_}) CloseWake(wake);
}

}  // namespace qencom::platform::network
