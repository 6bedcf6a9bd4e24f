// Checking, initialising, dialing, answering and hanging up a Hayes-compatible modem.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "modem/AtVocabulary.h"
#include "modem/Modem.h"
#include "platform/Clock.h"

namespace qencom {

namespace {

using namespace modem;

// A command gets this long to be answered, and goes out this many times in all.
constexpr int32_t kCheckReplySeconds = 3;
constexpr int32_t kCheckSends = 3;
// How often the initialisation tries each command, and the pauses around the tries.
constexpr int32_t kInitTries = 3;
constexpr uint32_t kRetryPauseMs = 100;
constexpr uint32_t kCommandPauseMs = 250;
// The modem takes the escape for what it is only after this much silence before it.
constexpr uint32_t kGuardTimeMs = 1000;
constexpr int32_t kEscapeReplySeconds = 5;
constexpr int32_t kHangUpReplySeconds = 3;
constexpr int32_t kHangUpSends = 3;
// Rings let pass before the call is answered: the answer goes out at the next one.
constexpr int32_t kRingsBeforeAnswer = 6;

constexpr uint8_t kLineLow = 0;
constexpr uint8_t kLineHigh = 1;

bool IsBlankOrControl(char ch) {
  return static_cast<unsigned char>(ch) <= ' ';
}

std::string_view Trimmed(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  while (!view.empty() && IsBlankOrControl(view.front())) view.remove_prefix(1);
  while (!view.empty() && IsBlankOrControl(view.back())) view.remove_suffix(1);
  return view;
}

// The result a reply line settles a call with, or none for a line to skip.
std::optional<ResultCode> CallOutcome(std::string_view line) {
  if (HasPrefix(line, kReplyConnect)) return kOk;
  if (HasPrefix(line, kReplyBusy)) return kModemBusy;
  if (HasPrefix(line, kReplyNoCarrier)) return kNoCarrier;
  if (HasPrefix(line, kReplyNoDialtone)) return kNoDialtone;
  if (HasPrefix(line, kReplyError)) return kModemError;
  return std::nullopt;
}

}  // namespace

ResultCode Modem::SendLine(const char* Text) {
  return SendCommand(Text, 0, true);
}

// The first try that succeeds ends the tries; a pause follows each failed one.
ResultCode Modem::CheckWithRetries(const char* Command) {
  ResultCode result = kOk;
  for (int32_t attempt = 0; attempt < kInitTries; ++attempt) {
    result = ModemCheck(Command);
    if (result == kOk || result == kAborted) break;
    platform::SleepMs(kRetryPauseMs);
  }
  return result;
}

ResultCode Modem::ReadReplyLine(int32_t Seconds) {
  return ReadReply(reinterpret_cast<char*>(line_.Work().data()), Seconds, kRecvBufSize);
}

// The frame receiver shares the buffer and leaves no terminator, so the search is bounded.
std::string_view Modem::ReplyText() const {
  const WorkBuffer& buffer = line_.Work();
  const auto end = std::find(buffer.begin(), buffer.end(), uint8_t{0});
  return std::string_view(reinterpret_cast<const char*>(buffer.data()),
                          static_cast<size_t>(end - buffer.begin()));
}

void Modem::SetModemLines(uint8_t Level) {
  TCommX* comm = line_.Comm();
  if (!comm) return;
  comm->SetDtr(Level);
  comm->SetRts(Level);
}

ResultCode Modem::AwaitCall(int32_t Seconds, Rings RingsSeen) {
  int32_t ringCount = 0;
  for (;;) {
    const ResultCode read = ReadReplyLine(Seconds);
    if (read != kOk) return read;
    const std::string_view reply = ReplyText();
    if (RingsSeen == Rings::Answer && HasPrefix(reply, kReplyRing)) {
      if (ringCount >= kRingsBeforeAnswer) SendCommand(kCmdAnswer, 0, true);
      ++ringCount;
      continue;
    }
    if (const std::optional<ResultCode> outcome = CallOutcome(reply)) {
      if (*outcome == kOk) FOffHook = 1;
      return *outcome;
    }
  }
}

ResultCode Modem::ModemCheck(const char* Text) {
  if (Text == nullptr) return line_.SetResult(kPortError);
  // The modem is addressed with its lines down; they go up again whatever it answered.
  SetModemLines(kLineLow);
  // The last result is read again after each reply: a host's handler that ran during the wait
  // may have set it (QenAbort), and that ends the dialogue too.
  line_.SetResult(SendLine(Text));
  int32_t silences = 0;
  while (line_.Result() == kOk) {
    const ResultCode read = ReadReplyLine(kCheckReplySeconds);
    if (read == kOk) {
      const std::string_view reply = ReplyText();
      if (reply == Text) continue;  // the modem's echo of the command
      if (IsWholeLine(reply, kReplyOk)) break;
      if (IsWholeLine(reply, kReplyError)) {
        line_.SetResult(kModemError);
        break;
      }
    } else if (read != kTimeout) {
      line_.SetResult(read);
    } else if (++silences >= kCheckSends) {
      line_.SetResult(kModemSilent);
    } else {
      line_.SetResult(SendLine(Text));
    }
  }
  SetModemLines(kLineHigh);
  return line_.Result();
}

ResultCode Modem::ModemInit(const char* Commands) {
  ResultCode result = line_.SetResult(CheckWithRetries(kCmdReset));
  if (result != kOk) return result;
  const std::string_view list = Trimmed(Commands);
  if (list.empty()) return result;

  // Every command ends with a separator; the text between two goes out exactly as it stands.
  std::string terminated(list);
  if (terminated.back() != kCommandSeparator) terminated += kCommandSeparator;
  std::string command;
  for (const char ch : terminated) {
    if (ch != kCommandSeparator) {
      command += ch;
      continue;
    }
    if (!command.empty()) {
      result = line_.SetResult(CheckWithRetries(command.c_str()));
      if (result != kOk) return result;
    }
    command.clear();
    platform::SleepMs(kCommandPauseMs);
  }
  return result;
}

ResultCode Modem::ModemDial(const char* DialCommand, int32_t Seconds, const char* Commands) {
  if (Commands != nullptr) {
    const ResultCode initialised = line_.SetResult(ModemInit(Commands));
    if (initialised != kOk) return initialised;
  }
  if (DialCommand != nullptr) {
    const ResultCode sent = line_.SetResult(SendLine(DialCommand));
    if (sent != kOk) return sent;
  }
  return line_.SetResult(AwaitCall(Seconds, Rings::Skip));
}

ResultCode Modem::ModemAnswer(int32_t Seconds) {
  return line_.SetResult(AwaitCall(Seconds, Rings::Answer));
}

void Modem::Releasing(bool HangUp) {
  if (HangUp && line_.OverModem() && FOffHook) OnHook();
}

void Modem::OnHook() {
  FOffHook = 0;
  platform::SleepMs(kGuardTimeMs);
  if (SendCommand(kCmdEscape, 0, false) == kOk) {
    if (ReadReplyLine(kEscapeReplySeconds) == kTimeout) {
      // The escape may have been taken for data; one more try, whatever comes of it.
      SendCommand(kCmdEscape, 0, false);
      ReadReplyLine(kEscapeReplySeconds);
    }
    if (IsWholeLine(ReplyText(), kReplyNoCarrier)) return;  // the line is already down
  }
  platform::SleepMs(kGuardTimeMs);
  if (SendLine(kCmdHangUp) != kOk) return;
  int32_t silences = 0;
  for (;;) {
    const ResultCode read = ReadReplyLine(kHangUpReplySeconds);
    if (read == kOk) {
      const std::string_view reply = ReplyText();
      if (IsWholeLine(reply, kReplyOk) || IsWholeLine(reply, kReplyNoCarrier)) return;
      continue;  // the echo, or anything else the modem says first
    }
    if (read != kTimeout || ++silences >= kHangUpSends) return;
    if (SendLine(kCmdHangUp) != kOk) return;
  }
}

}  // namespace qencom
