// The host's exit codes, one per class of failure, and the failure that carries one.
#pragma once

#include <string>

namespace qencom::host {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,       // anything the classes below do not cover
  kExitUsage = 2,         // a wrong command line
  kExitFile = 3,          // a local file: unreadable, unwritable, exists, too large
  kExitPort = 4,          // the serial device cannot be opened or fails
  kExitNoPeer = 5,        // nobody answered within the time limit
  kExitPeerEnded = 6,     // the remote station ended, disconnected or refused the transfer
  kExitProtocol = 7,      // the transfer broke: damaged blocks, a record that does not fit
  kExitModem = 8,         // the modem refused, was busy, found no carrier or stayed silent
  kExitInterrupted = 130  // SIGINT or SIGTERM ended the transfer
};

struct ExitCodeMeaning {
  int code;
  const char* meaning;
};

inline constexpr ExitCodeMeaning kExitCodeMeanings[] = {
    {kExitOk, "success"},
    {kExitFailure, "other failure"},
    {kExitUsage, "wrong command line"},
    {kExitFile, "local file error (unreadable, unwritable, exists, too large)"},
    {kExitPort, "the serial device cannot be opened or failed"},
    {kExitNoPeer, "no remote station answered within the time limit"},
    {kExitPeerEnded, "the remote station ended, disconnected or refused"},
    {kExitProtocol, "the transfer broke (damaged blocks, a record that does not fit)"},
    {kExitModem, "the modem refused, was busy, found no carrier or stayed silent"},
    {kExitInterrupted, "interrupted by SIGINT or SIGTERM"},
};

// A failure as the user reads it: what happened, and the exit code of its class.
struct Failure {
  int exitCode = kExitFailure;
  std::string message;
};

}  // namespace qencom::host
