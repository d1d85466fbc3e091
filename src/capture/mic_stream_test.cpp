#include "capture/mic_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/testing/collect_sink.h"
#include "capture/testing/fast_timings.h"
#include "platform/fake/fake_audio.h"
#include "util/testing/log_lines.h"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;
using platform::FakeAudio;
using platform::FakeInputDeviceSpec;
using testing::CollectSink;
using testing::fast_timings;
using velmor::testing::eventually;
using velmor::testing::LogLines;

struct MicFixture {
  MicFixture() {
    audio->add_device({"builtin", "Built-in microphone"});
    audio->add_device(
        {"usb", "USB headset", platform::InputConfig{platform::SampleFormat::i16, "I16", 2, 16000}});
    audio->set_default_input("builtin");
  }
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<SystemClock> clock = SystemClock::shared();
  MicSource mic{audio, clock, fast_timings()};
  CollectSink sink;
};

TEST(MicSource, RecordsTheDefaultDeviceAndStopsCleanly) {
  MicFixture f;
  EXPECT_EQ(f.mic.status(), SourceStatus{});
  EXPECT_FALSE(f.mic.device_name());
  f.mic.stop();  // idle: nothing happens

  ASSERT_TRUE(f.mic.start(std::nullopt, f.sink.sink()));
  EXPECT_EQ(f.mic.device_name(), "Built-in microphone");
  EXPECT_FALSE(f.mic.on_fallback());
  ASSERT_EQ(f.audio->feed_f32("builtin", std::vector<float>(480, 0.25f)), 1);
  ASSERT_TRUE(f.sink.wait_samples(480));
  const auto status = f.mic.status();
  EXPECT_TRUE(status.heard_sound);
  EXPECT_TRUE(status.since_last_delivery_ms.has_value());
  EXPECT_EQ(f.sink.chunks()[0].track, Track::mic);

  CollectSink second;
  auto again = f.mic.start(std::nullopt, second.sink());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "capture did not start: already running");

  f.mic.stop();
  EXPECT_FALSE(f.mic.device_name());
  EXPECT_EQ(f.audio->playing_streams(), 0);
  EXPECT_EQ(f.audio->feed_f32("builtin", std::vector<float>(480, 0.25f)), 0);
  EXPECT_TRUE(second.chunks().empty());
  EXPECT_FALSE(f.mic.status().lost);
}

TEST(MicSource, AStereoDeviceRecordsTheMeanOfItsChannels) {
  MicFixture f;
  ASSERT_TRUE(f.mic.start("usb", f.sink.sink()));
  std::vector<std::int16_t> frames{16384, 0, -16384, -16384};
  f.audio->feed("usb", frames.data(), frames.size());
  ASSERT_TRUE(f.sink.wait_samples(2));
  EXPECT_EQ(f.sink.samples(), (std::vector<float>{0.25f, -0.5f}));
  EXPECT_EQ(f.sink.chunks()[0].sample_rate, 16000u);
}

TEST(MicSource, StartFailuresLeaveTheSourceIdleAndLost) {
  struct Case {
    const char* name;
    std::function<void(FakeAudio&)> setup;
    std::optional<std::string> id;
    std::string want;
  };
  const Case cases[] = {
      {"no device at all", [](FakeAudio&) {}, std::nullopt, "no microphone found"},
      {"unsigned 16-bit",
       [](FakeAudio& a) {
         a.add_device({"odd", "Odd", platform::InputConfig{platform::SampleFormat::other, "U16", 1, 48000}});
       },
       "odd", "capture did not start: unsupported microphone sample format U16"},
      {"format unreadable",
       [](FakeAudio& a) {
         a.add_device({"odd", "Odd", unexpected(std::string("busy"))});
       },
       "odd", "capture did not start: microphone format: busy"},
      {"stream cannot be built",
       [](FakeAudio& a) {
         FakeInputDeviceSpec desc{"odd"};
         desc.build_error = "refused";
         a.add_device(desc);
       },
       "odd", "capture did not start: opening the microphone: refused"},
      {"stream cannot start",
       [](FakeAudio& a) {
         FakeInputDeviceSpec desc{"odd"};
         desc.play_error = "suspended";
         a.add_device(desc);
       },
       "odd", "capture did not start: starting the microphone: suspended"},
  };
  for (const auto& c : cases) {
    auto audio = std::make_shared<FakeAudio>();
    c.setup(*audio);
    MicSource mic(audio, SystemClock::shared(), fast_timings());
    CollectSink sink;
    auto started = mic.start(c.id, sink.sink());
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.want) << c.name;
    EXPECT_TRUE(mic.status().lost) << c.name;
    EXPECT_FALSE(mic.device_name()) << c.name;
    EXPECT_EQ(audio->playing_streams(), 0) << c.name;
  }
}

