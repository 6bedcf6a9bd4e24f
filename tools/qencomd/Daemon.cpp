/*
 * Keeps the running lines in step with the configuration and runs the main loop of the process.
 * Run starts the status listener and the lines, reports readiness, then waits for signals with a
 * one-second tick. SIGHUP goes through Reload to Apply, which ends the lines that changed or
 * vanished and starts those that are absent; SIGTERM and SIGINT end everything. mutex_ guards the
 * map of lines, which the listener's callback reads too. BlockSignals has to be called before Run
 * and before other threads are started.
 */
#include "qencomd/Daemon.h"

#include <signal.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "qencomd/Log.h"
#include "qencomd/Notify.h"

namespace qencom::daemon {
namespace {

// How often the main thread looks at the lines (their ports, the page's figures) when no
// signal comes.
constexpr auto kTick = std::chrono::seconds(1);
// How often the abort flag of a line that is ending is set again (an open clears it).
constexpr auto kAbortInterval = std::chrono::milliseconds(20);
// How long the lines are given to leave their first state before systemd is told: ready.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr long kNanosecondsPerSecond = 1000000000;

// Shared by BlockSignals and Run, because a signal waited for with sigtimedwait must also be
// blocked; otherwise its default action would end the process.
sigset_t TakenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Daemon::Daemon(std::string configPath) : configPath_(std::move(configPath)) {}

Daemon::~Daemon() {
  // The listener's callback holds this, so it is stopped before the members go. After Run this is
  // a second Stop on the same listener.
  if (listener_) listener_->Stop();
}

void Daemon::BlockSignals() {
  const sigset_t signals = TakenSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::vector<LineSnapshot> Daemon::Snapshots() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LineSnapshot> snapshots;
  snapshots.reserve(lines_.size());
  for (const auto& [name, line] : lines_) snapshots.push_back(line->Snapshot());
  return snapshots;
}

// Locks mutex_ itself, so the caller must not hold it.
std::string Daemon::Summary() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t up = 0;
  for (const auto& [name, line] : lines_) up += line->Up() ? 1 : 0;
  return std::to_string(lines_.size()) + " lines: " + std::to_string(up) + " up, " +
         std::to_string(lines_.size() - up) + " down";
}

// The caller holds mutex_. A numbered line gets its own slot, another the lowest one neither used
// nor reserved: with 2 in use and 1 and 3 reserved, that is 4. A line without a slot is logged and
// left out of lines_, so the next Apply tries it again.
void Daemon::StartLine(const LineConfig& config, const std::set<int32_t>& reserved) {
  int32_t slot = config.portNumber;
  if (slot == 0)
    for (int32_t candidate = QENCOM_FIRST_SLOT; candidate <= QENCOM_LAST_SLOT && slot == 0;
         ++candidate)
      if (slots_.count(candidate) == 0 && reserved.count(candidate) == 0) slot = candidate;
  if (slot == 0 || slots_.count(slot) != 0) {
    LogEvent(Priority::kError, "line-not-started",
             {{"line", config.name}, {"error", "no free slot for the line"}});
    return;
  }
  slots_.insert(slot);
  auto line = std::make_unique<Line>(config, slot);
  line->Start();
  lines_[config.name] = std::move(line);
}

void Daemon::StopLines(std::vector<std::unique_ptr<Line>> lines) {
  // All are asked before any is waited for, so that they wind down side by side. The wait below
  // has no time limit.
  for (auto& line : lines) line->RequestStop();
  for (;;) {
    bool all = true;
    for (auto& line : lines)
      if (!line->Finished()) {
        all = false;
        line->Abort();
      }
    if (all) break;
    std::this_thread::sleep_for(kAbortInterval);
  }
  // Locked only now, so that snapshots can go on during the wait; callers must not hold the mutex.
  // A slot is given back after Join, not before, so no new line gets it while the old one is still
  // ending.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& line : lines) {
    line->Join();
    slots_.erase(line->Slot());
  }
}

bool Daemon::ApplyStatus(const StatusConfig& status) {
  if (status_ && *status_ == status) return true;
  // The old listener goes first, since the new one may want the same port.
  if (listener_) listener_->Stop();
  listener_.reset();
  status_ = status;
  if (!status.enabled) return true;
  listener_ = std::make_unique<Listener>([this] { return Snapshots(); });
  std::string error;
  if (!listener_->Start(status.address, status.port, error)) {
    LogEvent(Priority::kError, "status-failed", {{"error", error}});
    listener_.reset();
    return false;
  }
  const bool v6 = status.address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + status.address + "]" : status.address;
  LogEvent(Priority::kInfo, "status-listening",
           {{"url", "http://" + host + ":" + std::to_string(listener_->Port()) + "/"}});
  return true;
}

