#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "app/exit_path.h"
#include "app/ports.h"
#include "app/run.h"
#include "app/setup.h"
#include "app/testing/program_windows.h"
#include "app/updater.h"
#include "app/windows.h"
#include "config/config.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/recording_launcher.h"
#include "runtime/testing/idle_core.h"
#include "util/testing/log_lines.h"

namespace velmor::app {
namespace {

using platform::PhysicalRect;
using platform::PhysicalSize;
using platform::fake::FakeDesktop;

struct FakePrefs : PrefsPort {
  std::optional<bool> done = false;
  Result<bool, std::string> first_run_done() override {
    if (!done) return unexpected(std::string("unreadable"));
    return *done;
  }
  Result<std::string, std::string> appearance() override { return std::string("dark"); }
};

struct FakeSession : SessionPort {
  bool in = false;
  int cancels = 0;
  bool signed_in() override { return in; }
  void cancel_sign_in() override { ++cancels; }
};

struct FakeAccounts : AccountPort {
  bool remembered = false;
  bool has_account() override { return remembered; }
};

struct FakeTranscription : TranscriptionPort {
  int stops = 0;
  void stop_work() override { ++stops; }
};

struct FakeController : ControllerPort {
  bool answers = true;
  int stops = 0;
  int barriers = 0;
  std::uint64_t stop_at = 0;
  std::chrono::milliseconds asked_timeout{0};
  std::uint64_t mono_ms() override { return 4242; }
  void send_stop(std::uint64_t at) override {
    ++stops;
    stop_at = at;
  }
  bool barrier(std::chrono::milliseconds timeout) override {
    ++barriers;
    asked_timeout = timeout;
    return answers;
  }
};

using velmor::testing::LogLines;

TEST(StartWindow, Choice) {
  using S = StartWindow;
  struct Case {
    std::optional<bool> first_run_done;
    bool signed_in, remembered, autostarted, second_start;
    S want;
  };
  const Case cases[] = {
      {true, false, false, false, false, S::sign_in},  // nobody known: sign-in, whatever the prefs say
      {false, false, false, false, false, S::sign_in},
      {true, true, false, false, false, S::tray_popover},
      {false, true, false, false, false, S::first_run},
      {false, false, true, false, false, S::first_run},            // the remembered account counts
      {std::nullopt, true, false, false, false, S::tray_popover},  // unreadable prefs: first run done
      {true, true, false, true, false, S::none},                   // the login item opens nothing
      {true, true, false, true, true, S::tray_popover},            // but a second start does
      {true, false, false, true, true, S::sign_in},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_start_window(c.first_run_done, c.signed_in, c.remembered, c.autostarted, c.second_start),
              c.want)
        << c.first_run_done.value_or(-1) << c.signed_in << c.remembered << c.autostarted << c.second_start;
  }
}

// The window the framework loads first is the one the start then opens.
TEST(StartWindow, LabelOfTheWindowAStartOpens) {
  struct Case {
    std::optional<bool> first_run_done;
    bool signed_in, remembered, autostarted;
    std::string want;
  };
  const Case cases[] = {
      {true, false, false, false, "sign-in"},
      {false, false, true, false, "first-run"},
      {true, true, false, false, "tray"},
      {true, true, false, true, ""},  // the login item opens nothing
  };
  for (const auto& c : cases) {
    FakeDesktop desktop(program_windows());
    auto prefs = std::make_shared<FakePrefs>();
    prefs->done = c.first_run_done;
    auto session = std::make_shared<FakeSession>();
    session->in = c.signed_in;
    auto accounts = std::make_shared<FakeAccounts>();
    accounts->remembered = c.remembered;
    desktop.state().put<PrefsPort>(prefs);
    desktop.state().put<SessionPort>(session);
    desktop.state().put<AccountPort>(accounts);
    EXPECT_EQ(start_window_label(desktop, c.autostarted), c.want) << c.want;
    EXPECT_TRUE(desktop.calls().empty()) << "asking opens nothing";
    // The start then opens that very window.
    open_start_window(desktop, c.autostarted, false);
    if (c.want.empty()) {
      EXPECT_TRUE(desktop.calls().empty());
    } else {
      EXPECT_TRUE(desktop.window(c.want).visible) << c.want;
    }
  }
}

TEST(StartWindow, FirstRunHidesTheTrayAndShowsFirstRun) {
  FakeDesktop desktop(program_windows());
  auto prefs = std::make_shared<FakePrefs>();
  auto session = std::make_shared<FakeSession>();
  session->in = true;
  desktop.state().put<PrefsPort>(prefs);
  desktop.state().put<SessionPort>(session);
  open_start_window(desktop, false, false);
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"hide tray", "show first-run", "focus first-run"}));
  EXPECT_TRUE(desktop.window("first-run").visible);

  desktop.clear();
  prefs->done = true;
  open_start_window(desktop, false, false);
  EXPECT_TRUE(desktop.window("tray").visible);
  // With the prefs unreadable the first run is not opened by open_first_run_if_pending.
  desktop.clear();
  prefs->done = std::nullopt;
  open_first_run_if_pending(desktop);
  EXPECT_TRUE(desktop.calls().empty());
}

