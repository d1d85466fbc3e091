#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/adapters.h"
#include "app/commands.h"
#include "app/ports.h"
#include "app/testing/program_windows.h"
#include "config/config.h"
#include "endpoints/endpoints.h"
#include "platform/fake/fake_desktop.h"
#include "runtime/handle.h"
#include "runtime/testing/idle_core.h"
#include "settings/prefs.h"

namespace velmor::app {
namespace {

using platform::fake::FakeDesktop;

// Keeps the session events the commands hand to the controller.
class WatchedCore final : public runtime::testing::IdleCore {
 public:
  void feed(const session::SessionEvent& event) override {
    std::lock_guard lock(mutex);
    fed.push_back(session::name_of(event));
  }
  std::mutex mutex;
  std::vector<std::string> fed;
};

// Points the data folder somewhere of the test's own for its lifetime.
class DataHome {
 public:
  DataHome() {
    root_ = std::filesystem::temp_directory_path() / ("velmor-commands-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    point_at(root_);
  }
  ~DataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(root_);
  }
  void point_at(const std::filesystem::path& folder) { ::setenv("XDG_DATA_HOME", folder.c_str(), 1); }
  std::filesystem::path prefs() const { return root_ / "com.velmor.desktop" / "prefs.json"; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : desktop_(program_windows()), dispatcher_(make_dispatcher(tasks_)) {
    desktop_.state().put<platform::Shell>(shell_);
  }
  ~CommandsTest() override { tasks_.shutdown(std::chrono::seconds(10)); }

  std::pair<bool, std::string> call(std::string command, std::string args = "{}",
                                    std::string window = "tray") {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    platform::Responder responder([answer](bool ok, std::string json) { answer->set_value({ok, json}); });
    EXPECT_TRUE(dispatcher_->invoke(desktop_, {window, command, args}, responder));
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
    return future.get();
  }
  void start_runtime() {
    runtime::RuntimeInputs in;
    in.clock = SystemClock::shared();
    in.app_version = "1.0.8";
    auto core = std::make_unique<WatchedCore>();
    core_ = core.get();
    handle_ = runtime::start_controller_with(std::move(in), std::move(core));
    desktop_.state().put(handle_);
  }
  std::vector<std::string> fed() {
    EXPECT_TRUE(
        runtime::ask_with_reply(*handle_, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    std::lock_guard lock(core_->mutex);
    return core_->fed;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(shell_->mutex);
    return shell_->opened;
  }

  DataHome home_;
  FakeDesktop desktop_;
  TaskThreads tasks_{"command-tasks"};
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::shared_ptr<platform::fake::FakeShell> shell_ = std::make_shared<platform::fake::FakeShell>();
  std::shared_ptr<runtime::RuntimeHandle> handle_;
  WatchedCore* core_ = nullptr;
};

const std::pair<bool, std::string> kNull{true, "null"};

TEST_F(CommandsTest, OpenWebsiteOpensPagesOfTheWebAppOnly) {
  const std::string base = endpoints::server_address().text();
  ASSERT_TRUE(desktop_.show_window("tray"));
  EXPECT_EQ(call("open_website", R"({"path":"/settings"})"), kNull);
  EXPECT_EQ(opened(), std::vector<std::string>{base + "settings"});
  EXPECT_FALSE(desktop_.window("tray").visible) << "the popover hides once the page opens";

  for (const char* path : {"", "settings", "//x", "/a\\\\b", "/a/../b", "/p?q=a:b"}) {
    ASSERT_TRUE(desktop_.show_window("tray"));
    EXPECT_EQ(call("open_website", std::string(R"({"path":")") + path + "\"}"),
              (std::pair<bool, std::string>{false, "\"not a page of the website\""}))
        << path;
    EXPECT_TRUE(desktop_.window("tray").visible) << path << ": the popover stays open";
  }
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(CommandsTest, OpeningTheNotesPageClearsTheirNotice) {
  start_runtime();
  formats::RecentItem meeting;
  meeting.id = "m-17";
  meeting.status = formats::MeetingStatus::ready;
  handle_->recent().note_pending({"m-17"});
  handle_->recent().apply_read({meeting}, UtcTime{});
  ASSERT_TRUE(handle_->recent().notice());

  EXPECT_EQ(call("open_website", R"({"path":"/meetings/m-17/"})"), kNull);
  EXPECT_TRUE(handle_->recent().notice()) << "a trailing slash is another page";
  EXPECT_EQ(call("open_website", R"({"path":"/meetings/m-9"})"), kNull);
  EXPECT_TRUE(handle_->recent().notice()) << "another meeting's page";
  (void)handle_->changed().take();
  EXPECT_EQ(call("open_website", R"({"path":"/meetings/m-17"})"), kNull);
  EXPECT_FALSE(handle_->recent().notice());
  EXPECT_TRUE(handle_->changed().take()) << "the snapshot sender is told";
}

TEST_F(CommandsTest, RecordNowOpensTheFirstRunOnlyWhenPrefsSayItIsPending) {
  desktop_.state().put(
      std::make_shared<ConsentReading>(ConsentReading{[] { return formats::PermissionState::not_determined; },
                                                      [] { return formats::PermissionState::granted; }}));
  desktop_.state().put<PrefsPort>(file_prefs(home_.prefs(), SystemClock::shared()));
  start_runtime();

  // prefs.json that cannot be read at all: the first run does not count as pending.
  std::filesystem::create_directories(home_.prefs());
  desktop_.clear();
  EXPECT_EQ(call("record_now"), kNull);
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{});
  EXPECT_EQ(fed(), std::vector<std::string>{"RecordNow"});

  // No prefs.json: the defaults, first run not done, and the microphone unanswered.
  std::filesystem::remove_all(home_.prefs());
  EXPECT_EQ(call("record_now"), kNull);
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"hide tray", "show first-run", "focus first-run"}));
  EXPECT_EQ(fed(), std::vector<std::string>{"RecordNow"}) << "no recording starts";
}

TEST_F(CommandsTest, UserActionsReachTheController) {
  start_runtime();
  for (const char* command :
       {"pause_recording", "resume_recording", "stop_recording", "discard_recording", "mark_private"})
    EXPECT_EQ(call(command), kNull) << command;
  EXPECT_EQ(call("answer_ask", R"({"record":false})", "ask"), kNull);
  EXPECT_EQ(fed(), (std::vector<std::string>{"Control", "Control", "Control", "Discard", "MarkPrivate",
                                             "AskAnswered"}));
}

TEST_F(CommandsTest, WindowCommands) {
  ASSERT_TRUE(desktop_.show_window("tray"));
  EXPECT_EQ(call("open_settings"), kNull);
  EXPECT_TRUE(desktop_.window("settings").visible);
  EXPECT_TRUE(desktop_.window("tray").visible) << "the popover is left open";
  EXPECT_EQ(call("open_sign_in"), kNull);
  EXPECT_FALSE(desktop_.window("tray").visible);
  EXPECT_TRUE(desktop_.window("sign-in").visible);
  ASSERT_TRUE(desktop_.show_window("tray"));
  EXPECT_EQ(call("open_first_run"), kNull);
  EXPECT_TRUE(desktop_.window("first-run").visible);
  ASSERT_TRUE(desktop_.show_window("tray"));
  EXPECT_EQ(call("hide_tray"), kNull);
  EXPECT_FALSE(desktop_.window("tray").visible);
}

TEST_F(CommandsTest, FitAskAndFitTrayClampTheHeight) {
  struct Case {
    const char* command;
    const char* label;
    const char* height;
    double width;
    double want;
  };
  const Case cases[] = {
      {"fit_ask", "ask", "40", 360, 96},     {"fit_ask", "ask", "1000", 360, 320},
      {"fit_tray", "tray", "50", 340, 120},  {"fit_tray", "tray", "900", 340, 560},
      {"fit_tray", "tray", "400", 340, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, std::string(R"({"height":)") + c.height + "}", c.label), kNull) << c.command;
    EXPECT_EQ(desktop_.window(c.label).width, c.width) << c.command << " " << c.height;
    EXPECT_EQ(desktop_.window(c.label).height, c.want) << c.command << " " << c.height;
  }
  // A height that is not a number never reaches the window.
  desktop_.clear();
  (void)call("fit_ask", R"({"height":null})", "ask");
  (void)call("fit_ask", R"({"height":"tall"})", "ask");
  EXPECT_EQ(desktop_.window("ask").height, 320);
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(CommandsTest, BadgeChoiceHoldsAtOnceEvenWhenItCannotBeSaved) {
  EXPECT_EQ(call("set_badge_visible", R"({"visible":false})"),
            (std::pair<bool, std::string>{false, "\"the app is still starting\""}));
  start_runtime();
  runtime::set_badge_visible(*handle_, true);

  EXPECT_EQ(call("set_badge_visible", R"({"visible":false})"), kNull);
  EXPECT_FALSE(handle_->policy().badge_visible);
  auto saved = settings::prefs::load_or_default(home_.prefs(), SystemClock());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->badge_visible);
  EXPECT_EQ(call("set_badge_visible", R"({"visible":true})"), kNull);
  EXPECT_TRUE(settings::prefs::load_or_default(home_.prefs(), SystemClock())->badge_visible);

  // A data folder that is a file: nothing can be written, the choice still holds.
  const auto blocked = home_.root() / "not-a-folder";
  std::ofstream(blocked) << "x";
  home_.point_at(blocked);
  EXPECT_EQ(call("set_badge_visible", R"({"visible":false})"), kNull);
  EXPECT_FALSE(handle_->policy().badge_visible);
}

TEST_F(CommandsTest, GetSnapshotWaitsForTheRuntime) {
  EXPECT_EQ(call("get_snapshot"), (std::pair<bool, std::string>{false, "\"the app is still starting\""}));
  start_runtime();
  auto [ok, json] = call("get_snapshot");
  EXPECT_TRUE(ok);
  EXPECT_NE(json.find(R"("status":{"kind":"signed_out"})"), std::string::npos) << json;
}

}  // namespace
}  // namespace velmor::app
