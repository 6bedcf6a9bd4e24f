// One station of this host on one port: the line options, the device of the port, the exit
// codes of result codes, and the open that the spy uses (the file commands open their stations
// through the library's file layer).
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
  bool plain = false;  // this station bids in plain mode (BCC) when it sends
  std::string init;  // modem: ';'-separated commands
  std::string dial;  // modem: number to dial, or a whole AT command
  bool answer = false;
  int32_t modemSeconds = 60;
  std::optional<std::chrono::milliseconds> timeout;  // for the remote station to answer
  bool quiet = false;
  bool json = false;
  bool overwrite = false;
  bool followSymlinks = false;  // serve: names may lead out of the directory
  bool sendsBlocks = false;     // the block size is the one sent or asked for, given or not
  bool pacedLine = false;       // a pty that carries the bit rate all the same (a paced cable)
};

// Makes the port open the device, when one is given.
void MapDevice(const LineOptions& line);

std::string DeviceOf(int32_t port);

// Whether device is a pseudo-terminal, which carries bytes as fast as they come whatever bit
// rate it is set to.
bool IsPseudoTerminal(const std::string& device);

// Opens the link at blockSize and makes sure the port really is open; then initialises, dials
// or answers the modem when asked. On failure the link is closed again.
std::optional<Failure> OpenStation(const LineOptions& line, int32_t blockSize);

// The exit code of a result's class.
int ResultExitCode(int32_t result);

}  // namespace qencom::host
