// Every text the modem dialogue sends or looks for, and how a reply line is compared with it.
// The words are those of Hayes-compatible modems; comparisons are case-sensitive.
#pragma once

#include <string_view>

#include "protocol/ControlSequences.h"

namespace qencom::modem {

// Sent.
inline constexpr char kCmdReset[] = "ATZ";
inline constexpr char kCmdAnswer[] = "ATA";
// Sent without a line end: the modem recognises it by the silence around it.
inline constexpr char kCmdEscape[] = "+++";
inline constexpr char kCmdHangUp[] = "ATH0";

// Received.
inline constexpr std::string_view kReplyOk = "OK";
inline constexpr std::string_view kReplyError = "ERROR";
inline constexpr std::string_view kReplyConnect = "CONNECT";
inline constexpr std::string_view kReplyBusy = "BUSY";
// The same report that the frame receiver recognises on a line that has gone down.
inline constexpr std::string_view kReplyNoCarrier = kCarrierLostText;
inline constexpr std::string_view kReplyNoDialtone = "NO DIALTONE";
inline constexpr std::string_view kReplyRing = "RING";

// The separator of the host's initialisation list.
inline constexpr char kCommandSeparator = ';';

inline bool IsWholeLine(std::string_view line, std::string_view word) {
  return line == word;
}
inline bool HasPrefix(std::string_view line, std::string_view word) {
  return line.substr(0, word.size()) == word;
}

}  // namespace qencom::modem
