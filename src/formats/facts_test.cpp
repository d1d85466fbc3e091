#include "formats/facts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmor::formats {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMinimal =
    R"({"localId":"0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11","startedAt":"2027-01-15T09:30:00Z",)"
    R"("trigger":"auto","app":"zoom","tracks":["mic","call"]})";

RecordingFacts full() {
  RecordingFacts f;
  f.local_id = "0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11";
  f.account_user_id = "user-1";
  f.started_at = UtcTime(std::chrono::sys_days(std::chrono::year(2027) / 1 / 15).time_since_epoch()) + 9h +
                 30min + 120ms;
  f.origin_mono_ms = 123'456;
  f.trigger = Trigger::asked;
  f.app = CallApp::teams;
  f.surface = Surface::desktop;
  f.app_id = "teams:1";
  f.current_call = CurrentCall{CallApp::meet, Surface::browser, "meet:2"};
  f.app_label = "Microsoft Teams";
  f.window_title = "Weekly \"sync\"";
  f.title_key = "weekly sync";
  f.tracks = {Track::mic, Track::call};
  f.private_ = true;
  f.app_switches = {{70'000, CallApp::meet, Surface::browser}};
  f.gaps = {{60'000, 70'000, GapWhy::app_switch}};
  f.pauses = {{1'000, 2'000}};
  f.pause_open = 80'000;
  f.mute_timeline = {{0, 500}};
  f.input_device = "USB Headset";
  f.app_version = "1.4.0";
  f.os = {OsKind::windows, "10.0.19045"};
  f.pieces = {{Track::mic, 0, 0, 600'000}, {Track::call, 0, 0, 600'000}};
  f.call_ended_ms = 90'000;
  f.paused = true;
  return f;
}

TEST(RecordingFacts, MinimalFileTakesEveryDefault) {
  auto read = read_recording_facts(kMinimal);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->account_user_id, "");
  EXPECT_EQ(read->app_label, "");
  EXPECT_EQ(read->app_version, "");
  EXPECT_EQ(read->origin_mono_ms, 0u);
  EXPECT_FALSE(read->surface || read->app_id || read->current_call || read->window_title || read->title_key ||
               read->pause_open || read->call_ended_ms);
  EXPECT_TRUE(read->app_switches.empty() && read->gaps.empty() && read->pauses.empty() &&
              read->mute_timeline.empty() && read->pieces.empty());
  EXPECT_FALSE(read->private_ || read->paused);
  EXPECT_EQ(read->input_device, "Default microphone");
  EXPECT_EQ(read->os, running_os());
  EXPECT_EQ(read->os.name, OsKind::windows);
  EXPECT_FALSE(read->os.version.empty());
}

TEST(RecordingFacts, RefusedFiles) {
  const std::string base =
      R"({"localId":"x","startedAt":"2027-01-15T09:30:00Z","trigger":"auto","app":"zoom")";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {base + "}", "missing field `tracks`"},
      {base + R"(,"tracks":null})", "invalid type: null, expected a sequence"},
      {R"({"tracks":["mic"]})", "missing field `localId`"},
      {base + R"(,"tracks":[],"accountUserId":null})", "invalid type: null, expected a string"},
      {base + R"(,"tracks":[],"currentCall":{"app":"zoom","surface":"desktop"}})", "missing field `appId`"},
      {base + R"(,"tracks":[],"pieces":[{"track":"mic","n":4294967296,"startOffsetMs":0,"durationMs":1}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {base + R"(,"tracks":[],"pieces":[{"track":"mic","n":1,"startOffsetMs":0,"durationMs":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {base + R"(,"tracks":["Mic"]})", "unknown variant `Mic`, expected `mic` or `call`"},
      {base + R"(,"tracks":[],"os":null})", "invalid type: null, expected struct DeviceOs"},
      {base + R"(,"tracks":[],"gaps":[{"fromMs":1,"toMs":2,"why":"nap"}]})",
       "unknown variant `nap`, expected one of `sleep`, `crash`, `app_switch`"},
      {R"(["x","","2027-01-15T09:30:00Z",0,"auto","zoom",null,null,null,"",null,null])",
       "invalid length 12, expected struct RecordingFacts with 25 elements"},
      {std::string(kMinimal) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = read_recording_facts(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.want) << c.text;
  }
}

TEST(RecordingFacts, AcceptedVariations) {
  const std::string base =
      R"({"localId":"x","startedAt":"2027-01-15T10:30:00+01:00","trigger":"manual","app":"in_person","tracks":["mic"])";
  auto with_null = read_recording_facts(base + R"(,"surface":null,"newerKey":{"a":[1,2]}})");
  ASSERT_TRUE(with_null) << with_null.error().text();
  EXPECT_FALSE(with_null->surface);
  EXPECT_EQ(format_time(with_null->started_at), "2027-01-15T09:30:00Z");

  auto array = read_recording_facts(
      R"(["x","","2027-01-15T09:30:00Z",0,"auto","zoom",null,null,null,"",null,null,["mic"]])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->input_device, "Default microphone");
  EXPECT_EQ(array->tracks, std::vector<Track>{Track::mic});
}

TEST(RecordingFacts, BothFormsRoundTrip) {
  for (const auto& facts : {full(), *read_recording_facts(kMinimal)}) {
    const std::string compact = write_recording_facts_json(facts);
    const std::string pretty = write_recording_facts_pretty(facts);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    for (const auto& text : {compact, pretty}) {
      auto back = read_recording_facts(text);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, facts);
      EXPECT_EQ(write_recording_facts_json(*back), compact);
      EXPECT_EQ(write_recording_facts_pretty(*back), pretty);
    }
  }
}

TEST(RecordingFacts, WrittenKeysAndLayout) {
  auto minimal = *read_recording_facts(kMinimal);
  const std::string compact = write_recording_facts_json(minimal);
  EXPECT_EQ(
      compact,
      std::string(R"({"localId":"0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11","accountUserId":"",)") +
          R"("startedAt":"2027-01-15T09:30:00Z","originMonoMs":0,"trigger":"auto","app":"zoom",)" +
          R"("surface":null,"appId":null,"currentCall":null,"appLabel":"","windowTitle":null,"titleKey":null,)" +
          R"("tracks":["mic","call"],"private":false,"appSwitches":[],"gaps":[],"pauses":[],"pauseOpen":null,)" +
          R"("muteTimeline":[],"inputDevice":"Default microphone","appVersion":"",)" +
          R"("os":{"name":"windows","version":")" + running_os().version +
          R"("},"pieces":[],"callEndedMs":null,"paused":false})");

  const std::string pretty = write_recording_facts_pretty(full());
  EXPECT_NE(pretty.find("\n  \"startedAt\": \"2027-01-15T09:30:00.120Z\",\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\n  \"gaps\": [\n    {\n      \"fromMs\": 60000,\n      \"toMs\": 70000,\n"
                        "      \"why\": \"app_switch\"\n    }\n  ],\n"),
            std::string::npos)
      << pretty;
  EXPECT_EQ(pretty.back(), '}');
}

}  // namespace
}  // namespace velmor::formats