TEST(Windows, ShowAndHideEmitVisibilityAndFocusRules) {
  FakeDesktop desktop(program_windows());
  for (auto label : {"tray", "sign-in", "first-run", "settings"}) {
    desktop.clear();
    show_window(desktop, label);
    EXPECT_TRUE(desktop.window(label).focused) << label;
  }
  for (auto label : {"ask", "badge"}) {
    desktop.clear();
    show_window(desktop, label);
    EXPECT_TRUE(desktop.window(label).visible) << label;
    EXPECT_FALSE(desktop.window(label).focused) << label;
  }
  desktop.clear();
  hide_window(desktop, "settings");
  ASSERT_EQ(desktop.events().size(), 1u);
  EXPECT_EQ(desktop.events()[0], (platform::fake::EmittedEvent{"", "window-visibility",
                                                               R"({"label":"settings","visible":false})"}));
}

TEST(Windows, MissingWindowsAndFailures) {
  FakeDesktop desktop(program_windows());
  LogLines log;
  hide_window(desktop, "nope");
  EXPECT_TRUE(log.lines().empty());
  show_window(desktop, "nope");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"no window nope"}));
  EXPECT_TRUE(desktop.events().empty());

  desktop.fail_show = "no display";
  show_window(desktop, "settings");
  desktop.fail_hide = "gone";
  hide_window(desktop, "settings");
  EXPECT_EQ(log.lines().at(1), "could not show window settings: no display");
  EXPECT_EQ(log.lines().at(2), "could not hide window settings: gone");
  EXPECT_TRUE(desktop.events().empty());
}

TEST(Windows, CloseOnlyHidesAndCancelsASignIn) {
  FakeDesktop desktop(program_windows());
  auto session = std::make_shared<FakeSession>();
  desktop.state().put<SessionPort>(session);
  install_close_handlers(desktop);
  show_window(desktop, "settings");
  desktop.send_window_event("settings", platform::WindowEvent::close_requested);
  EXPECT_FALSE(desktop.window("settings").visible);
  EXPECT_EQ(session->cancels, 0);
  EXPECT_EQ(desktop.exit_requests, 0);
  show_window(desktop, "settings");
  EXPECT_TRUE(desktop.window("settings").visible);

  show_window(desktop, "sign-in");
  desktop.send_window_event("sign-in", platform::WindowEvent::focused);
  EXPECT_TRUE(desktop.window("sign-in").visible);
  desktop.send_window_event("sign-in", platform::WindowEvent::close_requested);
  EXPECT_EQ(session->cancels, 1);
  EXPECT_FALSE(desktop.window("sign-in").visible);
  EXPECT_EQ(desktop.events().back().payload, R"({"label":"sign-in","visible":false})");
}

