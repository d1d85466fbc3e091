#include "util/clock.h"
#include "util/utc_stamp.h"

#include <time.h>

#include <cstdio>
#include <ctime>

namespace velmor {

std::uint64_t SystemClock::mono_ms() const {
  // CLOCK_BOOTTIME counts through suspend, unlike CLOCK_MONOTONIC.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

UtcTime SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<UtcTicks>(std::chrono::nanoseconds(ts.tv_nsec))};
}

std::shared_ptr<SystemClock> SystemClock::shared() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

void ManualClock::advance(std::chrono::milliseconds by) {
  mono_ms_.fetch_add(static_cast<std::uint64_t>(by.count()));
  std::lock_guard lock(mutex_);
  now_ += by;
}

std::string utc_stamp(UtcTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return stamp;
}

}  // namespace velmor
