#include "update/task.h"

#include "update/gate.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "runtime/commands.h"
#include "util/testing/log_lines.h"

namespace velmor::update {
namespace {

using namespace std::chrono_literals;
using formats::UpdateState;
using formats::UpdateView;

// Steps that answer from a script and may send triggers while they "run".
class ScriptedSteps final : public UpdateSteps {
 public:
  std::deque<Result<std::optional<std::string>, std::string>> checks;
  std::deque<Result<void, std::string>> downloads;
  std::deque<Result<void, std::string>> installs;
  std::function<void()> during_check;
  int check_calls = 0;
  int download_calls = 0;
  int install_calls = 0;

  Result<std::optional<std::string>, std::string> check() override {
    ++check_calls;
    if (during_check) during_check();
    if (checks.empty()) return std::optional<std::string>{};
    auto next = checks.front();
    checks.pop_front();
    return next;
  }
  Result<void, std::string> download() override {
    ++download_calls;
    if (downloads.empty()) return {};
    auto next = downloads.front();
    downloads.pop_front();
    return next;
  }
  Result<void, std::string> install() override {
    ++install_calls;
    if (installs.empty()) return {};
    auto next = installs.front();
    installs.pop_front();
    return next;
  }
};

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000);
  std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();
  std::shared_ptr<TriggerChannel> triggers = std::make_shared<TriggerChannel>();
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
  std::vector<UpdateView> published;
  bool busy = false;
  int gate_calls = 0;
  std::unique_ptr<UpdateTask> task;

  Fixture() {
    TaskInputs in;
    in.clock = clock;
    in.steps = steps;
    in.gate = [this] {
      ++gate_calls;
      EXPECT_TRUE(hold->load()) << "the hold is up before the gate is asked";
      return busy;
    };
    in.listener = [this](const UpdateView& view) { published.push_back(view); };
    in.triggers = triggers;
    in.install_hold = hold;
    in.current_version = "1.0.8";
    in.threaded = false;
    task = std::make_unique<UpdateTask>(std::move(in));
  }
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    while (task->next_due_ms() <= clock->mono_ms()) task->on_time();
  }
};