TEST(AskWindow, FitAndMarginArithmetic) {
  for (auto [height, want] : {std::pair{50.0, 96.0}, {1000.0, 320.0}, {200.0, 200.0}, {96.0, 96.0}}) {
    EXPECT_EQ(clamp_ask_height(height), want) << height;
  }
  for (auto [scale, want] : {std::pair{1.0, 12}, {1.5, 18}, {1.25, 15}, {2.0, 24}, {0.0, 0}}) {
    EXPECT_EQ(ask_margin(scale), want) << scale;
  }
  EXPECT_EQ(ask_margin(std::nan("")), 0);
  EXPECT_EQ(ask_margin(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(ask_margin(-1e12), std::numeric_limits<std::int32_t>::min());

  struct Case {
    PhysicalRect work;
    PhysicalSize window;
    std::int32_t margin;
    Point want;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {360, 132}, 12, {1548, 896}},
      {{1920, 0, 2560, 1400}, {540, 198}, 18, {3922, 1184}},
      {{100, 50, 300, 100}, {360, 132}, 12, {100, 50}},  // smaller than the window: top-left corner
      {{0, 0, 1920, 1040}, {360, 132}, std::numeric_limits<std::int32_t>::max(), {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask_position(c.work, c.window, c.margin), c.want) << c.work.x;
}

TEST(AskWindow, FitResizesThenPlaces) {
  FakeDesktop desktop(program_windows());
  desktop.primary = platform::MonitorInfo{{0, 0, 3000, 2000}, 1.5};
  fit_ask_window(desktop, 50);
  EXPECT_EQ(desktop.window("ask").width, 360);
  EXPECT_EQ(desktop.window("ask").height, 96);
  // 540 x 144 physical, margin 18.
  EXPECT_EQ(desktop.window("ask").x, 3000 - 540 - 18);
  EXPECT_EQ(desktop.window("ask").y, 2000 - 144 - 18);

  desktop.clear();
  desktop.fail_size = "refused";
  fit_ask_window(desktop, 200);
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"size ask 360 200"}));

  desktop.fail_size.reset();
  desktop.primary.reset();
  desktop.clear();
  place_ask_window(desktop);
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{});
}

TEST(AskWindow, PortRunsOnTheMainThread) {
  FakeDesktop desktop(program_windows());
  desktop.hold_main_jobs(true);
  AskWindowPort port(desktop);
  port.show();
  EXPECT_FALSE(desktop.window("ask").visible);
  EXPECT_EQ(desktop.run_held(), 1u);
  EXPECT_TRUE(desktop.window("ask").visible);
  EXPECT_FALSE(desktop.window("ask").focused);
  port.hide();
  desktop.run_held();
  EXPECT_FALSE(desktop.window("ask").visible);

  LogLines log;
  desktop.refuse_main_jobs = true;
  port.show();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"the ask window could not be reached"}));
}

TEST(ExitPath, StopsTranscriptionEveryTimeAndTheControllerOnce) {
  FakeDesktop desktop(program_windows());
  auto transcription = std::make_shared<FakeTranscription>();
  auto controller = std::make_shared<FakeController>();
  desktop.state().put<TranscriptionPort>(transcription);
  desktop.state().put<ControllerPort>(controller);
  ExitPath path;
  path.stop_before_exit(desktop);  // quit
  path.stop_before_exit(desktop);  // then the loop's own exit request
  EXPECT_EQ(transcription->stops, 2);
  EXPECT_EQ(controller->stops, 1);
  EXPECT_EQ(controller->barriers, 1);
  EXPECT_EQ(controller->stop_at, 4242u);
  EXPECT_EQ(controller->asked_timeout, std::chrono::milliseconds(3000));
  EXPECT_TRUE(path.done());
}

