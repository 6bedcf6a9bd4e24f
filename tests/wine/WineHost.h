// The Windows build under Wine, from the Linux suite: a private prefix in the build tree with one
// wineserver kept alive for the run, COM ports of the prefix mapped to ptys, and the Windows test
// host started for one case while the test plays the remote station on the pty's master.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qencom::testing {

// Why the Windows build cannot be run here, or nothing when it can. Prepares the prefix on
// first use (slow: Wine creates it) and starts the persistent wineserver.
std::optional<std::string> WineUnavailable();

// The build of the Windows library, and the host programs beside it.
std::string WindowsBuildDir();
std::string WindowsHostDir();
// The Windows path (Z:\...) of a Linux path.
std::string WindowsPath(const std::string& path);

// Runs a program of the prefix (wine reg, for instance) to its end; its exit code.
int RunWine(const std::vector<std::string>& arguments);

// A COM port of the prefix that opens the given device: the first free number from 20 up.
class WineComPort {
 public:
  explicit WineComPort(const std::string& device);
  ~WineComPort();
  WineComPort(const WineComPort&) = delete;
  WineComPort& operator=(const WineComPort&) = delete;
  int Number() const { return number_; }

 private:
  int number_ = 0;
  std::string link_;
};

// One run of a Windows program under Wine, with the modem-line shim preloaded; its standard
// output is read line by line.
class WineProcess {
 public:
  explicit WineProcess(const std::vector<std::string>& arguments);
  ~WineProcess();  // kills the program if it still runs
  WineProcess(const WineProcess&) = delete;
  WineProcess& operator=(const WineProcess&) = delete;

  // The next line of output (without its line end), or nothing when the program ended or the
  // time passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the program to end; every line it wrote after the last ReadLine, and its exit
  // code (-1 when it had to be killed after timeout).
  int Wait(std::chrono::milliseconds timeout, std::vector<std::string>* rest = nullptr);

 private:
  int pid_ = -1;
  int output_ = -1;
  std::string pending_;
  bool ended_ = false;
  int exitCode_ = -1;
};

// Runs the Windows test host for one case to its end: its lines, and its exit code.
struct HostRun {
  std::vector<std::string> lines;
  int exitCode = -1;
};
HostRun RunHost(const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Time Wine may take to start a program (the prefix is warm, but the machine may be loaded).
inline constexpr std::chrono::seconds kWineStartLimit{90};

}  // namespace qencom::testing