TEST(UpdateTask, LaunchCheckDoesNotCountAndAWakeMinuteLaterStillChecks) {
  Fixture f;
  f.advance(0ms);
  EXPECT_EQ(f.steps->check_calls, 1) << "launch check at once";
  EXPECT_FALSE(f.task->last_check_ms());
  f.advance(60s);
  f.task->on_trigger(UpdateTrigger::Wake);
  f.advance(59'999ms);
  EXPECT_EQ(f.steps->check_calls, 1);
  f.advance(1ms);
  EXPECT_EQ(f.steps->check_calls, 2) << "wake check 60 s after the notice";
  EXPECT_EQ(f.task->last_check_ms(), f.clock->mono_ms());
  f.advance(6h);
  EXPECT_EQ(f.steps->check_calls, 3) << "the 6-hour schedule";
}

TEST(UpdateTask, TenMinuteRuleForTriggeredChecks) {
  Fixture f;
  f.advance(0ms);
  f.task->on_trigger(UpdateTrigger::Outdated);  // counted
  ASSERT_EQ(f.steps->check_calls, 2);
  {
    // A release waits behind a busy gate: a skipped check still gives it its attempt.
    f.busy = true;
    f.steps->checks.push_back(std::optional<std::string>("1.0.9"));
    f.task->run_check(CheckKind::schedule);
    const int gate_calls = f.gate_calls;
    testing::LogLines logs;
    f.clock->advance(5min);
    f.task->on_trigger(UpdateTrigger::Runtime);
    EXPECT_EQ(f.steps->check_calls, 3) << "no check";
    EXPECT_EQ(f.gate_calls, gate_calls + 1) << "but the install attempt";
    EXPECT_EQ(logs.lines().size(), 0u) << "skipped silently";
    f.task->on_trigger(UpdateTrigger::Wake);
    f.clock->advance(60s);
    f.task->on_time();
    EXPECT_EQ(f.steps->check_calls, 3);
    EXPECT_EQ(logs.count("update check (wake): skipped, the last check was 6 min ago"), 1);
  }
  f.clock->advance(4min);
  f.task->on_trigger(UpdateTrigger::Manual);
  EXPECT_EQ(f.steps->check_calls, 4) << "a person is never held back";
}

TEST(UpdateTask, FailedWakeCheckDoesNotCount) {
  Fixture f;
  f.advance(0ms);
  f.task->on_trigger(UpdateTrigger::Runtime);
  const auto counted = f.task->last_check_ms();
  f.clock->advance(11min);
  f.steps->checks.push_back(unexpected(std::string("no network")));
  f.task->on_trigger(UpdateTrigger::Wake);
  f.advance(60s);
  EXPECT_EQ(f.steps->check_calls, 3);
  EXPECT_EQ(f.task->last_check_ms(), counted);
  f.clock->advance(2min);
  f.task->on_trigger(UpdateTrigger::Runtime);
  EXPECT_EQ(f.steps->check_calls, 4) << "a Runtime two minutes later runs";

  // A person asking during a failed wake check keeps the person's stamp.
  f.clock->advance(11min);
  f.task->on_trigger(UpdateTrigger::Wake);
  f.advance(60s);
  ASSERT_EQ(f.steps->check_calls, 5);
  f.clock->advance(11min);
  f.steps->checks.push_back(unexpected(std::string("no network")));
  f.steps->during_check = [&] {
    f.clock->advance(1s);
    f.triggers->try_send(UpdateTrigger::Manual);
  };
  f.task->on_trigger(UpdateTrigger::Wake);
  f.advance(60s);
  EXPECT_EQ(f.task->last_check_ms(), f.clock->mono_ms()) << "the person's request time, not the old stamp";
  EXPECT_EQ(f.published.back().state, UpdateState::check_failed);
}

TEST(UpdateTask, TwoWakesThirtySecondsApartGiveOneCheck) {
  Fixture f;
  f.advance(0ms);
  const auto first = f.clock->mono_ms();
  f.task->on_trigger(UpdateTrigger::Wake);
  f.advance(30s);
  f.task->on_trigger(UpdateTrigger::Wake);
  EXPECT_EQ(f.task->wake_due(), first + 60'000);
  f.advance(30s);
  EXPECT_EQ(f.steps->check_calls, 2);
  f.advance(60s);
  EXPECT_EQ(f.steps->check_calls, 2);
}

TEST(UpdateTask, BusyGateRetriesEveryThirtySecondsWithoutNewPublications) {
  Fixture f;
  f.busy = true;
  f.steps->checks.push_back(std::optional<std::string>("1.0.9"));
  f.advance(0ms);
  EXPECT_EQ(f.published, (std::vector<UpdateView>{{UpdateState::downloading, "1.0.9"},
                                                  {UpdateState::ready_after_call, "1.0.9"}}));
  EXPECT_FALSE(f.hold->load()) << "lowered when the gate answers busy";
  const int calls = f.gate_calls;
  f.advance(29'999ms);
  EXPECT_EQ(f.gate_calls, calls);
  f.advance(1ms);
  f.advance(30s);
  EXPECT_EQ(f.gate_calls, calls + 2);
  EXPECT_EQ(f.published.size(), 2u);
  f.busy = false;
  f.advance(30s);
  EXPECT_EQ(f.published.back(), (UpdateView{UpdateState::installing, "1.0.9"}));
  EXPECT_EQ(f.steps->install_calls, 1);
  // The installer returned: recordings start again, the new build takes over at the next start.
  EXPECT_FALSE(f.hold->load());
  EXPECT_EQ(f.task->installed_version(), "1.0.9");
  EXPECT_FALSE(f.task->pending_version());
  f.advance(30s);
  EXPECT_EQ(f.steps->install_calls, 1);
  // Finding the installed release again downloads nothing; a person's check does not stay on
  // "checking".
  f.steps->checks.push_back(std::optional<std::string>("1.0.9"));
  f.task->on_trigger(UpdateTrigger::Manual);
  EXPECT_EQ(f.steps->download_calls, 1);
  EXPECT_EQ(f.published.back(), (UpdateView{UpdateState::up_to_date, "1.0.8"}));
}

TEST(UpdateTask, RunPublications) {
  Fixture f;
  f.advance(0ms);
  EXPECT_EQ(f.published, (std::vector<UpdateView>{{UpdateState::up_to_date, "1.0.8"}}));
  // An automatic failed check publishes nothing.
  f.steps->checks.push_back(unexpected(std::string("refused by https://feed.example/x")));
  f.task->run_check(CheckKind::schedule);
  EXPECT_EQ(f.published.size(), 1u);
  // Two person's triggers during one check: one "checking", one run.
  f.steps->checks.push_back(unexpected(std::string("refused")));
  f.steps->during_check = [&] {
    f.triggers->try_send(UpdateTrigger::Manual);
    f.triggers->try_send(UpdateTrigger::Manual);
  };
  f.task->run_check(CheckKind::schedule);
  f.steps->during_check = {};
  EXPECT_EQ(f.steps->check_calls, 3);
  EXPECT_EQ(f.published, (std::vector<UpdateView>{{UpdateState::up_to_date, "1.0.8"},
                                                  {UpdateState::checking, std::nullopt},
                                                  {UpdateState::check_failed, std::nullopt}}));
  // A failed download clears the release; a failed install lowers the hold.
  f.steps->checks.push_back(std::optional<std::string>("2.0.0"));
  f.steps->downloads.push_back(unexpected(std::string("bad signature")));
  f.task->run_check(CheckKind::schedule);
  EXPECT_EQ(f.published.back(), (UpdateView{UpdateState::failed, "2.0.0"}));
  EXPECT_FALSE(f.task->pending_version());
  testing::LogLines logs;
  f.steps->checks.push_back(std::optional<std::string>("2.0.0"));
  f.steps->installs.push_back(unexpected(std::string("see HTTPS://Feed.example/x)")));
  f.task->run_check(CheckKind::schedule);
  EXPECT_EQ(logs.count("update 2.0.0 could not be installed: see <feed>)"), 1);
  EXPECT_EQ(f.published.back(), (UpdateView{UpdateState::failed, "2.0.0"}));
  EXPECT_FALSE(f.hold->load());
}

TEST(UpdateTask, ChannelClosedLeavesTheTimers) {
  Fixture f;
  f.advance(0ms);
  f.triggers->close();
  f.steps->checks.push_back(std::optional<std::string>("1.0.9"));
  f.busy = true;
  f.advance(6h);
  EXPECT_FALSE(f.task->triggers_open());
  EXPECT_EQ(f.steps->check_calls, 2);
  const int calls = f.gate_calls;
  f.advance(30s);
  EXPECT_EQ(f.gate_calls, calls + 1);
}

TEST(UpdateTask, ThreadedLoopRunsTheLaunchCheckAndAPersonsCheck) {
  auto steps = std::make_shared<ScriptedSteps>();
  auto triggers = std::make_shared<TriggerChannel>();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<UpdateView> published;
  TaskInputs in;
  in.clock = SystemClock::shared();
  in.steps = steps;
  in.gate = [] { return false; };
  in.listener = [&](const UpdateView& view) {
    std::lock_guard lock(mutex);
    published.push_back(view);
    cv.notify_all();
  };
  in.triggers = triggers;
  in.install_hold = std::make_shared<std::atomic<bool>>(false);
  in.current_version = "1.0.8";
  UpdateTask task(std::move(in));
  std::jthread thread([&](std::stop_token stop) { task.run(stop); });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return published.size() == 1; }));
  triggers->try_send(UpdateTrigger::Manual);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return published.size() == 3; }));
  EXPECT_EQ(published[1].state, UpdateState::checking);
  EXPECT_EQ(published[2].state, UpdateState::up_to_date);
}

