#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "firstrun/chime.h"
#include "firstrun/level_test.h"
#include "firstrun/verdict.h"
#include "util/testing/log_lines.h"

namespace velmor::firstrun {
namespace {

using capture::AudioChunk;
using capture::Track;
using formats::TrackTestOutcome;

// `seconds` of a sine at `dbfs` (its RMS at that level) at `rate`.
std::vector<float> tone(double seconds, double dbfs, std::uint32_t rate = 48'000) {
  const double amplitude = std::pow(10.0, dbfs / 20.0) * std::sqrt(2.0);
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(amplitude * std::sin(i * 0.0654));
  return out;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

AudioChunk chunk(std::vector<float> samples, std::uint32_t rate = 48'000) {
  AudioChunk c;
  c.samples = std::move(samples);
  c.sample_rate = rate;
  return c;
}

TEST(TrackVerdict, Table) {
  std::vector<float> zeros(48'000, 0.0f);
  std::vector<float> one_tiny = zeros;
  one_tiny[100] = 1e-7f;
  struct Case {
    const char* name;
    bool is_call;
    std::vector<AudioChunk> chunks;
    TrackTestOutcome want;
  };
  const std::vector<Case> cases = {
      {"no chunks", false, {}, TrackTestOutcome::no_buffers},
      {"only empty chunks", true, {chunk({}), chunk({})}, TrackTestOutcome::no_buffers},
      {"mic, 0.6 s at -20 dBFS",
       false,
       {chunk(concat(tone(0.6, -20), std::vector<float>(9'600)))},
       TrackTestOutcome::working},
      {"mic, 0.4 s at -20 dBFS then silence",
       false,
       {chunk(concat(tone(0.4, -20), std::vector<float>(48'000)))},
       TrackTestOutcome::silent},
      {"call, 0.35 s at -50 dBFS", true, {chunk(tone(0.35, -50))}, TrackTestOutcome::working},
      {"mic, 0.35 s at -50 dBFS", false, {chunk(tone(0.35, -50))}, TrackTestOutcome::silent},
      {"call, 0.25 s at -50 dBFS", true, {chunk(tone(0.25, -50))}, TrackTestOutcome::silent},
      {"exact zeros", false, {chunk(zeros)}, TrackTestOutcome::zeros_from_start},
      {"one tiny sample among zeros", true, {chunk(one_tiny)}, TrackTestOutcome::silent},
      {"a loud chunk without a rate counts only against zeros",
       false,
       {chunk(tone(1.0, -10), 0)},
       TrackTestOutcome::silent},
      {"a not-a-number sample is not silence",
       false,
       {chunk({0.0f, std::nanf("")})},
       TrackTestOutcome::silent},
      // At 20 Hz a window is one sample: 10 loud samples are 500 ms.
      {"20 Hz, ten loud samples",
       false,
       {chunk(std::vector<float>(10, 0.5f), 20)},
       TrackTestOutcome::working},
      {"20 Hz, nine loud samples", false, {chunk(std::vector<float>(9, 0.5f), 20)}, TrackTestOutcome::silent},
      {"voiced time adds up across chunks",
       false,
       {chunk(tone(0.3, -20)), chunk(tone(0.3, -20))},
       TrackTestOutcome::working},
  };
  for (const auto& c : cases) EXPECT_EQ(track_verdict(c.is_call, c.chunks), c.want) << c.name;
}

TEST(ReadLevel, DecibelsBetweenMinusSixtyAndFullScale) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float want;
  };
  const std::vector<Case> cases = {
      {"RMS 0.0316", std::vector<float>(480, 0.0316f), 0.5f},
      {"RMS 0.001", std::vector<float>(480, 0.001f), 0.0f},
      {"RMS 0.0005", std::vector<float>(480, -0.0005f), 0.0f},
      {"RMS 1", std::vector<float>(480, 1.0f), 1.0f},
      {"louder than full scale", std::vector<float>(480, 4.0f), 1.0f},
      {"digital silence", std::vector<float>(480, 0.0f), 0.0f},
  };
  for (const auto& c : cases) {
    TestMeter meter;
    meter.chunks.push_back(chunk(c.samples));
    EXPECT_NEAR(read_level(meter, 0), c.want, 0.001f) << c.name;
  }
}

TEST(ReadLevel, ReadsOnlyWhatCameSinceTheLastReading) {
  ManualClock clock(1'000);
  auto meter = std::make_shared<TestMeter>();
  auto sink = meter_sink(meter, std::shared_ptr<const Clock>(&clock, [](const Clock*) {}));
  sink(chunk({}));
  EXPECT_FALSE(meter->first_chunk_at) << "a chunk without samples is no sound";
  EXPECT_EQ(read_level(*meter, clock.mono_ms()), 0.0f);
  clock.advance(std::chrono::milliseconds(40));
  sink(chunk(std::vector<float>(480, 1.0f)));
  EXPECT_EQ(meter->first_chunk_at, 1'040u);
  EXPECT_NEAR(read_level(*meter, clock.mono_ms()), 1.0f, 0.001f);
  sink(chunk(std::vector<float>(480, 0.0316f)));
  EXPECT_NEAR(read_level(*meter, clock.mono_ms()), 0.5f, 0.001f);
}

// Sound comes about every 100 ms, as often as the levels are read: a reading that falls between two
// hand-overs still shows the track hearing something, and one after the sound stopped coming reads 0.
TEST(ReadLevel, AReadingBetweenTwoHandOversKeepsTheLastLevel) {
  ManualClock clock(1'000);
  auto meter = std::make_shared<TestMeter>();
  auto sink = meter_sink(meter, std::shared_ptr<const Clock>(&clock, [](const Clock*) {}));
  EXPECT_EQ(read_level(*meter, clock.mono_ms()), 0.0f) << "nothing came yet";
  sink(chunk(std::vector<float>(480, 0.0316f)));
  EXPECT_NEAR(read_level(*meter, clock.mono_ms()), 0.5f, 0.001f);
  struct Case {
    std::uint64_t after_ms;
    float want;
  };
  for (auto [after_ms, want] : {Case{100, 0.5f}, {500, 0.5f}, {501, 0.0f}, {2'000, 0.0f}}) {
    EXPECT_NEAR(read_level(*meter, 1'000 + after_ms), want, 0.001f) << after_ms << " ms after the last sound";
  }
  // Digital silence that keeps coming reads 0, as it is.
  sink(chunk(std::vector<float>(480, 0.0f)));
  EXPECT_EQ(read_level(*meter, clock.mono_ms()), 0.0f);
  EXPECT_EQ(read_level(*meter, clock.mono_ms() + 100), 0.0f);
}

TEST(TrackOutcome, AFirstSoundLaterThanTwoSecondsIsNoBuffers) {
  struct Case {
    std::optional<std::uint64_t> first_at;
    TrackTestOutcome want;
  };
  // The test listened from 10 000; the meter holds a loud microphone.
  for (auto [first_at, want] : {Case{std::nullopt, TrackTestOutcome::no_buffers},
                                {12'500, TrackTestOutcome::no_buffers},
                                {12'001, TrackTestOutcome::no_buffers},
                                {12'000, TrackTestOutcome::working},
                                {9'000, TrackTestOutcome::working}}) {
    TestMeter meter;
    meter.chunks.push_back(chunk(tone(1.0, -20)));
    meter.first_chunk_at = first_at;
    EXPECT_EQ(track_outcome(Track::mic, meter, 10'000), want) << (first_at ? *first_at : 0);
  }
}

// Sources that record what the test asked of them and feed each track from the test's own
// clock ticks.
struct ScriptedSources {
  std::vector<std::string> calls;
  std::optional<capture::CallTarget> call_target;
  capture::ChunkSink mic_sink, call_sink;
  std::optional<std::string> mic_error, call_error;

  TestSources sources() {
    TestSources out;
    out.start_mic = [this](std::optional<std::string> device,
                           capture::ChunkSink sink) -> Result<void, std::string> {
      calls.push_back("start mic " + device.value_or("default"));
      if (mic_error) return unexpected(*mic_error);
      mic_sink = std::move(sink);
      return {};
    };
    out.start_call = [this](std::optional<capture::CallTarget> target,
                            capture::ChunkSink sink) -> Result<void, std::string> {
      calls.push_back("start call");
      call_target = target;
      if (call_error) return unexpected(*call_error);
      call_sink = std::move(sink);
      return {};
    };
    out.stop_mic = [this] { calls.push_back("stop mic"); };
    out.stop_call = [this] { calls.push_back("stop call"); };
    return out;
  }
};

struct LevelRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(50'000);
  std::atomic<bool> running{false};
  std::vector<formats::TrackLevels> levels;
  std::vector<std::uint64_t> emitted_at;
  std::vector<bool> running_seen;
  std::optional<session::machine::RecordingStatus> recording;
  ScriptedSources scripted;
  int gate_asks = 0;
  // Called at each tick before the levels are read.
  std::function<void(std::uint64_t)> on_tick;

  LevelTestContext context() {
    LevelTestContext c;
    c.gate = [this] {
      ++gate_asks;
      running_seen.push_back(running.load());
      runtime::GateAnswer answer;
      answer.recording = recording;
      return answer;
    };
    c.running = &running;
    c.emit = [this](formats::TrackLevels l) {
      levels.push_back(l);
      emitted_at.push_back(clock->mono_ms());
    };
    c.clock = clock;
    c.sleep_until = [this](std::uint64_t at) {
      clock->set_mono_ms(std::max(at, clock->mono_ms()));
      if (on_tick) on_tick(at);
    };
    return c;
  }
};

TEST(LevelTest, TenSecondsSendHundredLevelsOnWholeTicksAndJudgeBothTracks) {
  LevelRig rig;
  rig.on_tick = [&rig](std::uint64_t at) {
    // A loud microphone all along; the call hears the chime from the second second only.
    if (rig.scripted.mic_sink) rig.scripted.mic_sink(chunk(tone(0.1, -20)));
    if (rig.scripted.call_sink && at >= 51'000 && at < 52'000) rig.scripted.call_sink(chunk(tone(0.1, -30)));
  };
  auto sources = rig.scripted.sources();
  std::vector<bool> chime_delayed;
  TestSound sound("/chime.wav", [&](const std::string& path, bool delayed) -> std::optional<std::uint32_t> {
    EXPECT_EQ(path, "/chime.wav");
    chime_delayed.push_back(delayed);
    return 4242u;
  });
  auto result = level_test(rig.context(), sources, sound, "usb-mic", 10);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mic, TrackTestOutcome::working);
  EXPECT_EQ(result->call, TrackTestOutcome::working);
  ASSERT_EQ(rig.levels.size(), 100u);
  EXPECT_EQ(rig.emitted_at.front(), 50'100u);
  EXPECT_EQ(rig.emitted_at.back(), 60'000u);
  EXPECT_GT(rig.levels[5].mic, 0.5f);
  EXPECT_EQ(rig.levels[5].call, 0.0f);
  EXPECT_GT(rig.levels[12].call, 0.4f);
  EXPECT_EQ(chime_delayed, std::vector<bool>{true});
  // The call track listens to the whole output, not to the chime's player alone.
  EXPECT_FALSE(rig.scripted.call_target);
  EXPECT_EQ(rig.scripted.calls,
            (std::vector<std::string>{"start mic usb-mic", "start call", "stop call", "stop mic"}));
  EXPECT_EQ(rig.running_seen, std::vector<bool>{true}) << "the mark is set before the gate is asked";
  EXPECT_FALSE(rig.running) << "and cleared at the end";
}

TEST(LevelTest, ARecordingInProgressOpensNothingAndSendsNoLevels) {
  LevelRig rig;
  rig.recording = session::machine::RecordingStatus{};
  auto sources = rig.scripted.sources();
  int chimes = 0;
  TestSound sound("/chime.wav", [&](const std::string&, bool) -> std::optional<std::uint32_t> {
    ++chimes;
    return 1u;
  });
  auto result = level_test(rig.context(), sources, sound, std::nullopt, 10);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LevelTestError::recording_in_progress);
  EXPECT_TRUE(rig.scripted.calls.empty());
  EXPECT_TRUE(rig.levels.empty());
  EXPECT_EQ(chimes, 0);
  EXPECT_FALSE(rig.running);
}

TEST(LevelTest, SourcesThatDoNotStartAreLoggedAndGiveNoBuffers) {
  velmor::testing::LogLines logs;
  LevelRig rig;
  rig.scripted.mic_error = "no microphone is connected";
  rig.scripted.call_error = "call audio cannot be captured";
  auto sources = rig.scripted.sources();
  // No chime player: the call source listens without a target.
  TestSound sound("/chime.wav",
                  [](const std::string&, bool) -> std::optional<std::uint32_t> { return std::nullopt; });
  auto result = level_test(rig.context(), sources, sound, std::nullopt, 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mic, TrackTestOutcome::no_buffers);
  EXPECT_EQ(result->call, TrackTestOutcome::no_buffers);
  EXPECT_FALSE(rig.scripted.call_target);
  ASSERT_EQ(rig.levels.size(), 10u);
  EXPECT_EQ(rig.levels.back().mic, 0.0f);
  EXPECT_EQ(logs.count("the test could not start the microphone: no microphone is connected"), 1);
  EXPECT_EQ(logs.count("the test could not start the call source: call audio cannot be captured"), 1);
  EXPECT_EQ(rig.scripted.calls,
            (std::vector<std::string>{"start mic default", "start call", "stop call", "stop mic"}));
}

TEST(LevelTest, ZeroSecondsStartsAndStopsAtOnce) {
  LevelRig rig;
  auto sources = rig.scripted.sources();
  TestSound sound("/chime.wav", [](const std::string&, bool) -> std::optional<std::uint32_t> { return 7u; });
  auto result = level_test(rig.context(), sources, sound, std::nullopt, 0);
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.levels.empty());
  EXPECT_EQ(result->mic, TrackTestOutcome::no_buffers);
  EXPECT_EQ(rig.scripted.calls.size(), 4u);
}

class Chime : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-chime-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// `touch` stands in for the player: the file it makes carries the exact argument it received.
TEST_F(Chime, ThePathReachesThePlayerAsOneArgumentAndThePlayerIsReaped) {
  for (bool delayed : {false, true}) {
    const auto path = dir_ / (std::string("it's a \"chime\" $(id) ; ") + (delayed ? "late" : "now") + ".wav");
    auto pid = play_with("touch", path.string(), delayed);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(velmor::testing::eventually([&] { return std::filesystem::exists(path); })) << path;
    EXPECT_TRUE(velmor::testing::eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }))
        << "the player is left behind";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), delayed ? 2 : 1);
  }
}

TEST_F(Chime, AMissingPlayerIsAWarningAndNoProcess) {
  velmor::testing::LogLines logs;
  EXPECT_FALSE(play_with("velmor-no-such-player", (dir_ / "a.wav").string(), false));
  EXPECT_EQ(logs.count("the test sound could not be played: "), 1);
}

TEST(ChimeFile, TheBuildMadeAWaveFile) {
  std::ifstream in(VELMOR_TEST_CHIME, std::ios::binary);
  char head[12] = {};
  in.read(head, sizeof head);
  ASSERT_TRUE(in);
  EXPECT_EQ(std::string(head, 4), "RIFF");
  EXPECT_EQ(std::string(head + 8, 4), "WAVE");
}

}  // namespace
}  // namespace velmor::firstrun
