#include "settings/sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "auth/testing/fake_device_api.h"
#include "settings/prefs.h"
#include "util/log.h"
#include "util/testing/log_lines.h"

namespace velmor::settings::sync {
namespace {

using namespace std::chrono_literals;
using formats::Platform;

UtcTime at_seconds(std::int64_t s) { return UtcTime(std::chrono::seconds(s)); }

// The account's settings on a pretend server; the next answers can be made to fail, and a GET
// can be held until the test lets it go.
class FakeServer final : public auth::testing::UnusedDeviceApi {
 public:
  Result<ServerSettings, ApiError> get_settings() override {
    std::unique_lock lock(mutex);
    ++gets;
    get_entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold_get; });
    if (offline) return unexpected(ApiError{"offline", api::ApiErrorCode::network, std::nullopt, 0});
    return settings;
  }
  Result<ServerSettings, ApiError> put_settings(const SettingsUpdate& update) override {
    std::lock_guard lock(mutex);
    if (offline) return unexpected(ApiError{"offline", api::ApiErrorCode::network, std::nullopt, 0});
    if (refuse) return unexpected(ApiError{"no", api::ApiErrorCode::not_permitted, std::nullopt, 403});
    puts.push_back(update);
    if (update.paused_until) settings.paused_until = *update.paused_until;
    if (update.record_mode) settings.record_mode = *update.record_mode;
    if (update.extra_apps) settings.extra_apps = *update.extra_apps;
    return settings;
  }
  void release_get() {
    std::lock_guard lock(mutex);
    hold_get = false;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  ServerSettings settings;
  std::vector<SettingsUpdate> puts;
  int gets = 0;
  bool offline = false, refuse = false, hold_get = false, get_entered = false;
};

class FakeObserver final : public SettingsObserver {
 public:
  void settings_applied(const AppliedSettings& s) override {
    std::lock_guard lock(mutex);
    applied.push_back(s);
  }
  void paused_until_changed(std::optional<UtcTime> until) override {
    std::lock_guard lock(mutex);
    pauses.push_back(until);
  }
  void settings_cleared() override {
    std::lock_guard lock(mutex);
    ++cleared;
  }
  std::size_t pause_count() {
    std::lock_guard lock(mutex);
    return pauses.size();
  }
  std::mutex mutex;
  std::vector<AppliedSettings> applied;
  std::vector<std::optional<UtcTime>> pauses;
  int cleared = 0;
};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10'000'000, at_seconds(1'800'000'000));
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeObserver> observer = std::make_shared<FakeObserver>();
  std::mutex account_mutex;
  std::optional<std::string> who = "user-a";
  std::shared_ptr<SettingsSync> sync;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("velmor-sync-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    server->settings.server_time = at_seconds(1'800'000'000);
    server->settings.record_mode = formats::RecordMode::auto_;
    sync = install({dir / "prefs.json", clock, observer, server, [this] {
                      std::lock_guard lock(account_mutex);
                      return who;
                    }});
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  void sign_in_as(std::optional<std::string> user) {
    std::lock_guard lock(account_mutex);
    who = std::move(user);
  }
  std::filesystem::path prefs() const { return dir / "prefs.json"; }
};

TEST(KnownApps, TurningOffAddsAnEntryAndOnRemovesIt) {
  auto off = change_known_app({}, Platform::windows, KnownAppKind::zoom, false);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0], (ExtraApp{Platform::windows, "known:zoom", "Zoom", false}));
  EXPECT_EQ(change_known_app(off, Platform::windows, KnownAppKind::zoom, false), off) << "no second entry";
  EXPECT_TRUE(change_known_app(off, Platform::windows, KnownAppKind::zoom, true).empty());
  EXPECT_EQ(change_known_app(off, Platform::mac, KnownAppKind::zoom, true), off)
      << "the other platform's entry stays";

  auto other = change_other_app(off, Platform::windows, "com.example.call", "Example Call", true);
  ASSERT_EQ(other.size(), 2u);
  other = change_other_app(other, Platform::windows, "com.example.call", "ignored", false);
  EXPECT_EQ(other[1], (ExtraApp{Platform::windows, "com.example.call", "Example Call", false}));
}

