// The network port's reader and its output: everything the server sends is taken by one
// thread, the data queued for the port, the Telnet commands answered and the com-port
// option's answers counted against the questions; what goes out waits in one queue, so that a
// command never lands inside another.
#include <algorithm>
#include <chrono>

#include "platform/Trace.h"
#include "platform/NetworkStream.h"

namespace qencom::platform::network {
namespace {

// The most one turn of the reader takes from the socket: a turn then looks again at the stop
// request, the room in the input queue and the clock.
constexpr size_t kReadPiece = 16384;
// Answers owed to the server beyond which the reader stops taking its commands: a server that
// asks and never reads is held back by TCP as one that floods the input is.
constexpr size_t kMaxOwedOutput = 4096;
// Changes of one option that the port follows; a server that flips it for ever (WILL, WONT,
// WILL...) is answered no further.
constexpr uint8_t kMaxOptionChanges = 16;
constexpr size_t kMaxNotes = 32;
// A raw port's first bytes that are looked at for a Telnet server's greeting.
constexpr size_t kRawLookBytes = 64;
constexpr char kSignature[] = "QENCOM00";

}  // namespace

void NetworkStream::NoteLocked(const std::string& text) {
  DebugOutput(endpoint_ + ": " + text);
  if (notes_.size() < kMaxNotes) notes_.push_back(text);
}

std::string NetworkStream::Remark() {
  std::lock_guard<std::mutex> lock(mutex_);
  return remark_;
}

std::vector<std::string> NetworkStream::Notes() {
  std::lock_guard<std::mutex> lock(mutex_);
  NoteOverdueLocked();
  return notes_;
}

// A question left unanswered is noted once and not waited for again; a late answer to it is
// not counted against a later question.
void NetworkStream::GiveUpLocked(Question question) {
  Asked& asked = asked_[static_cast<size_t>(question)];
  if (asked.answered >= asked.asked) return;
  if (!asked.silent)
    NoteLocked(std::string("no answer to ") + QuestionName(question) + " " +
               ValueText(question, asked.value) + " within " + std::to_string(kAnswerLimitMs) +
               " ms");
  asked.silent = true;
  asked.answered = asked.asked;
  if (question == Question::kPurge) purgesAwaited_.clear();
}

void NetworkStream::NoteOverdueLocked() {
  const auto now = SteadyClock::now();
  for (size_t i = 0; i < kQuestions; ++i)
    if (now - asked_[i].at >= std::chrono::milliseconds(kAnswerLimitMs))
      GiveUpLocked(static_cast<Question>(i));
}

void NetworkStream::Ask(Question question, uint8_t command, const Bytes& value, Bytes& wire) {
  tn::AppendComPort(wire, command, value.data(), value.size());
  Asked& asked = asked_[static_cast<size_t>(question)];
  ++asked.asked;
  asked.value = value;
  asked.at = SteadyClock::now();
}

void NetworkStream::UpdateNvtLocked() {
  nvtOut_ = options_[tn::kOptionBinary].us.state != OptionState::kYes;
  const bool nvtIn = options_[tn::kOptionBinary].him.state != OptionState::kYes;
  // Only the reader feeds the decoder; the flag it reads changes between its pieces.
  decoder_.SetNvtLineEnds(nvtIn);
}

void NetworkStream::LostLocked(int error, const char* what) {
  if (gone_) return;
  gone_ = true;
  lostText_ = "the connection to " + endpoint_ + " " + what +
              (error != 0 ? std::string(": ") + NetErrorText(error) : std::string());
  DebugOutput(lostText_);
  changed_.notify_all();
  RaiseWake(arrivals_);
  RaiseWake(writeWake_);
  RaiseWake(lineWake_);
}

// ---------------------------------------------------------------------------------------------
// The reader

// Each turn takes at most one piece of the socket and looks again at the stop request, the room
// in the input queue, the answers still owed and the clock, so that no server keeps the reader
// (or a purge, or the close waiting for it) busy.
void NetworkStream::ReaderLoop() {
  bool hungUp = false;  // the server has ended its side while the reader was held
  while (!stopReader_.load()) {
    bool held;
    std::optional<SteadyClock::duration> stallLimit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (gone_) return;
      held = readerHeld_ = input_.size() >= inputLimit_ && dropLeft_ == 0;
      if (writeStallMs_ != 0) stallLimit = std::chrono::milliseconds(writeStallMs_);
    }
    size_t owed;
    SteadyClock::time_point movedAt;
    {
      std::lock_guard<std::mutex> lock(outMutex_);
      owed = out_.size();
      movedAt = outMovedAt_;
    }
    held = held || owed >= kMaxOwedOutput;
    std::optional<SteadyClock::time_point> until;
    if (owed > 0 && stallLimit) {
      until = movedAt + *stallLimit;
      if (SteadyClock::now() >= *until) {
        std::lock_guard<std::mutex> lock(mutex_);
        LostLocked(ETIMEDOUT, "stood still: the server does not read what the port sends");
        return;
      }
    }
    // A held reader whose server has hung up would be told so on every poll: it leaves the
    // socket alone until there is room to read the rest.
    const bool watchSocket = !(held && hungUp);
    NetWaitItem items[2];
    items[0].handle = watchSocket ? socket_ : kNoNetHandle;
    items[0].readable = !held;
    items[0].writable = owed > 0;
    items[1].handle = readerWake_;
    items[1].readable = true;
    int error = 0;
    if (WaitForItems(items, 2, until, error) < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      LostLocked(error, "failed");
      return;
    }
    if (items[1].gotReadable) LowerWake(readerWake_);
    if (items[0].gotWritable) {
      std::lock_guard<std::mutex> lock(outMutex_);
      if (!FlushOutLocked()) return;
    }
    const bool readable = items[0].gotReadable || items[0].gotHangUp;
    if (held) {
      hungUp = hungUp || items[0].gotHangUp;
      continue;
    }
    hungUp = false;
    if (readable && Pump() < 0) return;
  }
}

