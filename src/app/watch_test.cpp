#include <gtest/gtest.h>

#include "api/error.h"
#include "app/status_watch.h"
#include "auth/testing/fake_device_api.h"
#include "util/testing/log_lines.h"

namespace velmor::app {
namespace {

using formats::AttentionCode;
using Codes = std::vector<AttentionCode>;

TEST(StatusWatch, CodesOfAPass) {
  std::optional<std::string> consent;
  permissions::Permissions stand_in([&] { return permissions::ConsentValues{consent, std::nullopt, std::nullopt}; });
  struct Case {
    const char* what;
    std::optional<bool> first_run_done;  // nothing: prefs.json unreadable
    bool signed_in;
    std::optional<std::string> consent;
    Codes want;
  };
  const Case cases[] = {
      {"fresh install", false, false, std::nullopt, {}},
      {"signed in before the first run", false, true, std::nullopt, {AttentionCode::first_run_pending}},
      {"first run done", true, true, std::nullopt, {}},
      {"denied after the first run", true, true, "Deny", {AttentionCode::mic_denied}},
      {"denied before the first run, signed out", false, false, "Deny", {}},
      {"prefs unreadable, signed in", std::nullopt, true, "Deny", {AttentionCode::first_run_pending}},
      {"prefs unreadable, signed out", std::nullopt, false, "Deny", {}},
  };
  for (const auto& c : cases) {
    consent = c.consent;
    WatchReads reads;
    reads.first_run_done = [&] { return c.first_run_done; };
    reads.signed_in = [&] { return c.signed_in; };
    reads.permissions = &stand_in;
    EXPECT_EQ(watch_codes(reads), c.want) << c.what;
  }
}

TEST(StatusWatch, ReportsOnlyWhatChanged) {
  StatusWatch watch;
  EXPECT_EQ(watch.report({}), Codes{}) << "the first pass always reports";
  EXPECT_EQ(watch.report({}), std::nullopt);
  EXPECT_EQ(watch.report({AttentionCode::mic_denied}), Codes{AttentionCode::mic_denied});
  EXPECT_EQ(watch.report({AttentionCode::mic_denied}), std::nullopt);
  EXPECT_EQ(watch.report({}), Codes{});
}

TEST(SettingsRefresh, WaitsDoubleFromFiveSecondsToFifteenMinutes) {
  RefreshPlan plan;
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(plan.after_read(false).count() / 1000);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 900, 900}));
  EXPECT_EQ(plan.after_read(true).count(), 900'000);
  EXPECT_EQ(plan.after_read(false).count(), 5'000) << "a good read starts the delay again";
}

struct CountingApi : auth::testing::UnusedDeviceApi {
  std::atomic<int> reads{0};
  Result<formats::ServerSettings, api::ApiError> get_settings() override {
    ++reads;
    return formats::ServerSettings{};
  }
};

struct NoObserver : settings::SettingsObserver {
  void settings_applied(const settings::AppliedSettings&) override {}
  void paused_until_changed(std::optional<UtcTime>) override {}
  void settings_cleared() override {}
};

TEST(SettingsRefresh, PopoverReadsAskTheServerOnlyWhenStale) {
  auto clock = std::make_shared<ManualClock>(1'000'000);
  auto api = std::make_shared<CountingApi>();
  std::optional<std::string> who = "user-1";
  settings::sync::SettingsSync settings({std::nullopt, clock, std::make_shared<NoObserver>(), api,
                                         [&] { return who; }, formats::Platform::windows});
  EXPECT_TRUE(read_settings(settings));
  EXPECT_EQ(api->reads, 1);
  clock->advance(std::chrono::seconds(100));
  refresh_settings_once(settings);
  clock->advance(std::chrono::seconds(150));
  refresh_settings_once(settings);
  EXPECT_EQ(api->reads, 1) << "two openings within 300 s of a good read";
  clock->advance(std::chrono::seconds(50));
  refresh_settings_once(settings);
  EXPECT_EQ(api->reads, 2);

  who.reset();
  velmor::testing::LogLines logs;
  EXPECT_FALSE(read_settings(settings));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"the settings could not be read: unauthenticated"});
  EXPECT_EQ(logs.entries()[0].level, log::Level::info);
}

}  // namespace
}  // namespace velmor::app
