#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velmor {

// A point in wall-clock time, UTC, in 100-nanosecond ticks: fine enough for every stamp the
// program makes, and wide enough (tens of thousands of years) for the far-future instant
// 9999-12-31T23:59:59Z that stands for a pause of automatic recording without end.
using UtcTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using UtcTime = std::chrono::time_point<std::chrono::system_clock, UtcTicks>;

// The one source of time. Intervals use mono_ms, which keeps counting while the computer
// sleeps, so a gap caused by sleep shows as elapsed time; stamps that leave the program use now.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t mono_ms() const = 0;
  virtual UtcTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t mono_ms() const override;
  UtcTime now() const override;

  static std::shared_ptr<SystemClock> shared();
};

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t mono_ms = 0, UtcTime now = UtcTime{}) : mono_ms_(mono_ms), now_(now) {}

  std::uint64_t mono_ms() const override { return mono_ms_.load(); }
  UtcTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moves both readings forward by the same amount.
  void advance(std::chrono::milliseconds by);
  void set_mono_ms(std::uint64_t value) { mono_ms_.store(value); }
  void set_now(UtcTime value) {
    std::lock_guard lock(mutex_);
    now_ = value;
  }

 private:
  std::atomic<std::uint64_t> mono_ms_;
  mutable std::mutex mutex_;
  UtcTime now_;
};

}  // namespace velmor