// Reads one piece and sorts it: no more than the input queue has room for, or a piece of what a
// purge left to drop; the bytes read, 0 when there was nothing or no room, -1 once the
// connection has ended.
int64_t NetworkStream::Pump() {
  size_t most;
  bool discardData;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discardData = dropLeft_ > 0;
    most = discardData ? dropLeft_ : inputLimit_ - std::min<size_t>(inputLimit_, input_.size());
  }
  most = std::min(most, kReadPiece);
  if (most == 0) return 0;
  uint8_t piece[kReadPiece];
  const NetIo read = ReceiveSome(socket_, piece, most);
  if (read.wouldBlock) return 0;
  if (read.failed || read.closed) {
    std::lock_guard<std::mutex> lock(mutex_);
    LostLocked(read.error, read.failed ? "failed" : "was closed by the server");
    return -1;
  }
  AcknowledgeAtOnce(socket_);
  const size_t n = read.bytes;
  Bytes data;
  Bytes replies;
  LineNews news;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (discardData) dropLeft_ -= std::min(dropLeft_, n);
    // The data goes into the queue in its place among the commands: the answer to a purge of
    // the input drops what came before it and keeps what follows.
    size_t delivered = 0;
    const auto deliver = [&](size_t upTo) {
      if (!discardData && upTo > delivered) {
        input_.insert(input_.end(), data.begin() + static_cast<ptrdiff_t>(delivered),
                      data.begin() + static_cast<ptrdiff_t>(upTo));
        news.arrived = true;
      }
      delivered = std::max(delivered, upTo);
    };
    if (Telnet()) {
      std::vector<tn::Command> commands;
      decoder_.Feed(piece, n, data, commands);
      for (const tn::Command& command : commands) {
        deliver(command.at);
        HandleCommandLocked(command, replies, news);
      }
    } else {
      data.assign(piece, piece + n);
      NoteTelnetOnRawLocked(data);
    }
    deliver(data.size());
  }
  Tell(news);
  if (!replies.empty()) Send(replies);
  return static_cast<int64_t>(n);
}

// The engine learns of the piece's arrivals and line errors before the owner's watch wakes for
// them, so that the owner finds them when it looks.
void NetworkStream::Tell(const LineNews& news) {
  if (news.errors != 0) line_->NoteLineErrors(news.errors);
  if (news.arrived) line_->NoteArrival();
  if (news.errors != 0 || news.arrived) RaiseWake(arrivals_);
}

// A raw port whose server opens with Telnet commands is a Telnet server's port: its first bytes
// are looked at for them, and the likely cause of the garbage that follows is noted once.
void NetworkStream::NoteTelnetOnRawLocked(const Bytes& data) {
  for (size_t i = 0; i + 1 < data.size() && rawBytesLooked_ < kRawLookBytes;
       ++i, ++rawBytesLooked_) {
    if (data[i] != tn::kIac || !(tn::IsVerb(data[i + 1]) || data[i + 1] == tn::kSb)) continue;
    remark_ = "Telnet negotiation seen on the raw port " + endpoint_ +
                   ": is it rfc2217://" + endpoint_ + "?";
    NoteLocked(remark_);
    rawBytesLooked_ = kRawLookBytes;
    return;
  }
}

void NetworkStream::HandleCommandLocked(const tn::Command& command, Bytes& replies,
                                        LineNews& news) {
  telnetSeen_ = true;
  if (command.kind == tn::Command::Kind::kOption) {
    HandleOptionLocked(command.verb, command.option, replies);
    changed_.notify_all();
    return;
  }
  // Subnegotiations of other options, and a com-port one cut short, say nothing to this port.
  if (command.option != tn::kOptionComPort || command.cut || command.payload.empty()) return;
  if (command.payload[0] == cp::kSignature + cp::kServerCode && command.payload.size() == 1) {
    // The server asks who we are: it is told once.
    if (!signatureSent_)
      tn::AppendComPort(replies, cp::kSignature, reinterpret_cast<const uint8_t*>(kSignature),
                        sizeof kSignature - 1);
    signatureSent_ = true;
    return;
  }
  HandleComPortLocked(command.payload, news);
  changed_.notify_all();  // an answer that a setting may wait for
}

