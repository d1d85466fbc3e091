#include "capture/restart.h"

#include <algorithm>

namespace velmor::capture {

std::string_view failure_name(RestartFailure failure) {
  return failure == RestartFailure::AttemptWedged ? "AttemptWedged" : "BudgetExhausted";
}

void RestartGate::arm() {
  std::lock_guard lock(mutex_);
  if (state_ != State::stopped) state_ = State::armed;
}

bool RestartGate::rearm() {
  std::lock_guard lock(mutex_);
  if (state_ != State::exhausted) return false;
  state_ = State::armed;
  failures_in_a_row_ = 0;
  return true;
}

std::optional<RestartRequest> RestartGate::begin() {
  std::lock_guard lock(mutex_);
  if (state_ != State::armed) return std::nullopt;
  failures_in_a_row_ = 0;
  attempt_id_ = ++attempt_counter_;
  state_ = State::restarting;
  return RestartRequest{attempt_id_, RestartRequest::Step::wait, policy_.first_delay};
}

void RestartGate::stop() {
  std::lock_guard lock(mutex_);
  state_ = State::stopped;
}

bool RestartGate::attempt_opened(std::uint64_t attempt_id) {
  std::lock_guard lock(mutex_);
  if (state_ != State::restarting || attempt_id_ != attempt_id) return false;
  state_ = State::armed;
  failures_in_a_row_ = 0;
  return true;
}

RestartRequest RestartGate::attempt_failed(std::uint64_t attempt_id) {
  std::lock_guard lock(mutex_);
  if (state_ != State::restarting || attempt_id_ != attempt_id) {
    return {attempt_id, RestartRequest::Step::superseded, {}};
  }
  if (failures_in_a_row_ >= policy_.most_failures) {
    state_ = State::exhausted;
    return {attempt_id, RestartRequest::Step::give_up, {}};
  }
  // base × 2^failures, capped; the shift is bounded so a large budget cannot overflow it.
  const auto factor = std::int64_t{1} << std::min<std::uint32_t>(failures_in_a_row_, 20);
  const auto delay = std::min(policy_.base_delay * factor, policy_.longest_delay);
  ++failures_in_a_row_;
  attempt_id_ = ++attempt_counter_;
  return {attempt_id_, RestartRequest::Step::wait,
          std::chrono::duration_cast<std::chrono::milliseconds>(delay)};
}

bool RestartGate::attempt_wedged(std::uint64_t attempt_id) {
  std::lock_guard lock(mutex_);
  if (state_ != State::restarting || attempt_id_ != attempt_id) return false;
  state_ = State::exhausted;
  return true;
}

RestartGate::State RestartGate::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t RestartGate::attempt_id() const {
  std::lock_guard lock(mutex_);
  return attempt_id_;
}

std::uint32_t RestartGate::failures_in_a_row() const {
  std::lock_guard lock(mutex_);
  return failures_in_a_row_;
}

bool wait_until(std::chrono::milliseconds delay, const StopTest& stop) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  if (stop()) return true;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, restart::kSlice));
    if (stop()) return true;
  }
}

}  // namespace velmor::capture
