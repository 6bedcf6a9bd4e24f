// What the daemon tells systemd (Type=notify): ready, reloading, stopping, the lines up and
// down, and the watchdog's keep-alive when the unit asks for one. Without a notify socket
// (started by hand) each call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qencom::daemon::notify {

void Ready(const std::string& status);
void Reloading();
void Stopping();
void Status(const std::string& status);
// The interval at which the watchdog wants a keep-alive (half of its limit), if it wants one.
std::optional<std::chrono::microseconds> WatchdogInterval();
void Watchdog();

}  // namespace qencom::daemon::notify