// Our side may be binary, suppress go-ahead and take the com-port option; the server's side may
// be binary and suppress go-ahead. Everything else is refused, once per option and side, and a
// confirmation of what is already so is not answered, so that no exchange loops; an option the
// server keeps flipping is followed kMaxOptionChanges times and then no further.
void NetworkStream::HandleOptionLocked(uint8_t verb, uint8_t option, Bytes& replies) {
  const bool ourSide = verb == tn::kDo || verb == tn::kDont;
  const bool enable = verb == tn::kDo || verb == tn::kWill;
  const bool supported = option == tn::kOptionBinary || option == tn::kOptionSuppressGoAhead ||
                         (ourSide && option == tn::kOptionComPort);
  OptionSide& side = ourSide ? options_[option].us : options_[option].him;
  const uint8_t agree = ourSide ? tn::kWill : tn::kDo;
  const uint8_t refuse = ourSide ? tn::kWont : tn::kDont;
  if (enable && !supported) {
    if (!side.refused) tn::AppendOption(replies, refuse, option);
    side.refused = true;
    return;
  }
  const OptionState now = enable ? OptionState::kYes : OptionState::kNo;
  if (side.state == now) return;
  if (side.changes == kMaxOptionChanges) return;
  if (++side.changes == kMaxOptionChanges)
    NoteLocked("the server keeps changing option " + std::to_string(option) +
               ": its further changes go unanswered");
  if (side.state == OptionState::kNo) tn::AppendOption(replies, agree, option);
  if (side.state == OptionState::kYes) tn::AppendOption(replies, refuse, option);
  if (side.state == OptionState::kWantYes && !enable)
    NoteLocked("the server refused option " + std::to_string(option));
  if (!enable && ourSide && option == tn::kOptionComPort) comPort_ = false;
  side.state = now;
  if (option == tn::kOptionBinary) UpdateNvtLocked();
}

void NetworkStream::HandleComPortLocked(const Bytes& payload, LineNews& news) {
  if (payload[0] < cp::kServerCode) return;  // a client's command from the server
  const uint8_t command = payload[0] - cp::kServerCode;
  const Bytes value(payload.begin() + 1, payload.end());
  switch (command) {
    case cp::kNotifyLineState: {
      if (value.empty()) return;
      uint32_t errors = 0;
      if (value[0] & cp::kLineOverrun) errors |= kErrOverrun;
      if (value[0] & cp::kLineParity) errors |= kErrRxParity;
      if (value[0] & cp::kLineFraming) errors |= kErrFrame;
      if (value[0] & cp::kLineBreak) errors |= kErrBreak;
      news.errors |= errors;
      return;
    }
    case cp::kNotifyModemState:
      if (!value.empty()) modem_ = value[0] & cp::kModemLines;
      return;
    case cp::kFlowControlSuspend:
      suspended_ = true;
      return;
    case cp::kFlowControlResume:
      suspended_ = false;
      RaiseWake(writeWake_);
      return;
    default:
      break;
  }
  if (value.empty()) return;
  const auto question = QuestionOfCommand(command, value[0]);
  if (!question) return;
  Asked& asked = asked_[static_cast<size_t>(*question)];
  if (asked.answered >= asked.asked) return;  // unasked, or already counted as unanswered
  ++asked.answered;
  asked.answer = value;
  if (*question == Question::kPurge && !purgesAwaited_.empty()) {
    // The server purged its input here: what it sent before is what it had received before.
    if (purgesAwaited_.front()) input_.clear();
    purgesAwaited_.pop_front();
  }
}

// ---------------------------------------------------------------------------------------------
// Output

void NetworkStream::QueueOutLocked(const uint8_t* bytes, size_t count) {
  if (out_.empty()) outMovedAt_ = SteadyClock::now();
  out_.insert(out_.end(), bytes, bytes + count);
}

bool NetworkStream::FlushOutLocked() {
  size_t sent = 0;
  while (sent < out_.size()) {
    const NetIo io = SendSome(socket_, out_.data() + sent, out_.size() - sent);
    if (io.bytes > 0) {
      sent += io.bytes;
      continue;
    }
    if (io.wouldBlock) break;
    out_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    LostLocked(io.error, "failed");
    return false;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(sent));
  if (sent > 0) outMovedAt_ = SteadyClock::now();
  return true;
}

void NetworkStream::Send(const Bytes& wire) {
  bool left;
  {
    std::lock_guard<std::mutex> lock(outMutex_);
    QueueOutLocked(wire.data(), wire.size());
    FlushOutLocked();
    left = !out_.empty();
  }
  // What the socket did not take, the reader sends as room comes.
  if (left) RaiseWake(readerWake_);
}

}  // namespace qencom::platform::network
