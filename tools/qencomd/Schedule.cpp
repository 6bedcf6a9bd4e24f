#include "qencomd/Schedule.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace qencom::daemon {
namespace {

constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr int kHoursPerDay = 24;
// Days looked ahead for a time of day: today's may have gone, and tomorrow's may be skipped
// by a change of the clock.
constexpr int kDaysAhead = 3;

struct LocalStamp {
  int year, month, day, second;  // second of the day
  auto operator<=>(const LocalStamp&) const = default;
};

LocalStamp StampOf(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  return {local.tm_year, local.tm_mon, local.tm_mday,
          local.tm_hour * kSecondsPerHour + local.tm_min * kSecondsPerMinute + local.tm_sec};
}

std::time_t Make(std::tm date, int secondOfDay, int isDst) {
  date.tm_hour = secondOfDay / kSecondsPerHour;
  date.tm_min = secondOfDay % kSecondsPerHour / kSecondsPerMinute;
  date.tm_sec = secondOfDay % kSecondsPerMinute;
  date.tm_isdst = isDst;
  return std::mktime(&date);
}

// The instant the local clock shows secondOfDay on the date; within a gap of a change, the
// change itself; of a time shown twice, the first.
std::time_t AtLocal(const std::tm& date, int secondOfDay) {
  const LocalStamp wanted{date.tm_year, date.tm_mon, date.tm_mday, secondOfDay};
  std::optional<std::time_t> shown;
  for (int isDst : {0, 1}) {
    const std::time_t candidate = Make(date, secondOfDay, isDst);
    if (StampOf(candidate) == wanted && (!shown || candidate < *shown)) shown = candidate;
  }
  if (shown) return *shown;
  // Skipped: the two readings lie on either side of the change; the first instant whose local
  // time is past the wanted one is the change.
  std::time_t low = std::min(Make(date, secondOfDay, 0), Make(date, secondOfDay, 1));
  std::time_t high = std::max(Make(date, secondOfDay, 0), Make(date, secondOfDay, 1));
  while (low < high) {
    const std::time_t middle = low + (high - low) / 2;
    if (StampOf(middle) < wanted)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

}  // namespace

std::optional<int> ParseTimeOfDay(const std::string& text) {
  int hours = 0, minutes = 0, seconds = 0;
  char rest = 0;
  int consumed = 0;
  const bool withSeconds =
      std::sscanf(text.c_str(), "%2d:%2d:%2d%n%c", &hours, &minutes, &seconds, &consumed,
                  &rest) == 3 && consumed == static_cast<int>(text.size()) && text.size() == 8;
  if (!withSeconds) {
    seconds = 0;
    consumed = 0;
    if (std::sscanf(text.c_str(), "%2d:%2d%n%c", &hours, &minutes, &consumed, &rest) != 2 ||
        consumed != static_cast<int>(text.size()) || text.size() != 5)
      return std::nullopt;
  }
  if (hours < 0 || hours >= kHoursPerDay || minutes < 0 || minutes >= kSecondsPerMinute ||
      seconds < 0 || seconds >= kSecondsPerMinute)
    return std::nullopt;
  return hours * kSecondsPerHour + minutes * kSecondsPerMinute + seconds;
}

Clock::time_point NextRun(const Schedule& schedule, Clock::time_point since,
                          Clock::time_point now) {
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point candidate) {
    if (!next || candidate < *next) next = candidate;
  };
  if (schedule.every.count() > 0) consider(since + schedule.every);
  if (!schedule.secondsOfDay.empty()) {
    const std::time_t start = Clock::to_time_t(since);
    std::tm day{};
    ::localtime_r(&start, &day);
    bool found = false;
    for (int ahead = 0; ahead < kDaysAhead && !found; ++ahead) {
      // Noon normalises the date without touching the hours a change moves.
      std::tm date = day;
      date.tm_mday += ahead;
      date.tm_hour = kHoursPerDay / 2;
      date.tm_min = date.tm_sec = 0;
      date.tm_isdst = -1;
      std::mktime(&date);
      for (int second : schedule.secondsOfDay) {
        const auto candidate = Clock::from_time_t(AtLocal(date, second));
        if (candidate <= since) continue;
        consider(candidate);
        found = true;
      }
    }
  }
  if (!next) return Clock::time_point::max();
  return std::max(*next, now);
}

}  // namespace qencom::daemon