// Works in two locked steps with StopLines between them, which takes the mutex itself. Ending
// comes before starting so that slots are free again: if a line without a number runs on slot 1
// and a new line asks for port 1, the first is ended and restarted on another slot.
void Daemon::Apply(const Config& config) {
  std::vector<std::unique_ptr<Line>> ending;
  std::set<int32_t> reserved;
  for (const LineConfig& line : config.lines)
    if (line.portNumber != 0) reserved.insert(line.portNumber);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, const LineConfig*> wanted;
    for (const LineConfig& line : config.lines) wanted[line.name] = &line;
    for (auto it = lines_.begin(); it != lines_.end();) {
      const auto found = wanted.find(it->first);
      // A line keeps running only when nothing of it changed and no numbered line wants its
      // slot.
      const bool keep = found != wanted.end() && *found->second == it->second->Config() &&
                        (it->second->Config().portNumber != 0 ||
                         reserved.count(it->second->Slot()) == 0);
      if (keep) {
        ++it;
        continue;
      }
      LogEvent(Priority::kInfo, found == wanted.end() ? "line-removed" : "line-changed",
               {{"line", it->first}});
      ending.push_back(std::move(it->second));
      it = lines_.erase(it);
    }
  }
  StopLines(std::move(ending));
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LineConfig& line : config.lines)
    if (lines_.count(line.name) == 0) StartLine(line, reserved);
}

void Daemon::Reload() {
  notify::Reloading();
  LogEvent(Priority::kInfo, "reload", {{"config", configPath_}});
  const Loaded loaded = LoadConfig(configPath_);
  if (!loaded.config) {
    for (const ConfigError& error : loaded.errors)
      LogEvent(Priority::kError, "config-error", {{"error", error.text}});
    LogEvent(Priority::kError, "reload-refused",
             {{"config", configPath_}, {"errors", static_cast<int64_t>(loaded.errors.size())}});
    // Sent after a refusal too, because systemd waits for readiness once a reload is announced.
    // The old lines run on untouched.
    notify::Ready(Summary());
    return;
  }
  Apply(*loaded.config);
  ApplyStatus(loaded.config->status);
  LogEvent(Priority::kInfo, "reloaded", {{"lines", static_cast<int64_t>(loaded.config->lines.size())}});
  notify::Ready(Summary());
}

// Returns 1 if the status page cannot be started, before any line runs, and 0 after a stop signal.
int Daemon::Run(const Config& config) {
  if (!ApplyStatus(config.status)) return 1;
  Apply(config);
  const auto startLimit = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    bool starting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [name, line] : lines_) starting = starting || !line->Started();
    }
    if (!starting || std::chrono::steady_clock::now() > startLimit) break;
    std::this_thread::sleep_for(kAbortInterval);
  }
  LogEvent(Priority::kInfo, "ready", {{"lines", static_cast<int64_t>(config.lines.size())}});
  notify::Ready(Summary());

  const auto watchdog = notify::WatchdogInterval();
  auto nextWatchdog = std::chrono::steady_clock::now();
  std::string shown;
  const sigset_t signals = TakenSignals();
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kTick);
    if (watchdog) wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(*watchdog));
    // tv_nsec must stay below one second, hence the split: 1 s gives {1, 0} and 500 ms gives {0,
    // 500000000}.
    const timespec interval{static_cast<time_t>(wait.count() / kNanosecondsPerSecond),
                            static_cast<long>(wait.count() % kNanosecondsPerSecond)};
    // A timeout returns -1, which matches no signal below, so the pass just does the tick's work.
    const int taken = ::sigtimedwait(&signals, nullptr, &interval);
    if (taken == SIGTERM || taken == SIGINT) {
      LogEvent(Priority::kInfo, "stopping", {{"signal", taken == SIGTERM ? "SIGTERM" : "SIGINT"}});
      break;
    }
    if (taken == SIGHUP) Reload();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [name, line] : lines_) line->PostTick();
    }
    const std::string summary = Summary();
    if (summary != shown) {
      notify::Status(summary);
      shown = summary;
    }
    if (watchdog && std::chrono::steady_clock::now() >= nextWatchdog) {
      notify::Watchdog();
      nextWatchdog = std::chrono::steady_clock::now() + *watchdog;
    }
  }
  notify::Stopping();
  std::vector<std::unique_ptr<Line>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The listener is still up here, so the emptied pointers must leave the map under the same
    // lock; Snapshots would otherwise follow a null one.
    for (auto& [name, line] : lines_) all.push_back(std::move(line));
    lines_.clear();
  }
  StopLines(std::move(all));
  if (listener_) listener_->Stop();
  LogEvent(Priority::kInfo, "stopped", {});
  return 0;
}

}  // namespace qencom::daemon
