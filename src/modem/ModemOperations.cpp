// Checking, initialising, dialing, answering and hanging up a Hayes-compatible modem.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "link/QENCOM.h"
#include "modem/AtVocabulary.h"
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

ResultCode SendLine(TMdQencom& link, const char* text) {
  return link.SendCommand(text, 0, true);
}

// The first try that succeeds ends the tries; a pause follows each failed one.
ResultCode CheckWithRetries(TMdQencom& link, const char* command) {
  ResultCode result = kOk;
  for (int32_t attempt = 0; attempt < kInitTries; ++attempt) {
    result = link.ModemCheck(command);
    if (result == kOk || result == kAborted) break;
    platform::SleepMs(kRetryPauseMs);
  }
  return result;
}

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

enum class Rings { Skip, Answer };

}  // namespace

// The steps the modem operations share; they reach into the link's reply buffer and port.
struct TMdQencom::ModemSteps {
  // The reply lines of the operations go to the link's work buffer.
  static ResultCode ReadReplyLine(TMdQencom& link, int32_t seconds) {
    return link.ReadReply(reinterpret_cast<char*>(link.FRecvBuf.data()), seconds, kRecvBufSize);
  }

  // The frame receiver shares the buffer and leaves no terminator, so the search is bounded.
  static std::string_view ReplyText(const TMdQencom& link) {
    const auto& buffer = link.FRecvBuf;
    const auto end = std::find(buffer.begin(), buffer.end(), uint8_t{0});
    return std::string_view(reinterpret_cast<const char*>(buffer.data()),
                            static_cast<size_t>(end - buffer.begin()));
  }

  // DTR first, then RTS, in both directions.
  static void SetModemLines(TMdQencom& link, uint8_t level) {
    if (!link.FComm) return;
    link.FComm->SetDtr(level);
    link.FComm->SetRts(level);
  }

  // Reads reply lines until one settles the call; a connection leaves the modem off hook.
  static ResultCode AwaitCall(TMdQencom& link, int32_t seconds, Rings rings) {
    int32_t ringCount = 0;
    for (;;) {
      const ResultCode read = ReadReplyLine(link, seconds);
      if (read != kOk) return read;
      const std::string_view line = ReplyText(link);
      if (rings == Rings::Answer && HasPrefix(line, kReplyRing)) {
        if (ringCount >= kRingsBeforeAnswer) link.SendCommand(kCmdAnswer, 0, true);
        ++ringCount;
        continue;
      }
      if (const std::optional<ResultCode> outcome = CallOutcome(line)) {
        if (*outcome == kOk) link.FOffHook = 1;
        return *outcome;
      }
    }
  }
};

ResultCode TMdQencom::ModemCheck(const char* Text) {
  if (Text == nullptr) return FResult = kPortError;
  // The modem is addressed with its lines down; they go up again whatever it answered.
  ModemSteps::SetModemLines(*this, kLineLow);
  FResult = SendLine(*this, Text);
  int32_t silences = 0;
  while (FResult == kOk) {
    const ResultCode read = ModemSteps::ReadReplyLine(*this, kCheckReplySeconds);
    if (read == kOk) {
      const std::string_view line = ModemSteps::ReplyText(*this);
      if (line == Text) continue;  // the modem's echo of the command
      if (IsWholeLine(line, kReplyOk)) break;
      if (IsWholeLine(line, kReplyError)) {
        FResult = kModemError;
        break;
      }
    } else if (read != kTimeout) {
      FResult = read;
    } else if (++silences >= kCheckSends) {
      FResult = kModemSilent;
    } else {
      FResult = SendLine(*this, Text);
    }
  }
  ModemSteps::SetModemLines(*this, kLineHigh);
  return FResult;
}

ResultCode TMdQencom::ModemInit(const char* Commands) {
  FResult = CheckWithRetries(*this, kCmdReset);
  if (FResult != kOk) return FResult;
  const std::string_view list = Trimmed(Commands);
  if (list.empty()) return FResult;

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
      FResult = CheckWithRetries(*this, command.c_str());
      if (FResult != kOk) return FResult;
    }
    command.clear();
    platform::SleepMs(kCommandPauseMs);
  }
  return FResult;
}

ResultCode TMdQencom::ModemDial(const char* DialCommand, int32_t Seconds, const char* Commands) {
  if (Commands != nullptr) {
    FResult = ModemInit(Commands);
    if (FResult != kOk) return FResult;
  }
  if (DialCommand != nullptr) {
    FResult = SendLine(*this, DialCommand);
    if (FResult != kOk) return FResult;
  }
  return FResult = ModemSteps::AwaitCall(*this, Seconds, Rings::Skip);
}

ResultCode TMdQencom::ModemAnswer(int32_t Seconds) {
  return FResult = ModemSteps::AwaitCall(*this, Seconds, Rings::Answer);
}

void TMdQencom::OnHook() {
  FOffHook = 0;
  platform::SleepMs(kGuardTimeMs);
  if (SendCommand(kCmdEscape, 0, false) == kOk) {
    if (ModemSteps::ReadReplyLine(*this, kEscapeReplySeconds) == kTimeout) {
      // The escape may have been taken for data; one more try, whatever comes of it.
      SendCommand(kCmdEscape, 0, false);
      ModemSteps::ReadReplyLine(*this, kEscapeReplySeconds);
    }
    if (IsWholeLine(ModemSteps::ReplyText(*this), kReplyNoCarrier))
      return;  // the line is already down
  }
  platform::SleepMs(kGuardTimeMs);
  if (SendLine(*this, kCmdHangUp) != kOk) return;
  int32_t silences = 0;
  for (;;) {
    const ResultCode read = ModemSteps::ReadReplyLine(*this, kHangUpReplySeconds);
    if (read == kOk) {
      const std::string_view line = ModemSteps::ReplyText(*this);
      if (IsWholeLine(line, kReplyOk) || IsWholeLine(line, kReplyNoCarrier)) return;
      continue;  // the echo, or anything else the modem says first
    }
    if (read != kTimeout || ++silences >= kHangUpSends) return;
    if (SendLine(*this, kCmdHangUp) != kOk) return;
  }
}

}  // namespace qencom
