// When a polling line calls: at times of day on the local clock, every so many seconds, or
// both. The local clock has days of 23 and 25 hours; a time of day that a change skips is
// taken at the change, and one that a change repeats is taken once, at its first occurrence.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qencom::daemon {

using Clock = std::chrono::system_clock;

struct Schedule {
  std::vector<int> secondsOfDay;        // sorted, each 0..86399
  std::chrono::seconds every{0};        // 0: no interval

  bool Empty() const { return secondsOfDay.empty() && every.count() == 0; }
  bool operator==(const Schedule&) const = default;
};

// "HH:MM" or "HH:MM:SS" as seconds since midnight, or nothing for a text that is no time.
std::optional<int> ParseTimeOfDay(const std::string& text);

// The first run after since (the last run, or the line's start). A run whose time went by
// while the line was busy is due at once: the result is then not before now.
Clock::time_point NextRun(const Schedule& schedule, Clock::time_point since, Clock::time_point now);

}  // namespace qencom::daemon
