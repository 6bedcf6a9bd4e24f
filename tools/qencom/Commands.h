// The host's commands that are not file transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cable/Cable.h"
#include "qencom/Report.h"
#include "qencom/Station.h"

namespace qencom::host {

struct CableCommand {
  int32_t rate = 0;
  uint32_t latencyMs = 0;
  double bitErrorRate = 0;
  double dropRate = 0;
  uint64_t seed = 1;
  std::string pathsFile;  // receives the two device paths, one a line
  std::string linkA;      // symbolic links made to the two ends
  std::string linkB;
  bool quiet = false;
};
// Runs a pty cable until interrupted.
int RunCable(const CableCommand& command);
// Makes the project's pty cable in line, or says on standard error why there is none (the
// machine offers no pseudo-terminals); false then.
bool MakeCable(const cable::Options& options, std::optional<cable::PtyCable>& line);

struct DemoCommand {
  int32_t rate = 115200;
  int32_t block = 128;
  uint64_t bytes = 64 * 1024;
  bool quiet = false;
  bool json = false;
};
// A cable, a receiving and a sending station in this process, and a sample file between them.
int RunDemo(const DemoCommand& command);

struct SpyCommand {
  std::string a;  // a port number or a device path
  std::string b;
  int32_t rate = 9600;
  bool noFlow = false;
  int32_t block = 0;  // 0: learnt from the traffic
  bool raw = false;
  bool json = false;
  bool noData = false;  // the events without the dump of each frame's data
  std::string pcap;     // a capture file of the events, when named
  double seconds = 0;   // 0: until interrupted
};
int RunSpy(const SpyCommand& command);

struct PortsCommand {
  bool json = false;
  std::string sysfs = "/sys";  // where the machine's devices are described
};
int RunPorts(const PortsCommand& command);

struct StatusCommand {
  std::string url = "http://127.0.0.1:8470/";  // a qencomd's status listener
};
// Prints the lines of a running daemon as a table.
int RunStatus(const StatusCommand& command);

}  // namespace qencom::host
