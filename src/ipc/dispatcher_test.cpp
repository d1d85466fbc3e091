#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "ipc/testing/call.h"
#include "platform/fake/fake_desktop.h"
#include "util/testing/log_lines.h"

namespace velmor::ipc {
namespace {

using testing::Outcome;

class DispatcherTest : public ::testing::Test {
 protected:
  // Calls one command and waits for its answer, wherever it runs.
  std::optional<Outcome> call(std::string_view command, std::string args = "{}") {
    return testing::call_and_wait(dispatcher, desktop, {"tray", std::string(command), std::move(args)});
  }

  TaskThreads tasks{"ipc-test"};
  platform::fake::FakeDesktop desktop{{}};
  std::set<Shared> present;
  std::mutex present_mutex;
  Dispatcher dispatcher{tasks, [this](Shared s) {
                          std::lock_guard lock(present_mutex);
                          return present.contains(s);
                        }};
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  for (const char* name : {"quit ", "Quit", "get-snapshot", "launch_missiles"}) {
    EXPECT_EQ(call(name), std::nullopt) << name;
  }
}

TEST_F(DispatcherTest, StillStartingGuard) {
  // The snapshot's body answers for a missing recording side itself (a run without a journal
  // still has a state to show).
  EXPECT_EQ(call("get_snapshot"), (Outcome{false, "\"not_implemented\""}));
  EXPECT_EQ(call("set_badge_visible", R"({"visible":true})"),
            (Outcome{false, "\"the app is still starting\""}));
  EXPECT_EQ(call("resume_auto"), (Outcome{false, "\"the app is still starting\""}));
  // Arguments are read before the guard looks.
  EXPECT_FALSE(call("set_badge_visible", "{}")->json.starts_with("\"the app"));
  // The recording actions answer null and log the action they drop.
  struct Case {
    std::string_view command, args, logged;
  };
  for (const auto& c :
       {Case{"record_now", "{}", "RecordNow dropped: the app is still starting"},
        {"pause_recording", "{}", "Pause dropped: the app is still starting"},
        {"resume_recording", "{}", "Resume dropped: the app is still starting"},
        {"stop_recording", "{}", "Stop dropped: the app is still starting"},
        {"discard_recording", "{}", "Discard dropped: the app is still starting"},
        {"mark_private", "{}", "MarkPrivate dropped: the app is still starting"},
        {"answer_ask", R"({"record":true})", "AnswerAsk(true) dropped: the app is still starting"},
        {"answer_ask", R"({"record":false})", "AnswerAsk(false) dropped: the app is still starting"}}) {
    std::vector<std::string> logged;
    {
      velmor::testing::LogLines logs;
      EXPECT_EQ(call(c.command, std::string(c.args)), (Outcome{true, "null"})) << c.command;
      logged = logs.lines();
    }
    EXPECT_EQ(logged, std::vector<std::string>{std::string(c.logged)}) << c.command;
  }
  EXPECT_EQ(call("get_processing_view"), (Outcome{false, "\"transcription_unavailable\""}));
  EXPECT_EQ(call("check_for_updates"), (Outcome{false, "\"updates_off\""}));

  // Once registered, the command reaches its body; here one this build does not have yet.
  present.insert(Shared::runtime);
  EXPECT_EQ(call("get_snapshot"), (Outcome{false, "\"not_implemented\""}));
  EXPECT_EQ(call("pause_recording"), (Outcome{false, "\"not_implemented\""}));
}

TEST_F(DispatcherTest, SuppliedValuesAreCheckedBeforeTheArguments) {
  auto early = call("sign_in_start", "{}");
  EXPECT_EQ(early,
            (Outcome{false, "\"the value `session` of command `sign_in_start` is not registered yet\""}));
  EXPECT_FALSE(call("sign_in_cancel")->ok);
  present.insert(Shared::session);
  EXPECT_EQ(call("sign_in_start", "{}")->json,
            "\"invalid args `locale` for command `sign_in_start`: command sign_in_start missing required key "
            "locale\"");
}

TEST_F(DispatcherTest, BodiesRunOnlyWithTheirArgumentsRead) {
  present.insert(Shared::runtime);
  std::atomic<int> runs = 0;
  std::atomic<bool> answered_with = false;
  ASSERT_TRUE(dispatcher.set_body("answer_ask", [&](Invocation& in) {
    ++runs;
    answered_with = in.args.boolean("record");
    return Answer::null();
  }));
  EXPECT_FALSE(dispatcher.set_body("answer-ask", [](Invocation&) { return Answer::null(); }));
  EXPECT_FALSE(call("answer_ask", "{}")->ok);
  EXPECT_FALSE(call("answer_ask", R"({"record":"yes"})")->ok);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(call("answer_ask", R"({"record":true})"), (Outcome{true, "null"}));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(answered_with);

  double height = 0;
  dispatcher.set_body("fit_tray", [&](Invocation& in) {
    height = in.args.number("height");
    return Answer::null();
  });
  EXPECT_EQ(call("fit_tray", R"({"height":300})"), (Outcome{true, "null"}));
  EXPECT_EQ(height, 300.0);
}

TEST_F(DispatcherTest, RunModes) {
  // macos_major answers 0 at once, before invoke returns.
  std::optional<Outcome> direct;
  platform::Responder responder([&](bool ok, std::string json) { direct = Outcome{ok, json}; });
  ASSERT_TRUE(dispatcher.invoke(desktop, {"tray", "macos_major", "{}"}, responder));
  EXPECT_EQ(direct, (Outcome{true, "0"}));

  // A task runs off the calling thread.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere = false;
  dispatcher.set_body("retry_held", [&](Invocation&) {
    elsewhere = std::this_thread::get_id() != caller;
    return Answer::value("2");
  });
  EXPECT_EQ(call("retry_held"), (Outcome{true, "2"}));
  EXPECT_TRUE(elsewhere);

  // A body that throws is answered as a failure, never left hanging.
  dispatcher.set_body("get_appearance", [](Invocation&) -> Answer { throw std::runtime_error("boom"); });
  EXPECT_EQ(call("get_appearance"), (Outcome{false, "\"the command failed\""}));
  EXPECT_EQ(Answer::failure("say \"x\""), (Answer{false, R"("say \"x\"")", nullptr}));
}

// The first-run rule holds whether or not the recording side is there yet.
TEST_F(DispatcherTest, RecordNowAppliesTheFirstRunRuleFirst) {
  bool unanswered = true;
  int opened = 0;
  dispatcher.set_first_run_rule(
      {[&](platform::Desktop&) { return unanswered; }, [&](platform::Desktop&) { ++opened; }});
  std::atomic<int> recorded = 0;
  dispatcher.set_body("record_now", [&](Invocation&) {
    ++recorded;
    return Answer::null();
  });
  const std::string opens = "record now opens the first run: a permission it needs has not been answered yet";
  struct Case {
    bool runtime, unanswered;
    std::string_view logged;
    int opened, recorded;
  };
  for (const auto& c : {Case{false, true, opens, 1, 0},
                        {true, true, opens, 1, 0},
                        {false, false, "RecordNow dropped: the app is still starting", 0, 0},
                        {true, false, "", 0, 1}}) {
    present.clear();
    if (c.runtime) present.insert(Shared::runtime);
    unanswered = c.unanswered;
    opened = 0;
    recorded = 0;
    std::vector<std::string> logged;
    {
      velmor::testing::LogLines logs;
      EXPECT_EQ(call("record_now"), (Outcome{true, "null"}));
      logged = logs.lines();
    }
    EXPECT_EQ(logged,
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.logged)})
        << c.runtime << c.unanswered;
    EXPECT_EQ(opened, c.opened) << c.runtime << c.unanswered;
    EXPECT_EQ(recorded, c.recorded) << c.runtime << c.unanswered;
  }
}

// Tasks that wait (a sign-in waits for the browser up to ten minutes) hold up no other command.
TEST_F(DispatcherTest, NoTaskWaitsForAnother) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting = 0;
  for (const char* name : {"retry_held", "get_appearance", "permission_states", "recheck_call_audio"}) {
    dispatcher.set_body(name, [&, released](Invocation&) {
      ++waiting;
      released.wait();
      return Answer::null();
    });
  }
  std::vector<std::future<Outcome>> slow;
  for (const char* name : {"retry_held", "get_appearance", "permission_states", "recheck_call_audio"}) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    slow.push_back(promise->get_future());
    platform::Responder responder([promise](bool ok, std::string json) { promise->set_value({ok, json}); });
    ASSERT_TRUE(dispatcher.invoke(desktop, platform::InvokeCall{"tray", name, "{}"}, responder));
  }
  // All four are running at once, and the snapshot and quit still answer while they wait.
  EXPECT_EQ(call("get_snapshot"), (Outcome{false, "\"not_implemented\""}));
  dispatcher.set_body("quit", [](Invocation&) { return Answer::value("\"bye\""); });
  EXPECT_EQ(call("quit"), (Outcome{true, "\"bye\""}));
  release.set_value();
  for (auto& answer : slow) EXPECT_EQ(answer.get(), (Outcome{true, "null"}));
  EXPECT_EQ(waiting, 4);
}

}  // namespace
}  // namespace velmor::ipc