TEST(ExitPath, AStuckControllerIsAskedAgainAndNothingWithoutOne) {
  FakeDesktop desktop(program_windows());
  auto controller = std::make_shared<FakeController>();
  controller->answers = false;
  desktop.state().put<ControllerPort>(controller);
  ExitPath path;
  path.stop_before_exit(desktop);
  path.stop_before_exit(desktop);
  EXPECT_EQ(controller->stops, 2);
  EXPECT_FALSE(path.done());

  FakeDesktop bare(program_windows());
  auto transcription = std::make_shared<FakeTranscription>();
  bare.state().put<TranscriptionPort>(transcription);
  ExitPath other;
  other.stop_before_exit(bare);
  EXPECT_EQ(transcription->stops, 1);
  EXPECT_FALSE(other.done());
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-entry-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    entry_.framework = &framework_;
    entry_.env = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return root_.string();
      if (name == "XDG_DATA_HOME") return (root_ / "data").string();
      if (name == "XDG_STATE_HOME") return (root_ / "state").string();
      return std::nullopt;
    };
    entry_.read_theme = [] { return false; };
    entry_.show_error = [this](const std::string& title, const std::string& body, bool) {
      shown_.push_back(title + "|" + body);
    };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  platform::fake::FakeFramework framework_;
  Entry entry_;
  std::vector<std::string> shown_;
};

// An older version made the folders 0755 and left rotated logs 0644: the start narrows them.
TEST_F(EntryTest, TheStartNarrowsFoldersAndFilesAnOlderVersionLeftOpen) {
  const auto data = root_ / "data" / "com.velmor.desktop";
  const auto logs = root_ / "state" / "com.velmor.desktop" / "logs";
  std::filesystem::create_directories(data / "queue");
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "velmor.1.log") << "a meeting title, someone@example.com";
  for (const auto& folder : {data, data / "queue", logs, logs.parent_path()}) ::chmod(folder.c_str(), 0755);
  ::chmod((logs / "velmor.1.log").c_str(), 0644);

  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), 0);

  auto mode = [](const std::filesystem::path& p) {
    struct stat info {};
    ::lstat(p.c_str(), &info);
    return info.st_mode & 0777;
  };
  for (const auto& folder : {data, data / "queue", logs, logs.parent_path()})
    EXPECT_EQ(mode(folder), 0700u) << folder;
  EXPECT_EQ(mode(logs / "velmor.1.log"), 0600u);
}

TEST_F(EntryTest, StartsWithSixHiddenWindowsTrayAndStartWindowLater) {
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), 0);
  auto desktop = framework_.desktop;
  ASSERT_TRUE(desktop);
  for (auto label : config::kWindowLabels) {
    EXPECT_TRUE(desktop->has_window(label)) << label;
    EXPECT_FALSE(desktop->window(label).visible) << label;
  }
  // Only the pages of the windows a start can open load at once; the others follow them.
  ASSERT_EQ(framework_.last_config.windows.size(), 6u);
  for (const auto& window : framework_.last_config.windows) {
    const bool start = window.label == "sign-in" || window.label == "first-run" || window.label == "tray";
    EXPECT_EQ(window.load_first, start) << window.label;
  }
  EXPECT_EQ(framework_.last_config.content_security_policy.size(), 113u);
  ASSERT_TRUE(framework_.last_config.assets);
  EXPECT_TRUE(framework_.last_config.assets("/"));
  EXPECT_FALSE(framework_.last_config.dev_url);
  EXPECT_TRUE(dynamic_cast<platform::fake::FakeTrayHost&>(desktop->tray()).icon("velmor"));
  EXPECT_EQ(desktop->delays(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)}));
  desktop->run_delayed();
  EXPECT_TRUE(desktop->window("sign-in").visible);  // nobody signed in
  EXPECT_TRUE(shown_.empty());
}

TEST_F(EntryTest, AutostartedOpensNoWindow) {
  EXPECT_EQ(run_entry({"velmor", "--autostarted"}, "/", entry_), 0);
  EXPECT_TRUE(framework_.desktop->delays().empty());
}

