#include "formats/settings_view.h"

#include <gtest/gtest.h>

namespace velmor::formats {
namespace {

namespace kinds = settings_change;

Result<SettingsChange, ReadError> change_from(std::string_view json) {
  auto value = parse_value(json);
  EXPECT_TRUE(value) << json;
  return read_record<SettingsChange>(*value);
}

TEST(SettingsChangeRecord, EachKindReadsWithTheTagAnywhere) {
  struct Case {
    const char* json;
    SettingsChange want;
  };
  const Case cases[] = {
      {R"({"kind":"record_mode","mode":"ask"})", kinds::RecordMode{RecordMode::ask}},
      {R"({"mode":"manual","kind":"record_mode"})", kinds::RecordMode{RecordMode::manual}},
      {R"({"app":"zoom","on":false,"kind":"known_app"})", kinds::KnownApp{KnownAppKind::zoom, false}},
      {R"({"on":true,"kind":"other_app","name":"Call","appId":"call.exe"})",
       kinds::OtherApp{"call.exe", "Call", true}},
      // Keys of other kinds are ignored.
      {R"({"kind":"language","mode":"ask","language":"ar"})", kinds::Language{Language::ar}},
  };
  for (const auto& c : cases) {
    auto read = change_from(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error().message;
    EXPECT_EQ(*read, c.want) << c.json;
  }
}

// Whatever the order of the keys, the first of these rows that applies is the one answered.
TEST(SettingsChangeRecord, RefusalsComeInTheirOrder) {
  struct Case {
    const char* json;
    const char* reason;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected internally tagged enum SettingsChange"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum SettingsChange"},
      {"3", "invalid type: integer `3`, expected internally tagged enum SettingsChange"},
      {R"("x")", R"(invalid type: string "x", expected internally tagged enum SettingsChange)"},
      {R"({"mode":"ask"})", "missing field `kind`"},
      {R"({"kind":5,"kind":"language","language":"en"})", "duplicate field `kind`"},
      {R"({"kind":"nope","kind":"language"})", "duplicate field `kind`"},
      {R"({"kind":5,"mode":"ask"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"Record_mode","mode":"ask"})",
       "unknown variant `Record_mode`, expected one of `record_mode`, `known_app`, `other_app`, `language`"},
      {R"({"kind":"known_app","app":"nope","on":1,"on":true})", "duplicate field `on`"},
      {R"({"kind":"known_app","app":7})", "missing field `on`"},
      {R"({"kind":"other_app","name":"Call","on":true})", "missing field `appId`"},
      {R"({"kind":"known_app","app":"nope","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"known_app","app":"zoom","on":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"kind":"record_mode","mode":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"known_app","app":"nope","on":true})",
       "unknown variant `nope`, expected one of `teams`, `zoom`, `webex`, `slack`, `browser`"},
  };
  for (const auto& c : cases) {
    auto read = change_from(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.reason) << c.json;
  }
}

TEST(SettingsViewRecord, EveryKeyInOrderAndNullForTheSystemDefault) {
  SettingsView view;
  view.other_apps = {{"call.exe", "Call", true}};
  view.microphone.devices = {{"alsa_input.usb", "USB Mic", true}};
  EXPECT_EQ(write_compact(view),
            R"({"known":false,"recordMode":"auto","knownApps":{"teams":true,"zoom":true,"webex":true,)"
            R"("slack":true,"browser":true},"otherApps":[{"appId":"call.exe","name":"Call","on":true}],)"
            R"("microphone":{"selected":null,"devices":[{"id":"alsa_input.usb","name":"USB Mic",)"
            R"("isDefault":true}]},"startAtSignIn":true,"language":"en"})");
}

TEST(KnownAppsFrom, OnlyThisPlatformsOffEntriesOfTheFiveNamesCount) {
  struct Case {
    ExtraApp entry;
    bool zoom_on;
  };
  const Case cases[] = {
      {{Platform::windows, "known:zoom", "Zoom", false}, false},
      {{Platform::mac, "known:zoom", "Zoom", false}, true},
      {{Platform::windows, "known:zoom", "Zoom", true}, true},
      {{Platform::windows, "known:Zoom", "Zoom", false}, true},
      {{Platform::windows, "zoom", "Zoom", false}, true},
  };
  for (const auto& c : cases) {
    const auto apps = known_apps_from(Platform::windows, {c.entry});
    EXPECT_EQ(apps.zoom, c.zoom_on) << c.entry.app_id;
    EXPECT_TRUE(apps.teams && apps.webex && apps.slack && apps.browser);
  }
  EXPECT_EQ(known_app_id(KnownAppKind::browser), "known:browser");
  EXPECT_EQ(known_app_display_name(KnownAppKind::teams), "Microsoft Teams");
}

}  // namespace
}  // namespace velmor::formats
