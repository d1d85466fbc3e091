// The sign-in, first-run and permission commands through the dispatcher, against a fake desktop,
// a scripted device API, a loopback browser of the test's own and scripted test sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/adapters.h"
#include "app/commands.h"
#include "app/commands_sign_in.h"
#include "app/ports.h"
#include "app/testing/program_windows.h"
#include "auth/loopback.h"
#include "auth/session.h"
#include "auth/testing/browser.h"
#include "auth/testing/fake_device_api.h"
#include "ipc/dispatcher.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/memory_credentials.h"
#include "runtime/account.h"
#include "runtime/handle.h"
#include "runtime/testing/idle_core.h"
#include "settings/prefs.h"
#include "util/testing/log_lines.h"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using velmor::testing::eventually;
using velmor::testing::LogLines;

formats::TokenResponse tokens(const std::string& user) {
  formats::TokenResponse r;
  r.access_token = "at-" + user;
  r.refresh_token = "rt-" + user;
  r.expires_in = 3600;
  r.device_id = "device-1";
  r.user = {user, "Amal", user + "@example.com", formats::Language::en};
  r.workspace = {"ws-1", "Team", formats::WorkspaceRole::member};
  return r;
}

formats::StoredAccount old_account() {
  formats::StoredAccount account;
  account.user_id = "user-old";
  return account;
}

class ScriptedApi final : public auth::testing::UnusedDeviceApi {
 public:
  Result<formats::TokenResponse, api::ApiError> exchange_code(const formats::TokenCodeRequest&) override {
    std::lock_guard lock(mutex);
    if (failure) return unexpected(*failure);
    return tokens("user-new");
  }
  Result<void, api::ApiError> revoke() override {
    std::lock_guard lock(mutex);
    ++revokes;
    return {};
  }
  std::mutex mutex;
  std::optional<api::ApiError> failure;
  int revokes = 0;
};

// The browser's redirect to the listener, with the link's state or another one.
void answer_link(const std::string& link_text, bool right_state) {
  auth::testing::redirect_to_listener(*endpoints::Url::parse(link_text),
                                      right_state ? std::nullopt : std::optional<std::string>("an-earlier-sign-in"));
}

struct Answered {
  bool ok = false;
  std::string json;
};