TEST_F(EntryTest, AFailedSetUpShowsTheFailureAndExitsOne) {
  entry_.framework = &framework_;
  // The tray icon cannot be made: the FakeFramework's desktop is built inside run, so fail the
  // tray through the theme reader's first call.
  struct FailingFramework : platform::Framework {
    Result<int, platform::RunFailure> run(platform::AppConfig config, platform::AppHooks hooks) override {
      FakeDesktop desktop(config.windows);
      dynamic_cast<platform::fake::FakeTrayHost&>(desktop.tray()).fail_create = "no notification area";
      if (auto done = hooks.setup(desktop); !done) {
        return unexpected(platform::RunFailure{platform::RunFailure::Kind::setup, done.error()});
      }
      return 0;
    }
  } failing;
  entry_.framework = &failing;
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), 1);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].substr(0, shown_[0].find('|')), "Velmor could not start");
  std::ifstream log(root_ / "state" / "com.velmor.desktop" / "logs" / "velmor.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("the app could not start its window: Failed to setup app: no notification area"),
            std::string::npos)
      << text.str();
}

TEST_F(EntryTest, AFailedConfigurationExits101) {
  entry_.build_config = []() -> Result<config::Configuration, std::string> {
    return unexpected(std::string("bad"));
  };
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), kConfigFailureExitCode);
  EXPECT_FALSE(framework_.desktop);
  entry_.build_config = []() -> Result<config::Configuration, std::string> {
    throw std::runtime_error("deep");
  };
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), kConfigFailureExitCode);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(EntryTest, ASecondStartHandsOverAndExitsZero) {
  entry_.claim_instance = [](const platform::SecondStart&) -> Result<platform::InstanceClaim, std::string> {
    return platform::InstanceClaim{};
  };
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), 0);
  EXPECT_FALSE(framework_.desktop);
}

// A start that can neither become the instance nor hand over ends; it never runs as a second one.
TEST_F(EntryTest, AStartThatCannotHandOverEnds) {
  entry_.claim_instance = [](const platform::SecondStart&) -> Result<platform::InstanceClaim, std::string> {
    return unexpected(std::string("the running instance did not confirm the start"));
  };
  LogLines log;
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), 1);
  EXPECT_FALSE(framework_.desktop);
  EXPECT_EQ(log.lines().back(),
            "the single instance could not be checked, so this start ends: the running instance did not "
            "confirm the start");
  // Not only in the log: the user who started it sees the failure box.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].substr(0, shown_[0].find('|')), "Velmor could not start");
}

// The program that runs with this data folder cannot be reached (a tmp cleaner or a logout took
// the runtime folder with its socket, so this start became the single instance): the start ends
// before it builds anything, and never records beside the running one. The lock is held for the
// whole of a run that goes on.
TEST_F(EntryTest, AStartWhoseDataFolderIsInUseEnds) {
  const auto data = root_ / "data" / "com.velmor.desktop";
  auto running = platform::lock_data_folder(data);
  ASSERT_TRUE(running) << running.error().detail;
  {
    LogLines log;
    EXPECT_EQ(run_entry({"velmor", "--autostarted"}, "/", entry_), 1);
    EXPECT_FALSE(framework_.desktop);
    EXPECT_EQ(log.lines().back(), "the program already runs with the data folder " + data.string() +
                                      " and cannot be reached, so this start ends");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].substr(0, shown_[0].find('|')), "Velmor could not start");
  }
  running->reset();

  struct LockProbe : platform::Framework {
    std::filesystem::path data;
    std::optional<platform::DataFolderLockError::Kind> seen;
    Result<int, platform::RunFailure> run(platform::AppConfig, platform::AppHooks) override {
      auto taken = platform::lock_data_folder(data);
      if (!taken) seen = taken.error().kind;
      return 0;
    }
  } probe;
  probe.data = data;
  entry_.framework = &probe;
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), 0);
  EXPECT_EQ(probe.seen, platform::DataFolderLockError::Kind::held) << "the run did not hold its data folder";
  EXPECT_TRUE(platform::lock_data_folder(data)) << "the ended run kept its data folder";
}

// No data or log folder from the system is a failed start: the failure box, exit code 1.
TEST_F(EntryTest, NoProgramFoldersEndInTheFailureBox) {
  entry_.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(run_entry({"velmor"}, "/", entry_), 1);
  EXPECT_FALSE(framework_.desktop);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].substr(0, shown_[0].find('|')), "Velmor could not start");
}

