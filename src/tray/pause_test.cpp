#include "tray/pause.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmor::tray::pause {
namespace {

using namespace std::chrono;

UtcTime at(sys_days day, seconds time_of_day) {
  return UtcTime(duration_cast<UtcTicks>(day.time_since_epoch() + time_of_day));
}

// Sets TZ for one test and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(PausedUntil, EndsOfEachChoice) {
  struct Case {
    const char* zone;
    PauseChoice choice;
    UtcTime now;
    UtcTime want;
    const char* what;
  };
  const sys_days day = 2025y / June / 12;
  const Case cases[] = {
      {"UTC", PauseChoice::hour, at(day, 14h + 20min + 5s), at(day, 15h + 20min + 5s), "an hour"},
      {"UTC", PauseChoice::tomorrow, at(day, 23h + 59min + 59s), at(day + days(1), 0s),
       "a second before midnight"},
      {"UTC", PauseChoice::tomorrow, at(day, 0s), at(day + days(1), 0s), "at midnight: a whole day"},
      {"UTC", PauseChoice::tomorrow, at(2024y / December / 31, 18h), at(2025y / January / 1, 0s), "new year"},
      {"UTC", PauseChoice::tomorrow, at(2024y / February / 28, 9h), at(2024y / February / 29, 0s),
       "leap day"},
      // Local midnight of a zone east of UTC lies on the UTC day before.
      {"Asia/Riyadh", PauseChoice::tomorrow, at(day, 10h), at(day, 21h), "UTC+3"},
      // 2024-03-10 00:00 never happens in Havana: the clocks go from 23:59:59 to 01:00.
      {"America/Havana", PauseChoice::tomorrow, at(2024y / March / 9, 17h), at(2024y / March / 10, 17h),
       "a skipped midnight"},
      // 2024-11-03 00:00-01:00 happens twice; the first one is still on daylight time (UTC-4).
      {"America/Havana", PauseChoice::tomorrow, at(2024y / November / 2, 16h), at(2024y / November / 3, 4h),
       "a repeated midnight"},
      {"UTC", PauseChoice::indefinite, at(day, 0s), at(9999y / December / 31, 23h + 59min + 59s), "no end"},
      {"America/Havana", PauseChoice::indefinite, at(1970y / January / 1, 0s),
       at(9999y / December / 31, 23h + 59min + 59s), "no end, whatever the time"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(paused_until(c.choice, c.now), c.want) << c.what << " in " << c.zone;
  }
}

TEST(PausedUntil, KeepsTheFractionOfAnHour) {
  TimeZone zone("UTC");
  const UtcTime now = at(2025y / June / 12, 8h) + duration_cast<UtcTicks>(milliseconds(250));
  EXPECT_EQ(paused_until(PauseChoice::hour, now) - now, duration_cast<UtcTicks>(hours(1)));
  EXPECT_EQ(paused_until(PauseChoice::tomorrow, now), at(2025y / June / 13, 0s));
}

TEST(PausedUntil, TheLastDayThereIsFallsBackToADay) {
  TimeZone zone("UTC");
  const UtcTime now = at(9999y / December / 31, 12h);
  EXPECT_EQ(paused_until(PauseChoice::tomorrow, now), now + duration_cast<UtcTicks>(hours(24)));
}

}  // namespace
}  // namespace velmor::tray::pause