class CommandsRig {
 public:
  explicit CommandsRig(SignInParts parts = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string data = dir_.string();
    parts.env = [data](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME" || name == "XDG_STATE_HOME") return data;
      if (name == "HOME") return data;
      return std::nullopt;
    };
    if (!parts.open_url) {
      parts.open_url = [this](const std::string& url) -> Result<void, std::string> {
        std::lock_guard lock(mutex_);
        links_.push_back(url);
        return {};
      };
    }
    if (!parts.healthy) parts.healthy = [](const endpoints::Url&) { return true; };
    parts.browser_wait = 20s;
    dispatcher_.emplace(tasks_, [this](ipc::Shared shared) { return registered(desktop.state(), shared); });
    give_sign_in_bodies(*dispatcher_, std::move(parts));

    session = auth::session::Session::create(
        {"install-1", auth::session::DeviceDescription{"Desk", "Linux 6", "1.2.3"}},
        std::make_shared<auth::keychain::SecretStore>(credentials), std::make_shared<ManualClock>(5'000),
        [this](std::weak_ptr<api::AccessTokenSource>) { return api; });
    desktop.state().put(session);
    desktop.state().put<PrefsPort>(file_prefs(prefs_file(), SystemClock::shared()));
    desktop.state().put(notice);
  }
  ~CommandsRig() {
    tasks_.shutdown(30s);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path prefs_file() const { return dir_ / "com.velmor.desktop" / "prefs.json"; }

  Reply<Answered> invoke(const std::string& command, const std::string& args = "{}") {
    Reply<Answered> answer;
    platform::Responder responder([answer](bool ok, std::string json) { answer.set({ok, std::move(json)}); });
    EXPECT_TRUE(dispatcher_->invoke(desktop, platform::InvokeCall{"sign-in", command, args}, responder));
    return answer;
  }
  Answered call(const std::string& command, const std::string& args = "{}") {
    auto answer = invoke(command, args).wait_for(60s);
    EXPECT_TRUE(answer) << command << " did not answer";
    return answer.value_or(Answered{false, "no answer"});
  }

  std::vector<std::string> links() {
    std::lock_guard lock(mutex_);
    return links_;
  }
  int events(std::string_view name, std::string_view payload = {}) {
    int n = 0;
    for (const auto& e : desktop.events())
      if (e.event == name && (payload.empty() || e.payload == payload)) ++n;
    return n;
  }

  platform::fake::FakeDesktop desktop{program_windows()};
  std::shared_ptr<platform::fake::MemoryCredentials> credentials =
      std::make_shared<platform::fake::MemoryCredentials>();
  std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
  std::shared_ptr<auth::session::Session> session;
  std::shared_ptr<SettingsRefreshNotice> notice = std::make_shared<SettingsRefreshNotice>();

 private:
  std::filesystem::path dir_;
  TaskThreads tasks_{"command-test"};
  std::optional<ipc::Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::vector<std::string> links_;
};

// ---- sign-in -----------------------------------------------------------------------------------

TEST(SignInCommands, ACancelDuringTheWaitAnswersAtOnceAndTheStartAnswersCancelled) {
  CommandsRig rig;
  auto start = rig.invoke("sign_in_start", R"({"locale":"en"})");
  ASSERT_TRUE(eventually([&] { return rig.events("sign-in-notice", R"({"kind":"browser_opened"})") == 1; }));
  ASSERT_EQ(rig.links().size(), 1u);
  // The link can be opened again while the sign-in waits.
  EXPECT_TRUE(rig.call("sign_in_reopen").ok);
  EXPECT_EQ(rig.links().size(), 2u);
  EXPECT_EQ(rig.links()[1], rig.links()[0]);

  auto cancel = rig.invoke("sign_in_cancel");
  auto cancelled = cancel.wait_for(0ms);
  ASSERT_TRUE(cancelled) << "a command of run mode now answers before invoke returns";
  EXPECT_TRUE(cancelled->ok);
  EXPECT_EQ(cancelled->json, "null");
  auto answer = start.wait_for(30s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, "\"cancelled\"");
  // After the end nothing is left to reopen.
  EXPECT_TRUE(rig.call("sign_in_reopen").ok);
  EXPECT_EQ(rig.links().size(), 2u);
}

TEST(SignInCommands, AWrongStateIsANoticeAndTheWaitGoesOnToASignIn) {
  CommandsRig rig;
  // The earlier account was signed in and remembered; the sign-in that follows replaces it.
  rig.session->store_signed_in(tokens("user-old"), true);
  auto accounts =
      std::make_shared<runtime::account::AccountStore>(std::nullopt, SystemClock::shared(), old_account());
  rig.desktop.state().put(accounts);
  ASSERT_TRUE(rig.desktop.show_window("sign-in"));

  auto start = rig.invoke("sign_in_start", R"({"locale":"en"})");
  ASSERT_TRUE(eventually([&] { return !rig.links().empty(); }));
  answer_link(rig.links()[0], false);
  ASSERT_TRUE(eventually([&] { return rig.events("sign-in-notice", R"({"kind":"wrong_state"})") == 1; }));
  EXPECT_FALSE(start.wait_for(0ms)) << "the wait goes on";
  answer_link(rig.links()[0], true);
  auto answer = start.wait_for(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(rig.session->current()->user_id, "user-new");
  EXPECT_EQ(rig.credentials->peek("com.velmor.desktop", "refresh:install-1"), "rt-user-new");
  EXPECT_FALSE(rig.desktop.window("sign-in").visible);
  EXPECT_TRUE(rig.notice->take()) << "the settings are read now";
  EXPECT_TRUE(rig.desktop.window("first-run").visible) << "a fresh prefs.json has the first run pending";
  EXPECT_TRUE(accounts->current()) << "a signed-in account is never forgotten here";
}

// With the first run behind it, the window that says the sign-in worked is the tray popover, with
// the account.
TEST(SignInCommands, ASignInAfterTheFirstRunShowsTheTrayPopover) {
  CommandsRig rig;
  std::filesystem::create_directories(rig.prefs_file().parent_path());
  std::ofstream(rig.prefs_file()) << R"({"firstRunDone": true})";
  ASSERT_TRUE(rig.desktop.show_window("sign-in"));

  auto start = rig.invoke("sign_in_start", R"({"locale":"en"})");
  ASSERT_TRUE(eventually([&] { return !rig.links().empty(); }));
  answer_link(rig.links()[0], true);
  auto answer = start.wait_for(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->json;
  EXPECT_FALSE(rig.desktop.window("sign-in").visible);
  EXPECT_FALSE(rig.desktop.window("first-run").visible);
  EXPECT_TRUE(rig.desktop.window("tray").visible);
}

// An account switch on a flaky network: the earlier account is signed out only once the new code
// has been exchanged, so an exchange that fails leaves it signed in and remembered.
TEST(SignInCommands, AFailedCodeExchangeKeepsTheEarlierAccountSignedIn) {
  struct Case {
    api::ApiError failure;
    const char* want;
  };
  for (const auto& c :
       {Case{{"offline", api::ApiErrorCode::network, std::nullopt, 0}, "\"finish_unreachable\""},
        Case{{"expired", api::ApiErrorCode::invalid_grant, std::nullopt, 400}, "\"failed\""}}) {
    LogLines logs;
    CommandsRig rig;
    rig.api->failure = c.failure;
    rig.session->store_signed_in(tokens("user-old"), true);
    (void)rig.credentials->write("com.velmor.desktop", "refresh:install-1", "rt-user-old");
    auto accounts =
        std::make_shared<runtime::account::AccountStore>(std::nullopt, SystemClock::shared(), old_account());
    rig.desktop.state().put(accounts);

    auto start = rig.invoke("sign_in_start", R"({"locale":"ar"})");
    ASSERT_TRUE(eventually([&] { return !rig.links().empty(); }));
    answer_link(rig.links()[0], true);
    auto answer = start.wait_for(30s);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, c.want);
    ASSERT_TRUE(rig.session->current()) << c.want;
    EXPECT_EQ(rig.session->current()->user_id, "user-old") << c.want;
    EXPECT_EQ(rig.credentials->peek("com.velmor.desktop", "refresh:install-1"), "rt-user-old") << c.want;
    EXPECT_EQ(rig.api->revokes, 0) << "the earlier account was not signed out";
    EXPECT_TRUE(accounts->current()) << c.want;
    const std::string code = std::string(c.want).substr(1, std::strlen(c.want) - 2);
    EXPECT_EQ(logs.count("sign-in did not finish: "), 1);
    EXPECT_EQ(logs.count("sign-in did not finish: " + code), 1);
    EXPECT_EQ(logs.count("offline") + logs.count("expired"), 0) << "the causes are not logged";
  }
}

// Nobody signed in (a locked keychain keeps the sign-in out of reach) and the account remembered,
// so calls still record for it: a sign-in that ends before a code is exchanged changes neither.
TEST(SignInCommands, ASignInThatEndsBeforeTheExchangeKeepsTheRememberedAccount) {
  for (const char* how : {"cancelled", "unreachable"}) {
    SignInParts parts;
    if (std::string(how) == "unreachable") parts.healthy = [](const endpoints::Url&) { return false; };
    CommandsRig rig(std::move(parts));
    auto accounts =
        std::make_shared<runtime::account::AccountStore>(std::nullopt, SystemClock::shared(), old_account());
    rig.desktop.state().put(accounts);
    auto start = rig.invoke("sign_in_start", R"({"locale":"en"})");
    if (std::string(how) == "cancelled") {
      ASSERT_TRUE(eventually([&] { return !rig.links().empty(); }));
      EXPECT_TRUE(rig.call("sign_in_cancel").ok);
    }
    auto answer = start.wait_for(30s);
    ASSERT_TRUE(answer) << how;
    EXPECT_EQ(answer->json, "\"" + std::string(how) + "\"");
    EXPECT_FALSE(rig.session->current()) << how;
    EXPECT_TRUE(accounts->current()) << how << ": the remembered account stays";
  }
}

// The code was exchanged and the earlier account signed out, but the keychain refused the new
// credential: nobody is signed in, so nobody is remembered, and the tray asks for a sign-in.
TEST(SignInCommands, AKeychainThatRefusesTheNewSignInForgetsTheEarlierAccount) {
  CommandsRig rig;
  rig.session->store_signed_in(tokens("user-old"), true);
  auto accounts =
      std::make_shared<runtime::account::AccountStore>(std::nullopt, SystemClock::shared(), old_account());
  rig.desktop.state().put(accounts);
  rig.credentials->fail_writes(true);
  auto start = rig.invoke("sign_in_start", R"({"locale":"en"})");
  ASSERT_TRUE(eventually([&] { return !rig.links().empty(); }));
  answer_link(rig.links()[0], true);
  auto answer = start.wait_for(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, "\"failed\"");
  EXPECT_FALSE(rig.session->current());
  EXPECT_GE(rig.api->revokes, 1) << "the earlier account was signed out";
  EXPECT_FALSE(accounts->current());
}

TEST(SignInCommands, AnUnreachableServerOpensNoBrowser) {
  SignInParts parts;
  parts.healthy = [](const endpoints::Url&) { return false; };
  CommandsRig rig(std::move(parts));
  auto answer = rig.call("sign_in_start", R"({"locale":"en"})");
  EXPECT_EQ(answer.json, "\"unreachable\"");
  EXPECT_TRUE(rig.links().empty());
  EXPECT_EQ(rig.events("sign-in-notice"), 0);
}

// ---- first run -----------------------------------------------------------------------------------

class RecordingCore final : public runtime::testing::IdleCore {
 public:
  explicit RecordingCore(bool recording) : recording_(recording) {}
  std::optional<session::machine::RecordingStatus> status() override {
    if (!recording_) return std::nullopt;
    return session::machine::RecordingStatus{};
  }

 private:
  bool recording_;
};

std::shared_ptr<runtime::RuntimeHandle> runtime_handle(bool recording) {
  runtime::RuntimeInputs in;
  in.clock = SystemClock::shared();
  in.app_version = "1.0.0";
  return runtime::start_controller_with(std::move(in), std::make_unique<RecordingCore>(recording));
}

// Sources whose starts a test can hold, counting what was opened.
struct TestSourcesScript {
  std::atomic<int> opened{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> hang{false};
  Notify release;

  firstrun::TestSources make() {
    firstrun::TestSources s;
    s.start_mic = [this](std::optional<std::string>, capture::ChunkSink sink) -> Result<void, std::string> {
      ++opened;
      if (hang) release.wait_for(std::stop_token{}, 60s);
      capture::AudioChunk loud;
      loud.samples.assign(48'000, 0.3f);
      loud.sample_rate = 48'000;
      sink(std::move(loud));
      return {};
    };
    s.start_call = [this](std::optional<capture::CallTarget>,
                          capture::ChunkSink) -> Result<void, std::string> {
      ++opened;
      return {};
    };
    s.stop_mic = [this] { ++stopped; };
    s.stop_call = [] {};
    return s;
  }
};

SignInParts first_run_parts(TestSourcesScript& script, std::uint32_t seconds = 1) {
  SignInParts parts;
  parts.test_sources = [&script](platform::Desktop&) { return script.make(); };
  parts.chime_path = [] { return Result<std::string, std::string>(std::string("/chime.wav")); };
  parts.player = [](const std::string&, bool) -> std::optional<std::uint32_t> { return std::nullopt; };
  parts.test_seconds = seconds;
  parts.test_answer_limit = 2s;
  // The test's time passes without sleeping.
  auto clock = std::make_shared<ManualClock>(1'000);
  parts.clock = clock;
  parts.sleep_until = [clock](std::uint64_t at) { clock->set_mono_ms(std::max(at, clock->mono_ms())); };
  return parts;
}

TEST(FirstRunCommands, OneTestAtATime) {
  TestSourcesScript script;
  script.hang = true;
  CommandsRig rig(first_run_parts(script));
  auto handle = runtime_handle(false);
  rig.desktop.state().put(handle);
  rig.desktop.state().put(std::make_shared<FirstRunTestState>());

  auto first = rig.invoke("first_run_test");
  ASSERT_TRUE(eventually([&] { return script.opened == 1; }));
  auto second = rig.call("first_run_test");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.json, "\"busy\"");
  script.hang = false;
  script.release.notify();
  auto answer = first.wait_for(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(answer->json, R"({"mic":"working","call":"no_buffers"})");
  EXPECT_EQ(rig.events("first-run-levels"), 10);
  EXPECT_TRUE(eventually([&] { return !handle->level_test_running().load(); }));
  // A third call after the first answered runs a test again.
  EXPECT_TRUE(rig.call("first_run_test").ok);
}

TEST(FirstRunCommands, ASourceThatNeverOpensFailsAfterTheBoundedWaitAndFreesTheNextTest) {
  TestSourcesScript script;
  script.hang = true;
  CommandsRig rig(first_run_parts(script));
  rig.desktop.state().put(runtime_handle(false));
  rig.desktop.state().put(std::make_shared<FirstRunTestState>());
  auto stuck = rig.call("first_run_test");
  EXPECT_FALSE(stuck.ok);
  EXPECT_EQ(stuck.json, "\"failed\"");
  script.hang = false;
  auto next = rig.call("first_run_test");
  EXPECT_TRUE(next.ok) << next.json;
  // The test left behind ends once its source opens; it still sends its levels to the desktop.
  script.release.notify();
  EXPECT_TRUE(eventually([&] { return script.stopped == 2; }));
}

TEST(FirstRunCommands, WhileRecordingNothingOpensAndNoLevelsGoOut) {
  TestSourcesScript script;
  CommandsRig rig(first_run_parts(script, 10));
  rig.desktop.state().put(runtime_handle(true));
  rig.desktop.state().put(std::make_shared<FirstRunTestState>());
  for (int round = 0; round < 2; ++round) {
    auto answer = rig.call("first_run_test");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, "\"recording\"") << "the mark is clear after the refusal";
  }
  EXPECT_EQ(script.opened, 0);
  EXPECT_EQ(rig.events("first-run-levels"), 0);
}

TEST(FirstRunCommands, BeforeTheControllerOrWithoutTheChime) {
  TestSourcesScript script;
  {
    CommandsRig rig(first_run_parts(script));
    rig.desktop.state().put(std::make_shared<FirstRunTestState>());
    EXPECT_EQ(rig.call("first_run_test").json, "\"the app is still starting\"");
  }
  auto parts = first_run_parts(script);
  parts.chime_path = [] {
    return Result<std::string, std::string>(unexpected(std::string("no chime here")));
  };
  CommandsRig rig(std::move(parts));
  rig.desktop.state().put(runtime_handle(false));
  auto state = std::make_shared<FirstRunTestState>();
  rig.desktop.state().put(state);
  LogLines logs;
  EXPECT_EQ(rig.call("first_run_test").json, "\"failed\"");
  EXPECT_FALSE(state->running);
  EXPECT_EQ(logs.count("the chime was not found: no chime here"), 1);
  EXPECT_TRUE(rig.call("play_test_sound").ok);
  EXPECT_EQ(logs.count("the chime was not found: no chime here"), 2);
}

TEST(FirstRunCommands, FinishWritesTheFirstRunAndTheCallVerdict) {
  TestSourcesScript script;
  CommandsRig rig(first_run_parts(script));
  auto handle = runtime_handle(false);
  runtime::set_first_run_done(*handle, false);
  rig.desktop.state().put(handle);
  ASSERT_TRUE(rig.desktop.show_window("first-run"));
  auto answer = rig.call("finish_first_run", R"({"callFailed":true})");
  EXPECT_TRUE(answer.ok) << answer.json;
  auto prefs = settings::prefs::load_or_default(rig.prefs_file(), *SystemClock::shared());
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->first_run_done);
  EXPECT_TRUE(prefs->call_audio_failed);
  EXPECT_FALSE(rig.desktop.window("first-run").visible);
  EXPECT_TRUE(eventually([&] { return handle->policy().first_run_done; }));

  // A prefs.json that cannot be read leaves the window open.
  ASSERT_TRUE(rig.desktop.show_window("first-run"));
  std::filesystem::remove(rig.prefs_file());
  std::filesystem::create_directory(rig.prefs_file());
  auto refused = rig.call("finish_first_run", R"({"callFailed":false})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"prefs_unavailable\"");
  EXPECT_TRUE(rig.desktop.window("first-run").visible);
}

TEST(PermissionCommands, OnlyTheMicrophoneAndOnlyItsExactName) {
  CommandsRig rig;
  EXPECT_EQ(rig.call("permission_states").json, R"([{"permission":"microphone","state":"granted"}])");
  struct Case {
    const char* command;
    const char* kind;
    bool ok;
    const char* json;
  };
  for (const auto& c :
       {Case{"request_permission", "microphone", true, "\"granted\""},
        Case{"request_permission", "system_audio", true, "\"granted\""},
        Case{"request_permission", "accessibility", true, "\"granted\""},
        Case{"request_permission", "Microphone", false, "\"unknown permission Microphone\""},
        Case{"request_permission", "camera", false, "\"unknown permission camera\""},
        Case{"open_permission_settings", "system_audio", true, "null"},
        Case{"open_permission_settings", "microphone ", false, "\"unknown permission microphone \""}}) {
    auto answer = rig.call(c.command, std::string(R"({"kind":")") + c.kind + "\"}");
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.kind;
    EXPECT_EQ(answer.json, c.json) << c.command << " " << c.kind;
  }
  EXPECT_EQ(rig.call("recheck_call_audio").json, "\"granted\"");
  EXPECT_FALSE(rig.desktop.window("first-run").visible) << "a hidden first run stays hidden";
  ASSERT_TRUE(rig.desktop.show_window("first-run"));
  rig.desktop.clear();
  EXPECT_TRUE(rig.call("request_permission", R"({"kind":"microphone"})").ok);
  const auto calls = rig.desktop.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "focus first-run"), calls.end());
}

}  // namespace
}  // namespace velmor::app