TEST(MinVersion, OnlyThreeGroupsOfDigitsCount) {
  EXPECT_EQ(min_version_for_platform({"1.2.0", "1.3.0"}, Platform::windows), "1.3.0");
  EXPECT_EQ(min_version_for_platform({"1.2.0", "1.3.0"}, Platform::mac), "1.2.0");
  for (const char* bad : {"1.3", "1.3.0.1", "1.3.0-beta", "", "1..0", ".1.2", "a.b.c", "1.2.3."}) {
    EXPECT_EQ(min_version_for_platform({bad, bad}, Platform::windows), std::nullopt) << bad;
  }
}

TEST(SettingsSync, AKeptCopyIsInForceOnlyForItsAccount) {
  Fixture f;
  ServerSettings kept = f.server->settings;
  kept.record_mode = formats::RecordMode::ask;
  kept.device_transcription = true;
  kept.expected_languages = {formats::Language::en};
  ASSERT_TRUE(prefs::update(f.prefs(), *f.clock, [&](formats::LocalPrefs& p) {
    p.last_settings = formats::CachedSettings{"user-a", kept};
  }));

  f.sign_in_as("user-b");
  ASSERT_TRUE(f.sync->load_cached());
  EXPECT_FALSE(f.sync->current()) << "another account's copy is ignored";

  f.sign_in_as("user-a");
  ASSERT_TRUE(f.sync->load_cached());
  ASSERT_TRUE(f.sync->current());
  EXPECT_EQ(f.sync->current()->record_mode, formats::RecordMode::ask);
  {
    std::lock_guard lock(f.observer->mutex);
    ASSERT_FALSE(f.observer->applied.empty());
    EXPECT_TRUE(f.observer->applied.back().device_transcription);
    EXPECT_EQ(f.observer->applied.back().expected_languages,
              std::vector<formats::Language>{formats::Language::en});
  }
  EXPECT_TRUE(f.sync->is_stale(300s)) << "a kept copy is not a fetch";

  auto read = f.sync->refresh(300s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->record_mode, formats::RecordMode::auto_);
  EXPECT_EQ(f.server->gets, 1);
  EXPECT_TRUE(f.sync->refresh(300s));
  EXPECT_EQ(f.server->gets, 1) << "fresh settings are not read again";
  f.clock->advance(300s);
  EXPECT_TRUE(f.sync->refresh(300s));
  EXPECT_EQ(f.server->gets, 2);

  auto on_disk = prefs::load_or_default(f.prefs(), *f.clock);
  ASSERT_TRUE(on_disk && on_disk->last_settings);
  EXPECT_EQ(on_disk->last_settings->settings.record_mode, formats::RecordMode::auto_);

  f.sign_in_as("user-b");
  f.sync->follow_account();
  EXPECT_EQ(f.observer->cleared, 1);
  EXPECT_FALSE(f.sync->current());
}

TEST(SettingsSync, NobodySignedInIsRefusedAndChangesNothing) {
  Fixture f;
  f.sign_in_as(std::nullopt);
  auto read = f.sync->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, 401);
  EXPECT_EQ(read.error().code, api::ApiErrorCode::unauthenticated);
  EXPECT_EQ(read.error().message, "nobody is signed in");
  EXPECT_EQ(f.server->gets, 0);
  EXPECT_FALSE(f.sync->current());
}

TEST(SettingsSync, ARefusedChangeLeavesTheSettings) {
  Fixture f;
  ASSERT_TRUE(f.sync->read());
  f.server->refuse = true;
  SettingsUpdate update;
  update.record_mode = formats::RecordMode::manual;
  auto pushed = f.sync->push(update);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code_text(), "not_permitted");
  EXPECT_EQ(f.sync->current()->record_mode, formats::RecordMode::auto_);
}

