// A polling line's times: times of day on the local clock across midnight and across both
// changes of daylight saving time, and an interval.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qencomd/Schedule.h"

namespace qencom::daemon {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Central European time by its rule, so that the test needs no time-zone database: the clock
// goes from 02:00 to 03:00 on the last Sunday of March and from 03:00 back to 02:00 on the last
// Sunday of October.
class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    hadTz_ = old != nullptr;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // An instant given in UTC.
  static Clock::time_point Utc(int year, int month, int day, int hour, int minute) {
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    return Clock::from_time_t(::timegm(&utc));
  }

  static Schedule At(std::initializer_list<const char*> times) {
    Schedule schedule;
    for (const char* time : times) schedule.secondsOfDay.push_back(*ParseTimeOfDay(time));
    std::sort(schedule.secondsOfDay.begin(), schedule.secondsOfDay.end());
    return schedule;
  }

  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(ScheduleTest, ParsesTimesOfDay) {
  EXPECT_EQ(ParseTimeOfDay("00:00"), 0);
  EXPECT_EQ(ParseTimeOfDay("23:59"), 23 * 3600 + 59 * 60);
  EXPECT_EQ(ParseTimeOfDay("07:05:09"), 7 * 3600 + 5 * 60 + 9);
  for (const char* bad : {"24:00", "7:05", "12:60", "12:00:60", "12:00 ", "noon", "", "12-00"})
    EXPECT_FALSE(ParseTimeOfDay(bad)) << bad;
}

TEST_F(ScheduleTest, ADaysTimesAcrossMidnight) {
  const Schedule schedule = At({"23:30", "00:15", "06:00"});
  // 2027-01-15 in winter, UTC+1: 23:40 local is 22:40 UTC.
  struct Step {
    Clock::time_point since, expected;
  } steps[] = {
      {Utc(2027, 1, 15, 22, 40), Utc(2027, 1, 15, 23, 15)},  // 00:15 of the next day
      {Utc(2027, 1, 15, 23, 15), Utc(2027, 1, 16, 5, 0)},    // then 06:00
      {Utc(2027, 1, 16, 5, 0), Utc(2027, 1, 16, 22, 30)},    // then 23:30
      {Utc(2027, 1, 16, 22, 30), Utc(2027, 1, 16, 23, 15)},  // and past midnight again
  };
  for (const Step& step : steps)
    EXPECT_EQ(NextRun(schedule, step.since, step.since), step.expected);
}

TEST_F(ScheduleTest, ATimeTheSpringChangeSkipsRunsAtTheChange) {
  // 2027-03-28: 02:00 CET (01:00 UTC) becomes 03:00 CEST; 02:30 does not exist that night.
  const Schedule schedule = At({"02:30"});
  const auto since = Utc(2027, 3, 27, 12, 0);
  const auto run = NextRun(schedule, since, since);
  EXPECT_EQ(run, Utc(2027, 3, 28, 1, 0));
  // The next night has its 02:30 again, in summer time (00:30 UTC).
  EXPECT_EQ(NextRun(schedule, run, run), Utc(2027, 3, 29, 0, 30));
}

TEST_F(ScheduleTest, ATimeTheAutumnChangeRepeatsRunsOnce) {
  // 2027-10-31: 03:00 CEST (01:00 UTC) becomes 02:00 CET; 02:30 comes at 00:30 and 01:30 UTC.
  const Schedule schedule = At({"02:30"});
  const auto since = Utc(2027, 10, 30, 12, 0);
  const auto run = NextRun(schedule, since, since);
  EXPECT_EQ(run, Utc(2027, 10, 31, 0, 30));
  EXPECT_EQ(NextRun(schedule, run, run), Utc(2027, 11, 1, 1, 30));
}

TEST_F(ScheduleTest, ADayOfTheChangeKeepsItsOtherTimes) {
  // 23 hours that day: 01:00 and 04:00 local are 00:00 and 02:00 UTC.
  const Schedule schedule = At({"01:00", "04:00"});
  const auto since = Utc(2027, 3, 27, 23, 30);
  const auto first = NextRun(schedule, since, since);
  EXPECT_EQ(first, Utc(2027, 3, 28, 0, 0));
  EXPECT_EQ(NextRun(schedule, first, first), Utc(2027, 3, 28, 2, 0));
}

TEST_F(ScheduleTest, AnIntervalCountsFromTheLastRun) {
  Schedule schedule;
  schedule.every = seconds(2);
  const auto since = Utc(2027, 6, 1, 10, 0);
  EXPECT_EQ(NextRun(schedule, since, since), since + seconds(2));
  // A run that was due while the line was busy is due at once.
  EXPECT_EQ(NextRun(schedule, since, since + seconds(9)), since + seconds(9));
}

TEST_F(ScheduleTest, TheEarlierOfTimesAndInterval) {
  Schedule schedule = At({"12:00"});
  schedule.every = hours(2);
  // 10:30 local (09:30 UTC in summer): the interval's 12:30 comes after 12:00.
  const auto since = Utc(2027, 6, 1, 8, 30);
  EXPECT_EQ(NextRun(schedule, since, since), Utc(2027, 6, 1, 10, 0));
  // A shorter interval comes first.
  schedule.every = minutes(20);
  EXPECT_EQ(NextRun(schedule, since, since), since + minutes(20));
}

TEST_F(ScheduleTest, AnEmptyScheduleNeverRuns) {
  const auto now = Utc(2027, 6, 1, 8, 30);
  EXPECT_EQ(NextRun(Schedule{}, now, now), Clock::time_point::max());
}

}  // namespace
}  // namespace qencom::daemon
