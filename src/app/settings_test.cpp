// The settings window's commands through the dispatcher, over fakes of the server, the login item
// and the microphones, with a real prefs.json in a temporary folder; and the login item's start
// step over a real autostart folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/appearance.h"
#include "app/commands.h"
#include "app/login_item.h"
#include "app/settings_env.h"
#include "auth/testing/fake_device_api.h"
#include "formats/json/record.h"
#include "ipc/testing/call.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_login_item.h"
#include "runtime/handle.h"
#include "runtime/testing/idle_core.h"
#include "settings/prefs.h"
#include "settings/sync.h"
#include "util/task_threads.h"
#include "util/testing/log_lines.h"
#include "util/testing/private_mounts.h"
#include "util/testing/temp_dir.h"

namespace velmor::app {
namespace {

using velmor::testing::read_text;
using velmor::testing::TempDir;

using formats::ExtraApp;
using formats::Platform;
using formats::ServerSettings;
using formats::SettingsUpdate;

class FakeServer final : public auth::testing::UnusedDeviceApi {
 public:
  Result<ServerSettings, api::ApiError> get_settings() override {
    std::lock_guard lock(mutex);
    ++gets;
    if (offline) return unexpected(api::ApiError{"offline", api::ApiErrorCode::network, std::nullopt, 0});
    return settings;
  }
  Result<ServerSettings, api::ApiError> put_settings(const SettingsUpdate& update) override {
    std::lock_guard lock(mutex);
    if (offline) return unexpected(api::ApiError{"offline", api::ApiErrorCode::network, std::nullopt, 0});
    puts.push_back(update);
    if (update.extra_apps) settings.extra_apps = *update.extra_apps;
    if (update.record_mode) settings.record_mode = *update.record_mode;
    if (update.paused_until) settings.paused_until = *update.paused_until;
    return settings;
  }
  std::mutex mutex;
  ServerSettings settings;
  std::vector<SettingsUpdate> puts;
  int gets = 0;
  bool offline = false;
};

class QuietObserver final : public settings::SettingsObserver {
 public:
  void settings_applied(const settings::AppliedSettings&) override {}
  void paused_until_changed(std::optional<UtcTime> until) override {
    std::lock_guard lock(mutex);
    pauses.push_back(until);
  }
  void settings_cleared() override {}
  std::mutex mutex;
  std::vector<std::optional<UtcTime>> pauses;
};

class NotingCore final : public runtime::testing::IdleCore {
 public:
  explicit NotingCore(std::shared_ptr<std::vector<std::optional<std::string>>> mics)
      : mics_(std::move(mics)) {}
  void set_mic_device(std::optional<std::string> id) override {
    std::lock_guard lock(mutex_);
    mics_->push_back(std::move(id));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::optional<std::string>>> mics_;
};

using ipc::testing::Outcome;

Outcome ok(std::string json) { return {true, std::move(json)}; }
Outcome refused(std::string_view text) { return {false, "\"" + std::string(text) + "\""}; }

class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    env_->prefs_file = dir_.path() / "prefs.json";
    env_->clock = clock_;
    env_->login_item = login_;
    env_->exe_path = [] { return std::optional<std::string>("/opt/velmor/velmor"); };
    env_->input_devices = [this] {
      ++listings_;
      return std::vector<formats::AudioDeviceView>{{"usb-mic", "USB Mic", false},
                                                   {"built-in", "Built-in", true}};
    };
    env_->system_ui_is_arabic = [] { return false; };
    env_->pause_end = tray::pause::paused_until;
    desktop_.state().put(env_);
    server_->settings.record_mode = formats::RecordMode::ask;
  }

  void install_settings() {
    sync_ = settings::sync::install(
        {env_->prefs_file, clock_, observer_, server_, [] { return std::optional<std::string>("user-a"); }});
    desktop_.state().put(sync_);
  }

  Outcome call(std::string_view command, std::string args = "{}") {
    const auto outcome = ipc::testing::call_and_wait(*dispatcher_, desktop_,
                                                     {"settings", std::string(command), std::move(args)});
    EXPECT_TRUE(outcome) << command << " was not handled";
    return outcome.value_or(Outcome{false, "not handled"});
  }

