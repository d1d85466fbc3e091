#include "capture/restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// An opened source that tells on which thread it was released.
struct Released {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::thread::id on;
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return released; });
  }
};
struct Opened {
  explicit Opened(std::shared_ptr<Released> r) : released(std::move(r)) {}
  ~Opened() {
    {
      std::lock_guard lock(released->mutex);
      released->released = true;
      released->on = std::this_thread::get_id();
    }
    released->cv.notify_all();
  }
  std::shared_ptr<Released> released;
};
using Source = std::unique_ptr<Opened>;

// A job whose attempts follow a script: fail, open, or hang until released.
struct Script {
  enum class Step { fail, open, hang, panic };
  std::mutex mutex;
  std::vector<Step> steps;
  std::vector<Steady::time_point> attempts;
  std::promise<void> unhang;
  std::shared_future<void> unhung = unhang.get_future().share();
  std::shared_ptr<Released> last = std::make_shared<Released>();

  std::shared_ptr<OpenJob<Source>> job() {
    return std::make_shared<OpenJob<Source>>([this]() -> Result<Source, CaptureError> {
      Step step;
      {
        std::lock_guard lock(mutex);
        step = attempts.size() < steps.size() ? steps[attempts.size()] : Step::fail;
        attempts.push_back(Steady::now());
      }
      switch (step) {
        case Step::fail:
          return unexpected(CaptureError::no_microphone());
        case Step::panic:
          throw std::runtime_error("job broke");
        case Step::hang:
          unhung.wait();
          [[fallthrough]];
        case Step::open:
          return std::make_unique<Opened>(last);
      }
      return unexpected(CaptureError::no_microphone());
    });
  }
  std::size_t attempt_count() {
    std::lock_guard lock(mutex);
    return attempts.size();
  }
};

RestartPolicy fast_policy() {
  // The program's policy at a tenth of its pace; the wedge deadline shorter still.
  return RestartPolicy{50ms, 30ms, 200ms, 300ms, 5};
}

TEST(RestartGate, FailedAttemptsAreSpacedByTheBudget) {
  RestartGate gate{RestartPolicy{}};
  gate.arm();
  auto request = gate.begin();
  ASSERT_TRUE(request);
  std::vector<std::int64_t> delays{request->delay.count()};
  for (;;) {
    request = gate.attempt_failed(request->attempt_id);
    if (request->step != RestartRequest::Step::wait) break;
    delays.push_back(request->delay.count());
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{500, 300, 600, 1200, 2000, 2000}));
  EXPECT_EQ(request->step, RestartRequest::Step::give_up);
  EXPECT_EQ(gate.state(), RestartGate::State::exhausted);
  EXPECT_EQ(RestartPolicy{}.attempt_deadline, 5000ms);  // an attempt is wedged after 5 s
  EXPECT_FALSE(gate.begin());
}

TEST(RestartGate, OnlyTheCurrentAttemptMovesTheGate) {
  RestartGate gate{RestartPolicy{}};
  EXPECT_FALSE(gate.begin());  // idle: not armed yet
  gate.arm();
  auto first = *gate.begin();
  EXPECT_FALSE(gate.begin());  // already restarting
  auto second = gate.attempt_failed(first.attempt_id);
  EXPECT_FALSE(gate.attempt_opened(first.attempt_id));
  EXPECT_EQ(gate.attempt_failed(first.attempt_id).step, RestartRequest::Step::superseded);
  EXPECT_TRUE(gate.attempt_opened(second.attempt_id));
  EXPECT_EQ(gate.state(), RestartGate::State::armed);
  EXPECT_EQ(gate.failures_in_a_row(), 0u);
  gate.stop();
  EXPECT_FALSE(gate.begin());
  EXPECT_FALSE(gate.attempt_wedged(gate.attempt_id()));
}

TEST(Restart, FailingAttemptsRunTheBudgetOut) {
  Script script;
  RestartGate gate{fast_policy()};
  gate.arm();
  const auto began = Steady::now();
  auto outcome = restart_source<Source>(gate, fast_policy().attempt_deadline, *gate.begin(), script.job(),
                                        [] { return false; });
  ASSERT_TRUE(std::holds_alternative<RestartFailure>(outcome));
  EXPECT_EQ(std::get<RestartFailure>(outcome), RestartFailure::BudgetExhausted);
  EXPECT_EQ(gate.state(), RestartGate::State::exhausted);
  ASSERT_EQ(script.attempt_count(), 6u);
  // Waits of 50, 30, 60, 120, 200 and 200 ms before the attempts.
  const std::vector<std::int64_t> want{50, 30, 60, 120, 200, 200};
  auto previous = began;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(script.attempts[i] - previous).count();
    // Never sooner; how much later depends on how busy the machine is.
    EXPECT_GE(gap, want[i]) << "attempt " << i + 1;
    previous = script.attempts[i];
  }
}

TEST(Restart, AWedgedAttemptEndsTheRestartAndReleasesItsLateSource) {
  Script script;
  script.steps = {Script::Step::hang};
  RestartGate gate{fast_policy()};
  gate.arm();
  const auto began = Steady::now();
  auto outcome = restart_source<Source>(gate, 300ms, *gate.begin(), script.job(), [] { return false; });
  const auto took = Steady::now() - began;
  ASSERT_TRUE(std::holds_alternative<RestartFailure>(outcome));
  EXPECT_EQ(std::get<RestartFailure>(outcome), RestartFailure::AttemptWedged);
  EXPECT_GE(took, 350ms);  // first delay + deadline
  EXPECT_EQ(script.attempt_count(), 1u);
  EXPECT_EQ(gate.state(), RestartGate::State::exhausted);
  script.unhang.set_value();
  ASSERT_TRUE(script.last->wait(2s));
  EXPECT_NE(script.last->on, std::this_thread::get_id());  // released on the attempt's own thread
}

