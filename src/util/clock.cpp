#include "util/clock.h"

#include <time.h>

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

}  // namespace velmor
