#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "platform/fake/fake_desktop.h"
#include "util/testing/log_lines.h"

namespace velmor::ipc {
namespace {

struct Outcome {
  bool ok = false;
  std::string json;
  bool operator==(const Outcome&) const = default;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Calls one command and waits for its answer, wherever it runs.
  std::optional<Outcome> call(std::string_view command, std::string args = "{}") {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    platform::Responder responder([promise](bool ok, std::string json) {
      promise->set_value({ok, std::move(json)});
    });
    if (!dispatcher.invoke(desktop, platform::InvokeCall{"tray", std::string(command), std::move(args)},
                           responder)) {
      return std::nullopt;
    }
    responder = platform::Responder(nullptr);
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return Outcome{false, "no answer"};
    return answer.get();
  }

  ThreadPool pool{"ipc-test", 2};
  platform::fake::FakeDesktop desktop{{}};
  std::set<Shared> present;
  std::mutex present_mutex;
  Dispatcher dispatcher{pool, [this](Shared s) {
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
  EXPECT_EQ(call("get_snapshot"), (Outcome{false, "\"the app is still starting\""}));
  EXPECT_EQ(call("set_badge_visible", R"({"visible":true})"),
            (Outcome{false, "\"the app is still starting\""}));
  EXPECT_EQ(call("pause_auto", R"({"until":"hour"})"), (Outcome{false, "\"the app is still starting\""}));
  // Arguments are read before the guard looks.
  EXPECT_FALSE(call("set_badge_visible", "{}")->json.starts_with("\"the app"));
  // The recording actions answer null and log instead.
  std::vector<std::string> logged;
  {
    velmor::testing::LogLines logs;
    EXPECT_EQ(call("pause_recording"), (Outcome{true, "null"}));
    logged = logs.lines();
  }
  EXPECT_EQ(logged, std::vector<std::string>{"the app is still starting"});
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
  EXPECT_EQ(Answer::failure("say \"x\""), (Answer{false, R"("say \"x\"")"}));
}

}  // namespace
}  // namespace velmor::ipc