// A command still running when the program ends (here `quit`, whose controller answers late)
// finds everything it touches still there, which AddressSanitizer checks.
TEST_F(EntryTest, ACommandThatOutlivesTheEndTouchesNothingGone) {
  struct SlowController : ControllerPort {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<int> calls = 0;
    std::uint64_t mono_ms() override { return 1; }
    void send_stop(std::uint64_t) override {}
    bool barrier(std::chrono::milliseconds) override {
      if (calls++ > 0) return false;
      entered.set_value();
      release.wait();
      return false;  // keeps the process's exit path open for other tests
    }
  };
  struct QuitFramework : platform::Framework {
    std::shared_ptr<FakeDesktop> desktop;  // lives on, as the real desktop does
    std::shared_ptr<SlowController> controller = std::make_shared<SlowController>();
    std::shared_ptr<std::promise<std::pair<bool, std::string>>> answered =
        std::make_shared<std::promise<std::pair<bool, std::string>>>();
    Result<int, platform::RunFailure> run(platform::AppConfig config, platform::AppHooks hooks) override {
      desktop = std::make_shared<FakeDesktop>(config.windows);
      if (auto done = hooks.setup(*desktop); !done)
        return unexpected(platform::RunFailure{platform::RunFailure::Kind::setup, done.error()});
      desktop->state().put<ControllerPort>(controller);
      platform::Responder responder([answered = answered](bool ok, std::string json) {
        answered->set_value({ok, json});
      });
      EXPECT_TRUE(hooks.invoke(*desktop, platform::InvokeCall{"tray", "quit", "{}"}, responder));
      controller->entered.get_future().wait();
      // The loop ends for another reason while quit still waits.
      hooks.on_exit_requested(*desktop);
      return 0;
    }
  } quitting;
  std::promise<void> release;
  quitting.controller->release = release.get_future().share();
  auto answer = quitting.answered->get_future();
  entry_.framework = &quitting;
  entry_.task_shutdown = std::chrono::milliseconds(0);
  EXPECT_EQ(run_entry({"velmor", "--autostarted"}, "/", entry_), 0);
  // The entry is over and what it made is gone; now the command goes on.
  release.set_value();
  EXPECT_EQ(answer.get(), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(quitting.desktop->exit_requests, 1);
}

TEST(Commands, FitBadgeSizesTheBadgeWithinItsBounds) {
  FakeDesktop desktop(program_windows());
  TaskThreads tasks("test-tasks");
  auto dispatcher = make_dispatcher(tasks);
  auto invoke = dispatcher->handler();
  for (auto [height, want] : {std::pair{"10", 40.0}, {"500", 220.0}, {"100", 100.0}}) {
    std::optional<bool> ok;
    platform::Responder responder([&](bool fulfilled, std::string) { ok = fulfilled; });
    ASSERT_TRUE(
        invoke(desktop, {"badge", "fit_badge", std::string(R"({"height":)") + height + "}"}, responder));
    EXPECT_EQ(ok, true) << height;
    EXPECT_EQ(desktop.window("badge").width, 184);
    EXPECT_EQ(desktop.window("badge").height, want) << height;
  }
  tasks.shutdown(std::chrono::seconds(10));
}

TEST(CheckForUpdates, AsksTheUpdateTaskOrAnswersUpdatesOff) {
  struct Updater : runtime::Updater {
    bool installing() override { return false; }
    void request_check(runtime::UpdateTrigger trigger) override { asked.push_back(trigger); }
    std::vector<runtime::UpdateTrigger> asked;
  };
  FakeDesktop desktop(program_windows());
  TaskThreads tasks("test-tasks");
  auto dispatcher = make_dispatcher(tasks);
  auto invoke = dispatcher->handler();
  auto ask = [&] {
    std::optional<std::pair<bool, std::string>> answer;
    platform::Responder responder([&](bool fulfilled, std::string body) { answer.emplace(fulfilled, body); });
    EXPECT_TRUE(invoke(desktop, {"settings", "check_for_updates", "{}"}, responder));
    return answer;
  };
  EXPECT_EQ(ask(), (std::pair<bool, std::string>{false, "\"updates_off\""})) << "no updater in this build";
  auto updater = std::make_shared<Updater>();
  desktop.state().put<runtime::Updater>(updater);
  EXPECT_EQ(ask(), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(updater->asked, std::vector<runtime::UpdateTrigger>{runtime::UpdateTrigger::Manual});
  tasks.shutdown(std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmor::app

namespace velmor::app {
namespace {

TEST(StartUpdater, ThisBuildsConfigurationGivesItsUpdatesState) {
  auto config = config::build();
  ASSERT_TRUE(config);
  testing::LogLines logs;
  UpdaterInputs in;
  in.updater_json = config->updater_json;
  in.app_version = config->identity.version;
  in.clock = SystemClock::shared();
  in.launcher = std::make_shared<platform::fake::RecordingLauncher>();
  const bool has_feed = config->updater_json.find(R"("endpoints":[])") == std::string::npos &&
                        config->updater_json.find(R"("pubkey":"")") == std::string::npos;
  // A build with the real feed would reach the network at its launch check.
  if (has_feed) GTEST_SKIP() << "this build checks the real feed";
  auto service = start_updater(std::move(in));
  // A development build has no feed: updates are off, as the log says.
  EXPECT_FALSE(service);
  EXPECT_EQ(logs.count("updates are off: this build has no update key"), 1);
}

}  // namespace
}  // namespace velmor::app

namespace velmor::app {
namespace {

using runtime::testing::IdleCore;

std::shared_ptr<runtime::RuntimeHandle> idle_runtime() {
  runtime::RuntimeInputs in;
  in.clock = SystemClock::shared();
  in.app_version = "1.0.8";
  return runtime::start_controller_with(std::move(in), std::make_unique<IdleCore>());
}

template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 2'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StartUpdater, WithTheRecordingRuntime) {
  {
    auto runtime = idle_runtime();
    UpdaterInputs in;
    in.updater_json = R"({"endpoints":[],"pubkey":"RWQ"})";
    in.app_version = "1.0.8";
    in.runtime = runtime;
    EXPECT_FALSE(start_updater(std::move(in)));
    EXPECT_EQ(runtime::build_status(*runtime).update.state, formats::UpdateState::updates_off);
    EXPECT_FALSE(runtime->update_link().attached());
  }
  httplib::Server server;
  std::atomic<int> asked{0};
  server.Get("/updates/stable/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.status = 204;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto runtime = idle_runtime();
  UpdaterInputs in;
  in.updater_json = R"({"endpoints":["http://127.0.0.1:)" + std::to_string(port) +
                    R"(/updates/stable/latest.json"],"pubkey":"RWQ"})";
  in.app_version = "1.0.8";
  in.runtime = runtime;
  in.clock = SystemClock::shared();
  in.feed.allow_loopback_http = true;
  std::function<bool()> worker_hold;
  in.give_worker_install_hold = [&](std::function<bool()> holding) { worker_hold = std::move(holding); };
  auto service = start_updater(std::move(in));
  ASSERT_TRUE(service);
  EXPECT_TRUE(runtime->update_link().attached());
  ASSERT_TRUE(worker_hold) << "the worker reads the install hold";
  EXPECT_FALSE(worker_hold());
  service->handle.install_hold()->store(true);
  EXPECT_TRUE(worker_hold());
  service->handle.install_hold()->store(false);
  EXPECT_TRUE(eventually([&] {
    return runtime::build_status(*runtime).update ==
           formats::UpdateView{formats::UpdateState::up_to_date, "1.0.8"};
  })) << "the launch check's answer reaches the status view";
  // The server's outdated answer reaches the task; the launch check does not count against it.
  EXPECT_TRUE(runtime->update_link().request_check());
  EXPECT_TRUE(eventually([&] { return asked.load() == 2; }));
  EXPECT_TRUE(service->task->stop_and_join());
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace velmor::app
