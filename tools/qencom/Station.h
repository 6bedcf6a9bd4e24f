// One station of this host on one port: the line options, the open with a clear reason when the
// device cannot be had, the modem dialogue, the messages for result codes, and the ways of
// ending a link so that the remote station stops at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qencom/Exit.h"

namespace qencom::host {

struct LineOptions {
  int32_t port = 1;
  std::string device;  // maps the port to this device when given
  int32_t rate = 9600;
  int32_t block = 128;
  bool blockGiven = false;  // the user chose the block size
  bool noFlow = false;
  std::string init;  // modem: ';'-separated commands
  std::string dial;  // modem: number to dial, or a whole AT command
  bool answer = false;
  int32_t modemSeconds = 60;
  std::optional<std::chrono::milliseconds> timeout;  // for the remote station to answer
  bool quiet = false;
  bool json = false;
  bool overwrite = false;
};

// Sets QENCOM_COM<port> to the device when one is given. Call before other threads start.
void MapDevice(const LineOptions& line);

std::string DeviceOf(int32_t port);

// Opens the link at blockSize and makes sure the port really is open; then initialises, dials
// or answers the modem when asked. On failure the link is closed again.
std::optional<Failure> OpenStation(const LineOptions& line, int32_t blockSize);

// "what: (result N: meaning)", with the exit code of the result's class.
Failure ResultFailure(const std::string& what, int32_t result);

// The failure for a wait that the abort ended: interrupted, or the time limit ran out.
Failure AbortFailure(const std::string& waitingFor, bool expired,
                     std::optional<std::chrono::milliseconds> limit);

// Receiving side: sends the disconnect at once, then closes as after the remote station's end
// of transmission, so that the close sends the disconnect sequence too.
void EndAsReceiver(int32_t port);
// Either side, for a station that listens again right afterwards: the disconnect twice at once,
// then the close without end sequences or pauses. The full close of a receiving link repeats
// the disconnect for two more seconds, and a repetition that arrives after the remote station
// has gone meets the next station's bid for the line and makes it fail.
void EndAtOnce(int32_t port);
// Sending side: sends the disconnect at once and closes without further end sequences.
void EndAsSender(int32_t port);
// The remote station has ended the link already: close without end sequences or pauses.
void CloseQuietly(int32_t port);

}  // namespace qencom::host