TEST(RedactUrls, EveryAddressBecomesFeed) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {Case{"see HTTPS://Feed.example/x)", "see <feed>)"},
                         {"a http://h/1 and (https://h/2) end", "a <feed> and (<feed>) end"},
                         {"at https://h/a, then", "at <feed> then"},
                         {"no address here", "no address here"},
                         {"https://h/a\xC2\xA0next", "<feed>\xC2\xA0next"},
                         {"\"http://h\"", "\"<feed>\""}}) {
    EXPECT_EQ(redact_urls(in), out) << in;
  }
}

}  // namespace
}  // namespace velmor::update

namespace velmor::update {
namespace {

TEST(InstallGate, WhatKeepsTheInstallBack) {
  using runtime::GateAnswer;
  session::machine::RecordingStatus recording{};
  struct Case {
    GateAnswer controller;
    bool worker_busy;
    bool held;
    const char* what;
  };
  for (const auto& [controller, worker_busy, held, what] :
       {Case{GateAnswer{}, false, false, "nothing runs (a track being transcribed raises no flag)"},
        {GateAnswer{recording, false, false}, false, true, "a recording"},
        {GateAnswer{std::nullopt, true, false}, false, true, "an unsettled controller or no answer"},
        {GateAnswer{std::nullopt, false, true}, false, true, "the first-run test"},
        {GateAnswer{}, true, true, "a model check of the worker"}}) {
    auto flag = std::make_shared<std::atomic<bool>>(worker_busy);
    auto gate = install_gate_closure<GateAnswer>([c = controller] { return c; }, flag);
    EXPECT_EQ(gate().busy(), held) << what;
    EXPECT_EQ(gate().worker_busy, worker_busy) << what;
  }
  auto no_worker = install_gate_closure<GateAnswer>([] { return GateAnswer{}; }, nullptr);
  EXPECT_FALSE(no_worker().worker_busy);
}

TEST(InstallGate, HoldAndWorkerFlagNeverBothGoOn) {
  using runtime::GateAnswer;
  for (int round = 0; round < 2'000; ++round) {
    auto hold = std::make_shared<std::atomic<bool>>(false);
    auto worker_busy = std::make_shared<std::atomic<bool>>(false);
    auto gate = install_gate_closure<GateAnswer>([] { return GateAnswer{}; }, worker_busy);
    std::atomic<bool> start{false};
    bool install_went_on = false;
    bool check_went_on = false;
    std::thread updater([&] {
      while (!start.load()) {
      }
      hold->exchange(true);
      install_went_on = !gate().busy();
    });
    std::thread worker([&] {
      while (!start.load()) {
      }
      worker_busy->store(true);
      check_went_on = !hold->load();
    });
    start.store(true);
    updater.join();
    worker.join();
    ASSERT_FALSE(install_went_on && check_went_on) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::update