TEST(SettingsSync, AppsAreChangedOnlyOnTheAccountsOwnList) {
  Fixture f;
  f.server->settings.extra_apps = {ExtraApp{Platform::windows, "com.example.call", "Example Call", true}};
  f.server->offline = true;
  auto edit = [](std::vector<ExtraApp> apps) {
    return change_known_app(std::move(apps), Platform::windows, KnownAppKind::zoom, false);
  };
  auto refused = f.sync->change_extra_apps(edit);
  ASSERT_FALSE(refused) << "without the account's list the change is not saved";
  EXPECT_TRUE(f.server->puts.empty());

  f.server->offline = false;
  auto changed = f.sync->change_extra_apps(edit);
  ASSERT_TRUE(changed);
  EXPECT_EQ(f.server->gets, 2) << "the list is read before it is changed";
  ASSERT_EQ(f.server->puts.size(), 1u);
  EXPECT_EQ(f.server->puts[0].extra_apps->size(), 2u) << "the account's other apps are kept";
}

TEST(SettingsSync, APauseMadeOfflineIsSentAtTheNextRead) {
  Fixture f;
  ASSERT_TRUE(f.sync->read());
  f.server->offline = true;
  std::vector<std::string> warnings;
  const auto until = at_seconds(1'800'003'600);
  {
    velmor::testing::LogLines logs(log::Level::warn);
    EXPECT_EQ(f.sync->save_pause(until), until);
    warnings = logs.lines();
  }
  ASSERT_EQ(f.observer->pauses.size(), 1u);
  EXPECT_EQ(f.observer->pauses[0], until) << "the runtime pauses before the server knows";
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                "the pause could not be saved on the server (kept, tried again at the next read): network"});
  EXPECT_EQ(f.sync->current()->paused_until, until);
  EXPECT_TRUE(f.server->puts.empty());

  f.server->offline = false;
  auto read = f.sync->read();
  ASSERT_TRUE(read);
  ASSERT_EQ(f.server->puts.size(), 1u);
  EXPECT_EQ(f.server->puts[0], (SettingsUpdate{std::nullopt, std::nullopt,
                                               std::optional<std::optional<UtcTime>>(until), std::nullopt}));
  EXPECT_EQ(read->paused_until, until);
  EXPECT_TRUE(f.sync->read());
  EXPECT_EQ(f.server->puts.size(), 1u) << "a saved pause is not sent again";

  f.sync->save_pause(std::nullopt);
  ASSERT_EQ(f.server->puts.size(), 2u);
  ASSERT_TRUE(f.server->puts[1].paused_until.has_value());
  EXPECT_FALSE(f.server->puts[1].paused_until->has_value()) << "resume sends pausedUntil null";
  EXPECT_FALSE(f.sync->current()->paused_until);
}

TEST(SettingsSync, OfTwoQuickPausesOnlyTheNewerIsSent) {
  Fixture f;
  ASSERT_TRUE(f.sync->read());
  f.server->hold_get = true;
  f.server->get_entered = false;
  std::jthread reader([&] { (void)f.sync->read(); });
  {
    std::unique_lock lock(f.server->mutex);
    f.server->changed.wait(lock, [&] { return f.server->get_entered; });
  }
  const auto first = at_seconds(1'800'001'000), second = at_seconds(1'800'002'000);
  std::jthread one([&] { f.sync->save_pause(first); });
  while (f.observer->pause_count() < 1) std::this_thread::sleep_for(1ms);
  std::jthread two([&] { f.sync->save_pause(second); });
  while (f.observer->pause_count() < 2) std::this_thread::sleep_for(1ms);
  f.server->release_get();
  reader.join();
  one.join();
  two.join();
  ASSERT_EQ(f.server->puts.size(), 1u);
  EXPECT_EQ(f.server->puts[0].paused_until, std::optional<std::optional<UtcTime>>(second));
  EXPECT_EQ(f.sync->current()->paused_until, second);
}

}  // namespace
}  // namespace velmor::settings::sync