TEST(MicSource, AStreamThatDoesNotAnswerTimesOut) {
  auto audio = std::make_shared<FakeAudio>();
  audio->add_device({"slow"});
  std::promise<void> release;
  auto released = release.get_future().share();
  audio->set_build_hook([released](const std::string&) { released.wait(); });
  auto timings = fast_timings();
  timings.open_deadline = 150ms;
  MicSource mic(audio, SystemClock::shared(), timings);
  CollectSink sink;
  const auto held = audio.use_count();
  auto started = mic.start("slow", sink.sink());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CaptureError::Kind::NoAnswer);
  release.set_value();
  // The late stream is let go by its own thread, which then ends and lets go of the audio too.
  EXPECT_TRUE(eventually([&] { return audio->streams_built() == 1 && audio->playing_streams() == 0; }));
  EXPECT_TRUE(eventually([&] { return audio.use_count() == held; }));
}

TEST(MicSource, AChosenDeviceThatIsAwayIsStoodInForUntilItComesBack) {
  MicFixture f;
  LogLines log;
  ASSERT_TRUE(f.mic.start("headset", f.sink.sink()));
  EXPECT_EQ(log.count("microphone headset is not connected: recording the system default until it is"), 1);
  EXPECT_TRUE(f.mic.on_fallback());
  EXPECT_EQ(f.mic.device_name(), "Built-in microphone");

  f.audio->add_device({"headset", "Headset"});
  ASSERT_TRUE(log.wait_for("microphone: moving to Picked(headset) while the current one keeps recording"));
  ASSERT_TRUE(eventually([&] { return !f.mic.on_fallback(); }));
  EXPECT_EQ(f.mic.device_name(), "Headset");
  EXPECT_EQ(f.mic.status().restart_count, 1u);
  ASSERT_TRUE(f.audio->wait_playing("builtin", 0, 30s));
  f.audio->feed_f32("headset", std::vector<float>(100, 0.5f));
  EXPECT_TRUE(f.sink.wait_samples(100));
}

TEST(MicSource, AChosenDeviceUnpluggedInUseFallsBackToTheDefault) {
  MicFixture f;
  ASSERT_TRUE(f.mic.start("usb", f.sink.sink()));
  EXPECT_FALSE(f.mic.on_fallback());
  f.audio->remove_device("usb");
  ASSERT_TRUE(eventually([&] { return f.mic.on_fallback(); }));
  EXPECT_EQ(f.mic.device_name(), "Built-in microphone");
  EXPECT_EQ(f.mic.status().restart_count, 1u);
  EXPECT_FALSE(f.mic.status().lost);
}