TEST(Restart, SuccessOnTheThirdAttemptLeavesAFullBudget) {
  Script script;
  script.steps = {Script::Step::fail, Script::Step::panic, Script::Step::open};
  RestartGate gate{fast_policy()};
  gate.arm();
  auto outcome = restart_source<Source>(gate, 300ms, *gate.begin(), script.job(), [] { return false; });
  ASSERT_TRUE(std::holds_alternative<Source>(outcome));
  EXPECT_EQ(gate.state(), RestartGate::State::armed);
  EXPECT_EQ(gate.failures_in_a_row(), 0u);
  auto again = gate.begin();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->delay, 50ms);
}

// The stop is looked at every slice of the wait and while an attempt runs, whatever the delays
// and the deadline are; the stop test itself says when the stop comes, so no clock decides.
TEST(Restart, AStopIsSeenDuringTheDelayAndWhileAnAttemptRuns) {
  struct Case {
    const char* name;
    Script::Step step;
    std::size_t attempts_when_stopped;
  };
  for (auto c : {Case{"during the first delay", Script::Step::fail, 0},
                 Case{"while an attempt runs", Script::Step::hang, 1}}) {
    Script script;
    script.steps = {c.step};
    // Delays and a deadline far longer than any test runs: only a seen stop ends this.
    // (An attempt is wanted at once in the second case.)
    const auto first_delay = c.step == Script::Step::hang ? 0ms : 60'000ms;
    RestartGate gate{RestartPolicy{first_delay, 60'000ms, 60'000ms, 60'000ms, 5}};
    gate.arm();
    std::atomic<int> looks{0};
    auto stop = [&] {
      // The first look passes; the stop comes at a later one once the attempts wanted have begun.
      return ++looks > 1 && script.attempt_count() == c.attempts_when_stopped;
    };
    auto outcome = restart_source<Source>(gate, 60'000ms, *gate.begin(), script.job(), stop);
    EXPECT_TRUE(std::holds_alternative<Stopped>(outcome)) << c.name;
    EXPECT_EQ(script.attempt_count(), c.attempts_when_stopped) << c.name;
    EXPECT_EQ(gate.state(), RestartGate::State::stopped) << c.name;
    if (c.step == Script::Step::hang) {
      script.unhang.set_value();
      EXPECT_TRUE(script.last->wait(30s)) << c.name << ": the late source is released";
    }
  }
}

TEST(Restart, AnAnswerAfterTheSourceStoppedIsReleased) {
  Script script;
  script.steps = {Script::Step::open};
  RestartGate gate{fast_policy()};
  gate.arm();
  auto first = *gate.begin();
  gate.stop();  // the source's stop came first
  auto outcome = restart_source<Source>(gate, 300ms, first, script.job(), [] { return false; });
  EXPECT_TRUE(std::holds_alternative<Stopped>(outcome));
  EXPECT_TRUE(script.last->wait(1s));
}

TEST(StartWithDeadline, HangsAndPanicsBecomeErrorsNamingTheStart) {
  Script hanging;
  hanging.steps = {Script::Step::hang};
  auto late = start_with_deadline<Source>("the microphone", hanging.job(), 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the microphone did not answer in time");
  hanging.unhang.set_value();
  EXPECT_TRUE(hanging.last->wait(2s));

  Script panicking;
  panicking.steps = {Script::Step::panic};
  auto broke = start_with_deadline<Source>("the microphone", panicking.job(), 1000ms);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().text(), "capture did not start: the microphone panicked");

  Script opening;
  opening.steps = {Script::Step::open};
  EXPECT_TRUE(start_with_deadline<Source>("the microphone", opening.job(), 1000ms));
}

TEST(Swap, KeepsTheCurrentSourceUnlessTheNewOneOpens) {
  auto current_released = std::make_shared<Released>();
  Script failing;
  auto kept =
      swap<Source>(std::make_unique<Opened>(current_released), failing.job(), 200ms, [] { return false; });
  EXPECT_EQ(kept.kind, SwapOutcome<Source>::Kind::kept);
  EXPECT_TRUE(kept.current);

  Script hanging;
  hanging.steps = {Script::Step::hang};
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto stopped = swap<Source>(std::move(kept.current), hanging.job(), 5000ms, [&] { return stop.load(); });
  stopper.join();
  EXPECT_EQ(stopped.kind, SwapOutcome<Source>::Kind::stopped);
  EXPECT_TRUE(stopped.current);
  hanging.unhang.set_value();
  EXPECT_TRUE(hanging.last->wait(2s));

  Script opening;
  opening.steps = {Script::Step::open};
  auto swapped = swap<Source>(std::move(stopped.current), opening.job(), 1000ms, [] { return false; });
  EXPECT_EQ(swapped.kind, SwapOutcome<Source>::Kind::swapped);
  EXPECT_TRUE(swapped.current);
  EXPECT_TRUE(swapped.old);
  EXPECT_FALSE(current_released->released);
}

}  // namespace
}  // namespace velmor::capture
