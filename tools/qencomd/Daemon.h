// The daemon: its lines by name, the status listener, and the main thread's loop that takes
// the signals (reload, end), ticks the lines and keeps systemd informed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qencomd/Config.h"
#include "qencomd/Line.h"
#include "qencomd/Listener.h"

namespace qencom::daemon {

class Daemon {
 public:
  explicit Daemon(std::string configPath);
  ~Daemon();

  // Blocks the signals the main thread takes; call before any other thread starts.
  static void BlockSignals();
  // Runs the configuration until SIGTERM or SIGINT; the exit status.
  int Run(const Config& config);

 private:
  void Apply(const Config& config);
  void Reload();
  void StartLine(const LineConfig& config, const std::set<int32_t>& reserved);
  // Ends the lines, each as a broken-off transfer, and waits for their threads.
  void StopLines(std::vector<std::unique_ptr<Line>> lines);
  bool ApplyStatus(const StatusConfig& status);
  std::vector<LineSnapshot> Snapshots();
  std::string Summary();

  const std::string configPath_;
  std::mutex mutex_;  // lines_ and slots_; the listener's threads read them
  std::map<std::string, std::unique_ptr<Line>> lines_;
  std::set<int32_t> slots_;
  std::optional<StatusConfig> status_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qencom::daemon