TEST(MicSource, FollowsTheDefaultDevice) {
  MicFixture f;
  ASSERT_TRUE(f.mic.start(std::nullopt, f.sink.sink()));
  const auto changed = std::chrono::steady_clock::now();
  f.audio->set_default_input("usb");
  ASSERT_TRUE(f.audio->wait_playing("usb", 1, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - changed, 50ms);  // the first delay
  EXPECT_EQ(f.audio->playing_streams("builtin"), 0);
  ASSERT_TRUE(eventually([&] { return f.mic.status().restart_count == 1; }));
  EXPECT_EQ(f.mic.device_name(), "USB headset");
}

TEST(MicSource, GivesUpWhenNoDeviceComesBackAndStartsAgainWhenTheServerReturns) {
  MicFixture f;
  LogLines log;
  ASSERT_TRUE(f.mic.start(std::nullopt, f.sink.sink()));
  f.audio->remove_device("usb");
  f.audio->remove_device("builtin");
  ASSERT_TRUE(log.wait_for("microphone gave up: BudgetExhausted"));
  EXPECT_TRUE(eventually([&] { return f.mic.status().lost; }));
  auto outages = f.mic.status().outages;
  ASSERT_EQ(outages.size(), 1u);
  EXPECT_FALSE(outages[0].to_ms) << "no input since the device went away";

  // A server that comes back with nothing to open only spends a new budget.
  f.audio->report_server_return();
  ASSERT_TRUE(eventually([&] { return log.count("microphone gave up: BudgetExhausted") == 2; }));
  f.audio->add_device({"builtin", "Built-in microphone"});
  f.audio->report_server_return();
  ASSERT_TRUE(eventually([&] { return f.mic.status().restart_count == 1; }));
  const auto status = f.mic.status();
  EXPECT_FALSE(status.lost) << "the track records again";
  ASSERT_EQ(status.outages.size(), 1u);
  ASSERT_TRUE(status.outages[0].to_ms);
  EXPECT_GE(*status.outages[0].to_ms, status.outages[0].from_ms);
  ASSERT_EQ(f.audio->feed_f32("builtin", std::vector<float>(480, 0.25f)), 1);
  EXPECT_TRUE(f.sink.wait_samples(480));
  f.mic.stop();
}

// The default output and the server's return leave a working microphone alone; the default
// input moves one that follows it, and a fallback for a chosen device looks again.
TEST(RespondToChanges, DecidesWhatAChangeOfTheDefaultsAsksOfTheMicrophone) {
  using Change = platform::DefaultDeviceChange;
  using R = mic_stream::ChangeResponse;
  struct Case {
    std::vector<Change> changes;
    bool chosen, on_fallback, gave_up;
    R want;
  };
  const Case cases[] = {
      {{Change::output_changed}, false, false, false, R{}},
      {{Change::output_changed}, true, true, false, R{}},
      {{Change::input_changed}, false, false, false, R{.restart = true}},
      {{Change::input_changed}, true, false, false, R{}},
      {{Change::input_changed}, true, true, false, R{.swap_check = true}},
      {{Change::server_returned}, false, false, false, R{}},
      {{Change::server_returned}, true, true, false, R{}},
      {{Change::server_returned}, false, false, true, R{.reopen = true}},
      {{Change::output_changed, Change::server_returned, Change::input_changed},
       false,
       false,
       true,
       R{.restart = true, .reopen = true}},
      {{}, false, false, true, R{}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(mic_stream::respond_to_changes(c.changes, c.chosen, c.on_fallback, c.gave_up), c.want)
        << "row " << i;
  }
}

TEST(MicSource, AStopDuringARestartEndsTheWorkerPromptly) {
  auto audio = std::make_shared<FakeAudio>();
  audio->add_device({"builtin"});
  audio->set_default_input("builtin");
  auto timings = fast_timings();
  // A delay longer than the worker's stop time-out: a stop not seen during it leaves the worker
  // behind, which the kit logs.
  timings.policy.first_delay = 60'000ms;
  MicSource mic(audio, SystemClock::shared(), timings);
  CollectSink sink;
  ASSERT_TRUE(mic.start(std::nullopt, sink.sink()));
  audio->break_streams("builtin", "gone");
  ASSERT_TRUE(audio->wait_playing("builtin", 0, 30s));
  LogLines log;
  mic.stop();
  EXPECT_EQ(log.count("left behind"), 0);
  EXPECT_FALSE(mic.status().lost);
}

TEST(SwapTarget, DecidesWhereAFallbackInputMoves) {
  using T = std::optional<MicTarget>;
  struct Case {
    std::optional<std::string> chosen;
    bool listed;
    std::optional<std::string> default_id;
    std::optional<std::string> current;
    T want;
  };
  const Case cases[] = {
      {std::nullopt, false, "a", "b", std::nullopt},
      {"x", true, "a", "x", std::nullopt},
      {"x", true, "a", "a", MicTarget::picked("x")},
      {"x", false, std::nullopt, "a", std::nullopt},
      {"x", false, "a", "a", std::nullopt},
      {"x", false, "b", "a", MicTarget::system_default()},
      {"x", false, "b", std::nullopt, MicTarget::system_default()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(mic_stream::swap_target(c.chosen, c.listed, c.default_id, c.current), c.want) << "row " << i;
  }
}

TEST(InputDevices, MarksTheDefaultAndEmptiesOnFailure) {
  FakeAudio audio;
  audio.add_device({"a", "Mic A"});
  audio.add_device({"b", std::nullopt});
  audio.set_default_input("b");
  EXPECT_EQ(mic_stream::input_devices(audio),
            (std::vector<InputDeviceInfo>{{"a", "Mic A", false}, {"b", "Unknown microphone", true}}));
  audio.fail_device_list(true);
  EXPECT_TRUE(mic_stream::input_devices(audio).empty());
}

}  // namespace
}  // namespace velmor::capture

namespace velmor::capture {
namespace {

TEST(MicSource, RecordsWithoutFollowingDefaultsWhenTheWatchFails) {
  MicFixture f;
  LogLines log;
  f.audio->fail_watch("no server events");
  ASSERT_TRUE(f.mic.start(std::nullopt, f.sink.sink()));
  ASSERT_TRUE(log.wait_for("cannot watch the default devices: no server events"));
  // Nothing tells the worker of this change: it keeps the input it has.
  f.audio->set_default_input("usb");
  EXPECT_EQ(f.audio->feed_f32("builtin", std::vector<float>(10, 0.1f)), 1);
  EXPECT_TRUE(f.sink.wait_samples(10));
  EXPECT_EQ(f.mic.status().restart_count, 0u);
}

}  // namespace
}  // namespace velmor::capture