namespace velmor::settings::sync {
namespace {

namespace kinds = formats::settings_change;

TEST(SettingsChanges, AKnownAppOffIsOneEntryAtTheEndAndOnRemovesIt) {
  Fixture f;
  f.server->settings.extra_apps = {ExtraApp{Platform::windows, "known:zoom", "Zoom", false},
                                   ExtraApp{Platform::mac, "known:zoom", "Zoom", false},
                                   ExtraApp{Platform::windows, "com.example.call", "Example Call", true}};
  ASSERT_TRUE(f.sync->change(kinds::KnownApp{formats::KnownAppKind::zoom, false}));
  ASSERT_EQ(f.server->puts.size(), 1u);
  const auto& off = *f.server->puts[0].extra_apps;
  ASSERT_EQ(off.size(), 3u);
  EXPECT_EQ(off.back(), (ExtraApp{Platform::windows, "known:zoom", "Zoom", false}));
  EXPECT_EQ(off[0].platform, Platform::mac) << "the other platform's entry stays in its place";

  ASSERT_TRUE(f.sync->change(kinds::KnownApp{formats::KnownAppKind::zoom, true}));
  const auto& on = *f.server->puts[1].extra_apps;
  EXPECT_EQ(on, (std::vector<ExtraApp>{ExtraApp{Platform::mac, "known:zoom", "Zoom", false},
                                       ExtraApp{Platform::windows, "com.example.call", "Example Call", true}}));
  EXPECT_EQ(f.server->gets, 2) << "every app change starts from the server's list";
  EXPECT_FALSE(f.server->puts[1].record_mode) << "only the changed member is sent";
}

TEST(SettingsChanges, ModeAndLanguageAreSentWithoutARead) {
  Fixture f;
  ASSERT_TRUE(f.sync->change(kinds::RecordMode{formats::RecordMode::ask}));
  ASSERT_TRUE(f.sync->change(kinds::Language{formats::Language::ar}));
  EXPECT_EQ(f.server->gets, 0);
  ASSERT_EQ(f.server->puts.size(), 2u);
  EXPECT_EQ(f.server->puts[0].record_mode, formats::RecordMode::ask);
  EXPECT_FALSE(f.server->puts[0].extra_apps);
  EXPECT_EQ(f.server->puts[1].language, formats::Language::ar);
}

TEST(SettingsChanges, ARefusedReadOrWriteChangesNothing) {
  Fixture f;
  ASSERT_TRUE(f.sync->read());
  f.server->offline = true;
  auto refused = f.sync->change(kinds::OtherApp{"com.example.call", "Example Call", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code_text(), "network");
  f.server->offline = false;
  f.server->refuse = true;
  refused = f.sync->change(kinds::RecordMode{formats::RecordMode::manual});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code_text(), "not_permitted");
  EXPECT_EQ(f.sync->current()->record_mode, formats::RecordMode::auto_);
  f.sign_in_as(std::nullopt);
  refused = f.sync->change(kinds::KnownApp{formats::KnownAppKind::slack, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code_text(), "unauthenticated");
}

// The second change waits for the first to be written, so it builds on the first one's list.
TEST(SettingsChanges, TwoAppChangesAtOnceBothLand) {
  Fixture f;
  ASSERT_TRUE(f.sync->read());
  {
    std::lock_guard lock(f.server->mutex);
    f.server->hold_get = true;
    f.server->get_entered = false;
  }
  std::thread first([&] { EXPECT_TRUE(f.sync->change(kinds::KnownApp{formats::KnownAppKind::zoom, false})); });
  {
    std::unique_lock lock(f.server->mutex);
    f.server->changed.wait(lock, [&] { return f.server->get_entered; });
  }
  std::thread second([&] { EXPECT_TRUE(f.sync->change(kinds::KnownApp{formats::KnownAppKind::webex, false})); });
  f.server->release_get();
  first.join();
  second.join();
  std::lock_guard lock(f.server->mutex);
  ASSERT_EQ(f.server->settings.extra_apps.size(), 2u);
  EXPECT_EQ(f.server->puts.size(), 2u);
}

}  // namespace
}  // namespace velmor::settings::sync
