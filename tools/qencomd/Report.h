// What the listener serves, from the lines' snapshots: /status as JSON, /metrics in the
// Prometheus text format, and the page at / that shows /status.
#pragma once

#include <string>
#include <vector>

#include "qencomd/Line.h"

namespace qencom::daemon {

std::string StatusJson(const std::vector<LineSnapshot>& lines, Clock::time_point started,
                       Clock::time_point now);
std::string MetricsText(const std::vector<LineSnapshot>& lines, Clock::time_point now);
// The page: plain HTML, CSS and a little JavaScript, nothing fetched from elsewhere.
const std::string& StatusPage();

// A time as RFC 3339 in UTC, to the second.
std::string Rfc3339(Clock::time_point time);

}  // namespace qencom::daemon
