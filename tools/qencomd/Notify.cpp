/*
 * Wraps sd_notify and sd_watchdog_enabled; the 0 passed first leaves systemd's environment
 * variables set, so that later calls still find them.
 */
#include "qencomd/Notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace qencom::daemon::notify {

void Ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void Reloading() {
  sd_notify(0, "RELOADING=1");
}

void Stopping() {
  sd_notify(0, "STOPPING=1");
}

void Status(const std::string& status) {
  sd_notify(0, ("STATUS=" + status).c_str());
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t limit = 0;
  // An error (negative) counts as no watchdog. The limit is in microseconds: 30000000 gives
  // 15000000, a keep-alive every 15 s.
  if (sd_watchdog_enabled(0, &limit) <= 0 || limit == 0) return std::nullopt;
  return std::chrono::microseconds(limit / 2);
}

void Watchdog() {
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace qencom::daemon::notify