  formats::LocalPrefs prefs() { return *settings::prefs::load_or_default(env_->prefs_file, *clock_); }
  void make_prefs_unreadable() {
    std::filesystem::remove(env_->prefs_file);
    std::filesystem::create_directory(env_->prefs_file);
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(50'000'000, UtcTime(std::chrono::seconds(1'800'000'000)));
  std::shared_ptr<platform::fake::FakeLoginItem> login_ = std::make_shared<platform::fake::FakeLoginItem>();
  std::shared_ptr<SettingsEnv> env_ = std::make_shared<SettingsEnv>();
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<QuietObserver> observer_ = std::make_shared<QuietObserver>();
  std::shared_ptr<settings::sync::SettingsSync> sync_;
  std::atomic<int> listings_{0};
  platform::fake::FakeDesktop desktop_{{}};
  TaskThreads tasks_{"settings-test"};
  std::unique_ptr<ipc::Dispatcher> dispatcher_ = make_dispatcher(tasks_);
};

TEST_F(SettingsCommands, AppearanceIsOneOfThreeExactTexts) {
  for (const char* bad : {"Light", "", "DARK", " light"}) {
    EXPECT_EQ(call("set_appearance", std::string(R"({"appearance":")") + bad + "\"}"),
              refused("unknown_appearance"))
        << bad;
  }
  EXPECT_TRUE(desktop_.events().empty());
  EXPECT_EQ(call("set_appearance", R"({"appearance":"light"})"), ok("null"));
  EXPECT_EQ(prefs().appearance.value, formats::Appearance::light);
  EXPECT_EQ(desktop_.theme_dark, false);
  ASSERT_EQ(desktop_.events().size(), 1u);
  EXPECT_EQ(desktop_.events()[0].event, "appearance");
  EXPECT_EQ(desktop_.events()[0].payload, R"({"appearance":"light"})");
  EXPECT_EQ(call("get_appearance"), ok(R"("light")"));

  // "system" takes the desktop's scheme, which reads dark when it cannot be read.
  install_appearance(desktop_, [] { return true; });
  EXPECT_EQ(call("set_appearance", R"({"appearance":"system"})"), ok("null"));
  EXPECT_EQ(desktop_.theme_dark, false);
  install_appearance(desktop_, nullptr);
  apply_appearance(desktop_, formats::Appearance::system);
  EXPECT_EQ(desktop_.theme_dark, true);

  make_prefs_unreadable();
  EXPECT_EQ(call("get_appearance"), ok(R"("system")"));
  EXPECT_EQ(call("set_appearance", R"({"appearance":"dark"})"), refused("prefs_unavailable"));
  EXPECT_EQ(desktop_.events().size(), 2u) << "nothing applied or sent when nothing was stored";
}

TEST_F(SettingsCommands, TheMicrophoneIsCheckedAndStoredBeforeTheRecordingSideIsAsked) {
  EXPECT_EQ(call("set_mic_device", R"({"deviceId":"usb-mic"})"), ok("null"))
      << "no recording side: saved all the same";
  EXPECT_EQ(prefs().mic_device_id, "usb-mic");
  EXPECT_EQ(call("set_mic_device", R"({"deviceId":"unplugged"})"), refused("not_found"));
  EXPECT_EQ(prefs().mic_device_id, "usb-mic") << "the choice stays as it was";

  auto mics = std::make_shared<std::vector<std::optional<std::string>>>();
  runtime::RuntimeInputs inputs;
  inputs.clock = clock_;
  auto handle = runtime::start_controller_with(std::move(inputs), std::make_unique<NotingCore>(mics));
  desktop_.state().put(handle);
  const int listed = listings_;
  EXPECT_EQ(call("set_mic_device", R"({"deviceId":null})"), ok("null"));
  EXPECT_EQ(listings_, listed) << "the system default is not looked for";
  EXPECT_EQ(prefs().mic_device_id, std::nullopt);
  ASSERT_TRUE(runtime::ask_with_reply(*handle, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(*mics, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(SettingsCommands, StartAtSignInSwitchesTheLoginItemFirst) {
  EXPECT_EQ(call("set_start_at_sign_in", R"({"on":true})"), ok("null"));
  EXPECT_EQ(login_->points_to, "/opt/velmor/velmor");
  EXPECT_TRUE(prefs().start_at_sign_in);
  EXPECT_EQ(prefs().autostart_path, "/opt/velmor/velmor");
  EXPECT_EQ(call("set_start_at_sign_in", R"({"on":false})"), ok("null"));
  EXPECT_FALSE(login_->on);
  EXPECT_FALSE(prefs().start_at_sign_in);
  EXPECT_EQ(prefs().autostart_path, std::nullopt);

  login_->fail_switch = "the autostart folder is read-only";
  velmor::testing::LogLines logs;
  EXPECT_EQ(call("set_start_at_sign_in", R"({"on":true})"), refused("login_item_failed"));
  EXPECT_EQ(logs.count("the login item could not be turned on: the autostart folder is read-only"), 1);
  EXPECT_EQ(call("set_start_at_sign_in", R"({"on":false})"), refused("login_item_failed"));
  EXPECT_EQ(logs.count("the login item could not be turned off: the autostart folder is read-only"), 1);
  EXPECT_FALSE(prefs().start_at_sign_in) << "prefs.json is left alone";

  // Without a login item or the program's own path, the answer is the same code.
  env_->exe_path = [] { return std::optional<std::string>(); };
  EXPECT_EQ(call("set_start_at_sign_in", R"({"on":true})"), refused("login_item_failed"));
  EXPECT_EQ(logs.count("the login item could not be turned on: the program's own path is not known"), 1);
  env_->login_item = nullptr;
  EXPECT_EQ(call("set_start_at_sign_in", R"({"on":false})"), refused("login_item_failed"));
  EXPECT_EQ(logs.count("start at sign-in cannot be switched: there is no login item on this system"), 1);
}

TEST_F(SettingsCommands, TheViewNeedsTheSettingsStore) {
  for (const char* command : {"get_settings_view", "refresh_settings", "resume_auto"}) {
    EXPECT_EQ(call(command), refused("the app is still starting")) << command;
  }
  EXPECT_EQ(call("change_setting", R"({"change":{"kind":"language","language":"en"}})"),
            refused("the app is still starting"));
  EXPECT_EQ(call("change_setting", R"({"change":{"kind":"language"}})"),
            refused("invalid args `change` for command `change_setting`: missing field `language`"))
      << "a malformed change is refused before the store is looked for";
  // An unknown choice is answered before the store is looked for.
  EXPECT_EQ(call("pause_auto", R"({"until":"week"})"), refused(R"(unknown pause \"week\")"));
  EXPECT_EQ(call("pause_auto", R"({"until":"hour"})"), refused("the app is still starting"));
  EXPECT_EQ(call("retry_held"), ok("0"));
}

TEST_F(SettingsCommands, BeforeAnySettingsTheViewIsTheComputersOwn) {
  install_settings();
  EXPECT_EQ(
      call("get_settings_view"),
      ok(R"({"known":false,"recordMode":"auto","knownApps":{"teams":true,"zoom":true,"webex":true,)"
         R"("slack":true,"browser":true},"otherApps":[],"microphone":{"selected":null,"devices":[)"
         R"({"id":"usb-mic","name":"USB Mic","isDefault":false},)"
         R"({"id":"built-in","name":"Built-in","isDefault":true}]},"startAtSignIn":true,"language":"en"})"));
  EXPECT_EQ(server_->gets, 0) << "the view does not ask the server";
  make_prefs_unreadable();
  EXPECT_EQ(call("get_settings_view"), refused("prefs_unavailable"));
}

TEST_F(SettingsCommands, AReadOnlyDataFolderIsAnsweredWithACodeAndTheSystemsTextIsLogged) {
  // The data folder is held from its first use, so that use comes after the read-only mount, in a
  // mount namespace of this thread's own that the command threads it starts share.
  if (::geteuid() == 0) {
    ASSERT_TRUE(velmor::testing::enter_private_mounts());
  }
  velmor::testing::UndeletableFolder read_only(dir_.path());
  ASSERT_TRUE(read_only.ok()) << read_only.error();
  const std::string why = std::strerror(::geteuid() == 0 ? EROFS : EACCES);
  install_settings();
  velmor::testing::LogLines logs;
  struct Case {
    const char* command;
    const char* args;
    const char* logged;
  };
  for (const auto& c :
       {Case{"set_appearance", R"({"appearance":"dark"})", "the appearance could not be saved: "},
        Case{"set_mic_device", R"({"deviceId":null})", "the microphone choice could not be saved: "},
        Case{"set_start_at_sign_in", R"({"on":true})", "start at sign-in could not be saved: "},
        Case{"get_settings_view", "{}", "prefs.json could not be read for the settings view: "}}) {
    EXPECT_EQ(call(c.command, c.args), refused("prefs_unavailable")) << c.command;
    const auto lines = logs.lines("velmor_desktop_lib::ipc");
    const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(c.logged) && line.find(why) != std::string::npos;
    });
    EXPECT_EQ(said, 1) << c.command << " logs the system's text once";
  }
  EXPECT_TRUE(login_->on) << "the login item stays as the user asked";
  EXPECT_TRUE(desktop_.events().empty()) << "nothing applied or sent when nothing was stored";
}

TEST_F(SettingsCommands, RefreshAsksTheServerOnlyWhenTheSettingsAreFiveMinutesOld) {
  install_settings();
  const auto first = call("refresh_settings");
  ASSERT_TRUE(first.ok);
  EXPECT_NE(first.json.find(R"("known":true,"recordMode":"ask")"), std::string::npos) << first.json;
  EXPECT_EQ(server_->gets, 1);
  clock_->advance(std::chrono::milliseconds(299'999));
  ASSERT_TRUE(call("refresh_settings").ok);
  EXPECT_EQ(server_->gets, 1);
  clock_->advance(std::chrono::milliseconds(1));
  server_->offline = true;
  {
    velmor::testing::LogLines logs(log::Level::info);
    EXPECT_TRUE(call("refresh_settings").ok) << "the view in force all the same";
    EXPECT_EQ(logs.lines("velmor_desktop_lib::ipc"),
              std::vector<std::string>{"the settings could not be read: network"});
  }
  EXPECT_EQ(server_->gets, 2);
  ASSERT_TRUE(call("refresh_settings").ok);
  EXPECT_EQ(server_->gets, 3) << "a failed read leaves the next one free to ask";
}

TEST_F(SettingsCommands, AKnownAppSwitchedOffIsTheLastEntryAndTheViewFollows) {
  install_settings();
  server_->settings.extra_apps = {ExtraApp{Platform::windows, "known:zoom", "Zoom", false},
                                  ExtraApp{Platform::windows, "call.exe", "Call", true}};
  const auto off = call("change_setting", R"({"change":{"on":false,"app":"zoom","kind":"known_app"}})");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_NE(off.json.find(R"("zoom":false)"), std::string::npos) << off.json;
  EXPECT_NE(off.json.find(R"("otherApps":[{"appId":"call.exe","name":"Call","on":true}])"), std::string::npos)
      << "\"known:\" entries are never other apps: " << off.json;
  ASSERT_EQ(server_->puts.size(), 1u);
  EXPECT_EQ(*server_->puts[0].extra_apps,
            (std::vector<ExtraApp>{{Platform::windows, "call.exe", "Call", true},
                                   {Platform::windows, "known:zoom", "Zoom", false}}));
  ASSERT_TRUE(call("change_setting", R"({"change":{"kind":"known_app","app":"zoom","on":true}})").ok);
  EXPECT_EQ(*server_->puts[1].extra_apps,
            (std::vector<ExtraApp>{{Platform::windows, "call.exe", "Call", true}}));

  server_->offline = true;
  EXPECT_EQ(call("change_setting", R"({"change":{"kind":"record_mode","mode":"manual"}})"),
            refused("network"));
  const auto bad = call("change_setting", R"({"change":{"kind":"known_app","app":"zoom","on":1}})");
  EXPECT_EQ(bad, refused("invalid args `change` for command `change_setting`: invalid type: integer `1`, "
                         "expected a boolean"));
}

// The server has the change, so the window must not be told it was not saved.
TEST_F(SettingsCommands, AChangeMadeWhilePrefsCannotBeReadAnswersTheSettingsInForce) {
  install_settings();
  ASSERT_TRUE(settings::prefs::update(env_->prefs_file, *clock_, [](formats::LocalPrefs& p) {
    p.mic_device_id = "usb-mic";
    p.start_at_sign_in = false;
  }));
  ASSERT_TRUE(call("refresh_settings").ok);
  make_prefs_unreadable();
  const auto answer = call("change_setting", R"({"change":{"kind":"record_mode","mode":"manual"}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_NE(answer.json.find(R"({"known":true,"recordMode":"manual")"), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find(R"("microphone":{"selected":null)"), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find(R"("startAtSignIn":true)"), std::string::npos) << answer.json;
}

TEST_F(SettingsCommands, APauseHoldsEvenWhenTheServerCannotBeReached) {
  install_settings();
  server_->offline = true;
  EXPECT_EQ(call("pause_auto", R"({"until":"hour"})"), ok("null"));
  EXPECT_EQ(call("resume_auto"), ok("null"));
  std::lock_guard lock(observer_->mutex);
  EXPECT_EQ(observer_->pauses,
            (std::vector<std::optional<UtcTime>>{clock_->now() + std::chrono::seconds(3600), std::nullopt}));
}

// The login item's start step over a real autostart folder.
class LoginItemSync : public ::testing::Test {
 protected:
  std::filesystem::path entry() const { return dir_.path() / "autostart" / "com.velmor.desktop.desktop"; }
  void store(bool wanted, std::optional<std::string> kept) {
    ASSERT_TRUE(settings::prefs::update(prefs_file_, clock_, [&](formats::LocalPrefs& p) {
      p.start_at_sign_in = wanted;
      p.autostart_path = std::move(kept);
    }));
  }
  std::vector<std::string> sync(std::optional<std::string> exe) {
    velmor::testing::LogLines logs(log::Level::info);
    sync_login_item(prefs_file_, clock_, *item_, exe);
    return logs.lines();
  }
  std::optional<std::string> kept() {
    return settings::prefs::load_or_default(prefs_file_, clock_)->autostart_path;
  }

  TempDir dir_;
  ManualClock clock_{1'000, UtcTime(std::chrono::seconds(1'800'000'000))};
  std::filesystem::path prefs_file_ = dir_.path() / "prefs.json";
  std::shared_ptr<platform::LoginItem> item_ = platform::xdg_login_item(dir_.path() / "autostart");
};

TEST_F(LoginItemSync, OnlyWhatDiffersFromTheWishIsWritten) {
  // On with no kept path: registered and kept.
  store(true, std::nullopt);
  EXPECT_TRUE(sync("/opt/velmor/velmor").empty());
  EXPECT_NE(read_text(entry()).find("Exec=\"/opt/velmor/velmor\" --autostarted\n"), std::string::npos);
  EXPECT_EQ(kept(), "/opt/velmor/velmor");

  // In place: nothing written, nothing logged.
  const auto before = std::filesystem::last_write_time(entry());
  const auto prefs_before = read_text(prefs_file_);
  std::filesystem::last_write_time(entry(), before - std::chrono::hours(1));
  EXPECT_TRUE(sync("/opt/velmor/velmor").empty());
  EXPECT_EQ(std::filesystem::last_write_time(entry()), before - std::chrono::hours(1));
  EXPECT_EQ(read_text(prefs_file_), prefs_before);

  // Moved, or only the letter case differs: pointed at the program again.
  for (const char* moved : {"/home/me/Apps/velmor", "/home/me/apps/velmor"}) {
    EXPECT_TRUE(sync(std::string(moved)).empty());
    EXPECT_NE(read_text(entry()).find(std::string("Exec=\"") + moved + "\" --autostarted"),
              std::string::npos);
    EXPECT_EQ(kept(), moved);
  }

  // A removed entry is registered again while the wish stands.
  std::filesystem::remove(entry());
  sync("/home/me/apps/velmor");
  EXPECT_TRUE(std::filesystem::exists(entry()));

  // Not wanted: turned off once, then nothing, even with a path still kept.
  store(false, "/home/me/apps/velmor");
  sync("/home/me/apps/velmor");
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(kept(), std::nullopt);
  store(false, "/somewhere/else");
  EXPECT_TRUE(sync("/home/me/apps/velmor").empty());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(kept(), "/somewhere/else");

  // Without the program's path nothing changes.
  store(true, std::nullopt);
  sync(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(LoginItemSync, AHiddenEntryIsOffAndAFailedWriteIsLogged) {
  std::filesystem::create_directories(entry().parent_path());
  std::ofstream(entry())
      << "[Desktop Entry]\nType=Application\nName=Velmor\nExec=\"/opt/velmor/velmor\" --autostarted\n"
         "Hidden=true\n";
  store(true, "/opt/velmor/velmor");
  sync("/opt/velmor/velmor");
  EXPECT_EQ(read_text(entry()).find("Hidden"), std::string::npos) << "registered again";

  std::filesystem::remove_all(entry().parent_path());
  std::ofstream(entry().parent_path()) << "a file where the folder should be";
  store(true, std::nullopt);
  const auto lines = sync("/opt/velmor/velmor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("the login item could not be set: ")) << lines[0];
  EXPECT_EQ(kept(), std::nullopt);
}

}  // namespace
}  // namespace velmor::app
