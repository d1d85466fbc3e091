#include "tray/pause.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>

namespace velmor::tray::pause {
namespace {

using namespace std::chrono;

constexpr auto kHour = seconds(3600);
constexpr auto kDay = seconds(86'400);

// `at` read back in local time is 00:00:00 of `day`.
bool is_local_midnight_of(std::time_t at, const year_month_day& day) {
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return false;
  return local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 &&
         local.tm_year + 1900 == static_cast<int>(day.year()) &&
         local.tm_mon + 1 == static_cast<int>(static_cast<unsigned>(day.month())) &&
         local.tm_mday == static_cast<int>(static_cast<unsigned>(day.day()));
}

// The earliest instant that reads as local midnight of `day`, if there is one. mktime is asked
// with each daylight-saving flag in turn and every answer checked by reading it back: that finds
// both instants of a midnight that happens twice and none of one the clocks skip.
std::optional<std::time_t> local_midnight(const year_month_day& day) {
  std::optional<std::time_t> earliest;
  for (int dst : {-1, 0, 1}) {
    std::tm wanted{};
    wanted.tm_year = static_cast<int>(day.year()) - 1900;
    wanted.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    wanted.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    wanted.tm_isdst = dst;
    const std::time_t at = std::mktime(&wanted);
    if (!is_local_midnight_of(at, day)) continue;
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

UtcTime next_local_midnight(UtcTime now) {
  const UtcTime fallback = now + duration_cast<UtcTicks>(kDay);
  const auto whole = floor<seconds>(now).time_since_epoch().count();
  if (whole < std::numeric_limits<std::time_t>::min() || whole > std::numeric_limits<std::time_t>::max()) {
    return fallback;
  }
  const std::time_t at = static_cast<std::time_t>(whole);
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return fallback;
  const year_month_day today{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                             day(static_cast<unsigned>(local.tm_mday))};
  const year_month_day tomorrow{sys_days(today) + days(1)};
  if (!tomorrow.ok() || tomorrow.year() > year(9999)) return fallback;
  const auto midnight = local_midnight(tomorrow);
  if (!midnight) return fallback;
  return UtcTime(duration_cast<UtcTicks>(seconds(*midnight)));
}

}  // namespace

UtcTime indefinite_end() {
  return UtcTime(duration_cast<UtcTicks>(sys_days(year(9999) / December / 31).time_since_epoch() + hours(23) +
                                         minutes(59) + seconds(59)));
}

UtcTime paused_until(PauseChoice choice, UtcTime now) {
  switch (choice) {
    case PauseChoice::hour:
      return now + duration_cast<UtcTicks>(kHour);
    case PauseChoice::tomorrow:
      return next_local_midnight(now);
    case PauseChoice::indefinite:
      return indefinite_end();
  }
  return indefinite_end();
}

}  // namespace velmor::tray::pause
