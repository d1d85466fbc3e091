#include "ipc/settings_view.h"

#include <gtest/gtest.h>

namespace velmor::ipc {
namespace {

using formats::ExtraApp;
using formats::OtherAppView;
using formats::Platform;

formats::ServerSettings with_apps(std::vector<ExtraApp> apps) {
  formats::ServerSettings settings;
  settings.record_mode = formats::RecordMode::ask;
  settings.language = formats::Language::ar;
  settings.extra_apps = std::move(apps);
  return settings;
}

TEST(SettingsView, BeforeAnySettingsAllIsOnAndTheLanguageIsTheInterfaces) {
  SettingsSources sources;
  sources.prefs.mic_device_id = "gone-mic";
  sources.prefs.start_at_sign_in = false;
  sources.prefs.seen_apps = {{"call.exe", "Call"}};
  sources.ui_is_arabic = true;
  const auto view = settings_view(sources);
  EXPECT_FALSE(view.known);
  EXPECT_EQ(view.record_mode, formats::RecordMode::auto_);
  EXPECT_EQ(view.known_apps, formats::KnownApps{});
  EXPECT_EQ(view.other_apps, (std::vector<OtherAppView>{{"call.exe", "Call", false}}));
  EXPECT_EQ(view.microphone.selected, "gone-mic") << "an unplugged choice stays selected";
  EXPECT_TRUE(view.microphone.devices.empty());
  EXPECT_FALSE(view.start_at_sign_in);
  EXPECT_EQ(view.language, formats::Language::ar);
}

TEST(SettingsView, TheAccountsSettingsInForce) {
  SettingsSources sources;
  sources.in_force = with_apps({{Platform::windows, "known:slack", "Slack", false}});
  const auto view = settings_view(sources);
  EXPECT_TRUE(view.known);
  EXPECT_EQ(view.record_mode, formats::RecordMode::ask);
  EXPECT_FALSE(view.known_apps.slack);
  EXPECT_EQ(view.language, formats::Language::ar);
  EXPECT_TRUE(view.other_apps.empty()) << "a built-in app's entry is never another app";
}

TEST(CollectAppChoices, SeenAppsFirstThenTheAccountsOwnOnce) {
  const std::vector<formats::SeenApp> seen = {{"a.exe", "A"}, {"b.exe", "B"}, {"a.exe", "A again"}};
  const auto in_force = with_apps({
      {Platform::windows, "b.exe", "B on the server", true},
      {Platform::mac, "a.exe", "A", true},
      {Platform::windows, "known:zoom", "Zoom", false},
      {Platform::windows, "c.exe", "C", false},
      {Platform::windows, "a.exe", "A", false},
      {Platform::windows, "c.exe", "C twice", true},
      {Platform::mac, "d.app", "D", true},
  });
  EXPECT_EQ(
      collect_app_choices(seen, in_force, Platform::windows),
      (std::vector<OtherAppView>{
          {"a.exe", "A", false}, {"b.exe", "B", true}, {"a.exe", "A again", false}, {"c.exe", "C", false}}));
  EXPECT_EQ(
      collect_app_choices(seen, std::nullopt, Platform::windows),
      (std::vector<OtherAppView>{{"a.exe", "A", false}, {"b.exe", "B", false}, {"a.exe", "A again", false}}));
}

}  // namespace
}  // namespace velmor::ipc
