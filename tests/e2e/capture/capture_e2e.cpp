// Scenario: both capture sources on a real PulseAudio server.
// The harness starts its own pulseaudio daemon (HOME, XDG_* and PULSE_* in a temp folder) with two
// null sinks, "call_out" (what programs play for the call) and "mic_feed" (what the microphone
// hears), and a remapped virtual microphone "virtual_mic" on mic_feed's monitor; this test adds a
// second microphone "other_mic" the same way. The first run's level test runs here too, on its own
// pair of real sources, with the real chime played by paplay, with another program playing, on an
// output that the server suspended while idle, and once more with no server at all. Tones are
// made with sox and played with paplay. The daemon and every player are stopped by pid, and the temp folder
// is removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <atomic>

#include "capture/sources.h"
#include "capture/testing/collect_sink.h"
#include "firstrun/chime.h"
#include "firstrun/level_test.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/pulse_audio.h"
#include "tests/e2e/lib/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velmor::capture::testing::CollectSink;
using velmor::e2e::eventually;
using velmor::e2e::run;

// Power of one frequency in a block of samples (Goertzel), normalised by the block's length.
double tone_power(const std::vector<float>& samples, double frequency, double rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return power / (static_cast<double>(samples.size()) * static_cast<double>(samples.size()));
}

// Threads of this process with that name.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// How much of a track's chunks lies on top of the chunk before, against how much they hold, from
// `settle_ms` after the first chunk on: a stream that has just begun hands over what the server
// held for it faster than it plays.
struct Overlap {
  std::int64_t overlap_ms = 0;
  std::int64_t heard_ms = 0;
};
Overlap overlap_of(const std::vector<velmor::capture::AudioChunk>& chunks, std::uint64_t settle_ms) {
  Overlap out;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i].captured_at_ms < chunks.front().captured_at_ms + settle_ms) continue;
    const auto& before = chunks[i - 1];
    const auto end = static_cast<std::int64_t>(before.captured_at_ms) +
                     static_cast<std::int64_t>(before.samples.size() * 1000 / before.sample_rate);
    out.overlap_ms += std::max<std::int64_t>(0, end - static_cast<std::int64_t>(chunks[i].captured_at_ms));
    out.heard_ms += static_cast<std::int64_t>(chunks[i].samples.size() * 1000 / chunks[i].sample_rate);
  }
  return out;
}

class CaptureOnPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scenario_ = std::make_unique<velmor::e2e::Scenario>(velmor::e2e::ScenarioOptions{.pulse = true});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    root_ = scenario_->root();
    ASSERT_EQ(run({"pactl", "load-module", "module-remap-source", "master=mic_feed.monitor",
                   "source_name=other_mic", "source_properties=device.description=Other_microphone"}),
              0);
    for (auto [file, frequency] : {std::pair{"tone440.wav", "440"}, std::pair{"tone1000.wav", "1000"}}) {
      ASSERT_EQ(run({"sox", "-n", "-r", "48000", "-c", "2", (root_ / file).string(), "synth", "60", "sine",
                     frequency, "vol", "0.5"}),
                0);
    }
  }

  static void TearDownTestSuite() { scenario_.reset(); }

  static std::string tone(const char* name) { return (root_ / name).string(); }

  static std::optional<std::string> module_of(const std::string& needle) {
    std::string listing;
    run({"pactl", "list", "short", "modules"}, &listing);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return std::nullopt;
  }

  void TearDown() override {
    for (auto pid : players_) velmor::e2e::stop(pid);
  }

  pid_t play(const std::vector<std::string>& argv) {
    const auto pid = velmor::e2e::spawn(argv).pid;
    EXPECT_GT(pid, 0) << argv.front() << " did not start";
    players_.push_back(pid);
    return pid;
  }

  // A null sink left alone renders two seconds at a time, so a new listener may wait that long for
  // its first sound; a device keeps time in small steps. A recorder asking for 20 ms on the sink's
  // monitor makes it keep time like one. The sink takes the shorter step only after the two seconds
  // it rendered last: this answers once the recorder hears something, so that a test that starts
  // then meets a sink that keeps time as a device does.
  bool keep_in_small_steps(const std::string& source) {
    // A file of its own: one that an earlier test's recorder filled would answer at once.
    static int recorders = 0;
    const auto heard = root_ / (source + "-recorder-" + std::to_string(++recorders) + ".raw");
    play({"pacat", "--record", "--device=" + source, "--latency-msec=20", heard.string()});
    return eventually(
        [&] {
          std::error_code error;
          return fs::file_size(heard, error) > 0 && !error;
        },
        5s);
  }

  velmor::capture::CaptureSources sources() {
    return velmor::capture::build_sources(
        {audio_, std::make_shared<velmor::platform::ProcProcesses>(), velmor::SystemClock::shared(), {}});
  }

  static inline std::unique_ptr<velmor::e2e::Scenario> scenario_;
  static inline fs::path root_;
  std::shared_ptr<velmor::platform::PulseAudio> audio_ = std::make_shared<velmor::platform::PulseAudio>();
  std::vector<pid_t> players_;
};

TEST_F(CaptureOnPulse, TheMicrophoneHearsItsFeedAndFollowsTheDefault) {
  ASSERT_EQ(run({"pactl", "set-default-source", "virtual_mic"}), 0);
  auto pair = sources();
  CollectSink sink;
  ASSERT_TRUE(pair.mic->start(std::nullopt, sink.sink()));
  ASSERT_TRUE(pair.mic->device_name());
  play({"paplay", "--device=mic_feed", tone("tone440.wav")});
  ASSERT_TRUE(eventually([&] { return rms(sink.samples()) > 0.05; }, 5s)) << "rms " << rms(sink.samples());
  EXPECT_TRUE(pair.mic->status().heard_sound);
  const auto rate = sink.chunks().back().sample_rate;
  const auto heard_from = sink.sample_count();
  ASSERT_TRUE(eventually([&] { return sink.sample_count() > heard_from + rate / 2; }, 3s));
  auto heard = sink.samples();
  heard.erase(heard.begin(), heard.end() - rate / 2);
  EXPECT_GT(rms(heard), 0.1);
  EXPECT_GT(tone_power(heard, 440, rate), 50 * tone_power(heard, 1000, rate));

  ASSERT_EQ(run({"pactl", "set-default-source", "other_mic"}), 0);
  ASSERT_TRUE(eventually([&] { return pair.mic->status().restart_count == 1; }, 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pair.mic->status().restart_count, 1u) << "one change, one restart";
  const auto before = sink.sample_count();
  EXPECT_TRUE(eventually([&] { return sink.sample_count() > before + rate / 4; }, 3s));
  EXPECT_FALSE(pair.mic->status().lost);
  pair.mic->stop();
}

// The server hands a fragment over in several blocks. Were each block dated back from the moment it
// came, the blocks of one fragment would lie on top of each other, and the piece writer drops
// whatever starts more than 40 ms before where its track stands.
TEST_F(CaptureOnPulse, TheMicrophonesChunksFollowEachOtherInTime) {
  ASSERT_EQ(run({"pactl", "set-default-source", "virtual_mic"}), 0);
  auto pair = sources();
  CollectSink sink;
  play({"paplay", "--device=mic_feed", tone("tone440.wav")});
  ASSERT_TRUE(pair.mic->start(std::nullopt, sink.sink()));
  ASSERT_TRUE(eventually([&] { return sink.chunks().size() >= 40; }, 20s)) << sink.chunks().size();
  pair.mic->stop();
  // A late wake-up of the event thread makes one chunk seem to start early by that much; blocks of
  // one fragment dated alike overlap by most of a fragment every time.
  const auto [overlap_ms, heard_ms] = overlap_of(sink.chunks(), 1000);
  EXPECT_LT(overlap_ms * 10, heard_ms) << overlap_ms << " ms of overlap in " << heard_ms << " ms";
}

TEST_F(CaptureOnPulse, TheChosenMicrophoneFallsBackAndSwapsBack) {
  ASSERT_EQ(run({"pactl", "set-default-source", "other_mic"}), 0);
  auto pair = sources();
  CollectSink sink;
  ASSERT_TRUE(pair.mic->start("virtual_mic", sink.sink()));
  EXPECT_FALSE(pair.mic->on_fallback());
  const auto chosen_name = pair.mic->device_name();

  auto module = module_of("source_name=virtual_mic");
  ASSERT_TRUE(module);
  ASSERT_EQ(run({"pactl", "unload-module", *module}), 0);
  ASSERT_TRUE(eventually([&] { return pair.mic->on_fallback(); }, 5s));
  EXPECT_NE(pair.mic->device_name(), chosen_name);
  EXPECT_EQ(pair.mic->status().restart_count, 1u);

  ASSERT_EQ(run({"pactl", "load-module", "module-remap-source", "master=mic_feed.monitor",
                 "source_name=virtual_mic"}),
            0);
  ASSERT_TRUE(eventually([&] { return !pair.mic->on_fallback(); }, 8s));
  EXPECT_EQ(pair.mic->device_name(), chosen_name);
  EXPECT_EQ(pair.mic->status().restart_count, 2u);
  play({"paplay", "--device=mic_feed", tone("tone440.wav")});
  const auto before = sink.sample_count();
  EXPECT_TRUE(eventually([&] { return sink.sample_count() > before + 4800; }, 3s));
  EXPECT_FALSE(pair.mic->status().lost);
  pair.mic->stop();
}

TEST_F(CaptureOnPulse, CallAudioTakesTheTargetsTreeAndNotAnotherPlayer) {
  // The target is a shell whose child plays 440 Hz; an unrelated player plays 1000 Hz meanwhile.
  const pid_t target = play({"/bin/sh", "-c", "paplay --device=call_out \"$0\"; :", tone("tone440.wav")});
  auto pair = sources();
  CollectSink sink;
  ASSERT_TRUE(
      pair.call->start(velmor::capture::CallTarget{"sh", static_cast<std::uint32_t>(target)}, sink.sink()));
  play({"paplay", "--device=call_out", tone("tone1000.wav")});
  ASSERT_TRUE(eventually([&] { return sink.sample_count() > 48000 * 3 / 2; }, 8s)) << sink.sample_count();
  auto heard = sink.samples();
  heard.erase(heard.begin(), heard.end() - 48000);
  const double p440 = tone_power(heard, 440, 48000);
  const double p1000 = tone_power(heard, 1000, 48000);
  EXPECT_GT(rms(heard), 0.05);
  EXPECT_GT(p440, 50 * p1000) << "440 Hz " << p440 << ", 1000 Hz " << p1000;
  EXPECT_EQ(sink.chunks().back().sample_rate, 48000u);
  EXPECT_FALSE(pair.probe());
  pair.call->stop();
}

// The first run's level test as the command runs it, with the gate answered "not recording".
struct LevelRun {
  std::atomic<int> events{0};
  std::vector<velmor::formats::TrackLevels> levels;
  std::vector<std::uint32_t> chimes;
  velmor::Result<velmor::formats::FirstRunTestResult, velmor::firstrun::LevelTestError> result =
      velmor::unexpected(velmor::firstrun::LevelTestError::recording_in_progress);

  void run(velmor::capture::CaptureSources pair, std::uint32_t seconds) {
    std::atomic<bool> running{false};
    velmor::firstrun::LevelTestContext context;
    context.gate = [] { return velmor::runtime::GateAnswer{}; };
    context.running = &running;
    context.emit = [this](velmor::formats::TrackLevels l) {
      ++events;
      levels.push_back(l);
    };
    context.clock = velmor::SystemClock::shared();
    context.sleep_until = [](std::uint64_t at) {
      velmor::firstrun::sleep_until_mono(*velmor::SystemClock::shared(), at);
    };
    velmor::firstrun::TestSound sound(VELMOR_TEST_CHIME, [this](const std::string& path, bool delayed) {
      auto pid = velmor::firstrun::play_test_chime(path, delayed);
      if (pid) chimes.push_back(*pid);
      return pid;
    });
    auto sources = velmor::firstrun::test_sources(std::move(pair));
    result = velmor::firstrun::level_test(context, sources, sound, std::nullopt, seconds);
  }

  // The first of the 100 ms ticks whose call level shows the chime (0-based; the count when none).
  std::size_t first_lit_tick() const {
    for (std::size_t i = 0; i < levels.size(); ++i)
      if (levels[i].call > 0.3f) return i;
    return levels.size();
  }

  // The player is reaped once its sound has ended.
  bool no_player_left() const {
    return eventually(
        [this] {
          for (auto pid : chimes)
            if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
          return true;
        },
        10s);
  }
};

// While call audio records, the playing programs are asked for every second and the answer is
// kept until the server reports a change: a player that starts or ends is still seen at once.
TEST_F(CaptureOnPulse, ThePlayingProgramsFollowAPlayerThatStartsAndEnds) {
  const auto playing = [this](pid_t pid) {
    const auto scan = audio_->audio_sessions(velmor::platform::Flow::render);
    return scan.complete && std::any_of(scan.sessions.begin(), scan.sessions.end(), [&](const auto& s) {
             return s.pid == static_cast<std::uint32_t>(pid);
           });
  };
  const pid_t player = play({"paplay", "--device=call_out", tone("tone440.wav")});
  ASSERT_TRUE(eventually([&] { return playing(player); }, 10s)) << "the player that started is not seen";
  const pid_t second = play({"paplay", "--device=call_out", tone("tone1000.wav")});
  ASSERT_TRUE(eventually([&] { return playing(second); }, 10s)) << "a second player is not seen";
  velmor::e2e::stop(player);
  std::erase(players_, player);
  EXPECT_TRUE(eventually([&] { return !playing(player); }, 10s)) << "the player that ended is still seen";
  EXPECT_TRUE(playing(second));
}

TEST_F(CaptureOnPulse, TheLevelTestHearsTheMicrophoneAndTheChime) {
  // The microphone hears a tone that the server itself makes on mic_feed, which the call track (the
  // default output, call_out) does not hear: the call track hears only the chime.
  std::string sine;
  ASSERT_EQ(run({"pactl", "load-module", "module-sine", "sink=mic_feed", "frequency=440"}, &sine), 0);
  ASSERT_TRUE(keep_in_small_steps("virtual_mic"));
  ASSERT_TRUE(keep_in_small_steps("call_out.monitor"));
  LevelRun level;
  level.run(sources(), 10);
  run({"pactl", "unload-module", sine.substr(0, sine.find('\n'))});
  ASSERT_TRUE(level.result);
  EXPECT_EQ(level.events, 100);
  EXPECT_EQ(level.result->mic, velmor::formats::TrackTestOutcome::working);
  EXPECT_EQ(level.result->call, velmor::formats::TrackTestOutcome::working)
      << "the call track heard the chime";
  // The chime sounds from 1 s after its player started (before the sources opened) for 0.8 s: the
  // meter shows it while it sounds, not seconds later.
  const auto first_lit = level.first_lit_tick();
  std::printf("the call meter first showed the chime at tick %zu\n", first_lit + 1);
  EXPECT_LE(first_lit + 1, 18u) << "the call meter lags the chime";
  ASSERT_EQ(level.chimes.size(), 1u);
  EXPECT_TRUE(level.no_player_left());
}

// The hint says "play any sound on the computer": the call track hears another program that plays
// during the test, after the chime has ended too, and the meter shows it while it sounds. It runs
// after the chime's level test on the same server, and no recorder keeps call_out in small steps: the
// output renders two seconds ahead again, as a user's null output does.
TEST_F(CaptureOnPulse, TheLevelTestHearsAnyProgramThatPlays) {
  const pid_t player = play({"paplay", "--device=call_out", tone("tone1000.wav")});
  ASSERT_TRUE(eventually(
      [&] {
        const auto scan = audio_->audio_sessions(velmor::platform::Flow::render);
        return std::any_of(scan.sessions.begin(), scan.sessions.end(),
                           [&](const auto& s) { return s.pid == static_cast<std::uint32_t>(player); });
      },
      10s))
      << "the player is not seen playing";
  LevelRun level;
  level.run(sources(), 6);
  ASSERT_TRUE(level.result);
  EXPECT_EQ(level.result->call, velmor::formats::TrackTestOutcome::working);
  ASSERT_EQ(level.levels.size(), 60u);
  // From the fourth second on the chime (1 s after the start, 0.8 s long) is over: what the meter
  // shows then is the other program.
  float quietest = 1.0f;
  for (std::size_t i = 30; i < level.levels.size(); ++i) quietest = std::min(quietest, level.levels[i].call);
  std::string shown;
  for (const auto& l : level.levels) shown += std::to_string(l.call).substr(0, 4) + " ";
  EXPECT_GT(quietest, 0.5f) << "the call meter went dark while another program played: " << shown;
}

// A desktop's sound server suspends an output that nothing has used for a while, and a user may run
// the test again: every run hears the chime on its call track while it sounds, also when the output
// slept before. A null output that the call track wakes has rendered two seconds ahead before the
// track listens, and no recorder here keeps it in small steps.
TEST_F(CaptureOnPulse, EveryLevelTestHearsTheChimeAlsoAfterTheOutputSlept) {
  std::string suspend;
  ASSERT_EQ(run({"pactl", "load-module", "module-suspend-on-idle", "timeout=1"}, &suspend), 0);
  struct Unload {
    std::string module;
    ~Unload() { run({"pactl", "unload-module", module}); }
  } unload{suspend.substr(0, suspend.find('\n'))};
  const auto sink_suspended = [] {
    std::string sinks;
    run({"pactl", "list", "short", "sinks"}, &sinks);
    std::istringstream lines(sinks);
    for (std::string line; std::getline(lines, line);)
      if (line.find("\tcall_out\t") != std::string::npos) return line.find("SUSPENDED") != std::string::npos;
    return false;
  };
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(eventually(sink_suspended, 20s)) << "call_out never slept before run " << round;
    LevelRun level;
    level.run(sources(), 4);
    ASSERT_TRUE(level.result);
    EXPECT_EQ(level.result->call, velmor::formats::TrackTestOutcome::working) << "run " << round;
    EXPECT_LE(level.first_lit_tick() + 1, 18u) << "the call meter lags the chime in run " << round;
    EXPECT_TRUE(level.no_player_left());
  }
}

// The sound server restarts during a recording (updates and device changes do that): both tracks
// give up while it is away and start again once it is back on the same socket. Runs last of the
// suite, as the restart forgets the modules that the tests load.
TEST_F(CaptureOnPulse, BothTracksStartAgainWhenTheSoundServerComesBack) {
  ASSERT_EQ(run({"pactl", "set-default-source", "virtual_mic"}), 0);
  velmor::capture::SourceTimings timings;
  timings.policy = {300ms, 200ms, 1000ms, 5000ms, 5};
  auto pair = velmor::capture::build_sources(
      {audio_, std::make_shared<velmor::platform::ProcProcesses>(), velmor::SystemClock::shared(), timings});
  CollectSink mic, call;
  ASSERT_TRUE(pair.mic->start(std::nullopt, mic.sink()));
  ASSERT_TRUE(pair.call->start(std::nullopt, call.sink()));
  ASSERT_TRUE(eventually([&] { return mic.sample_count() > 4800 && call.sample_count() > 4800; }, 5s));
  // The queries, both streams, the loopback and both watches share one event thread, under its
  // own name: the threads that opened them keep theirs.
  EXPECT_EQ(threads_named("velmor-pulse"), 1);
  EXPECT_EQ(threads_named("threaded-ml"), 0);
  EXPECT_EQ(threads_named("velmor-mic"), 1);

  ASSERT_TRUE(scenario_->kill_pulse());
  ASSERT_TRUE(eventually([&] { return pair.mic->status().lost && pair.call->status().lost; }, 15s))
      << "both tracks give up while the server is away";
  const auto mic_before = mic.sample_count();
  const auto call_before = call.sample_count();
  ASSERT_TRUE(scenario_->restart_pulse()) << scenario_->failure();

  ASSERT_TRUE(eventually(
      [&] {
        return mic.sample_count() > mic_before + 4800 && call.sample_count() > call_before + 48000 / 10;
      },
      10s))
      << "mic " << mic.sample_count() - mic_before << ", call " << call.sample_count() - call_before;
  EXPECT_EQ(threads_named("velmor-pulse"), 1);
  for (const auto& status : {pair.mic->status(), pair.call->status()}) {
    EXPECT_FALSE(status.lost);
    EXPECT_EQ(status.restart_count, 1u);
    ASSERT_EQ(status.outages.size(), 1u);
    ASSERT_TRUE(status.outages[0].to_ms) << "the stretch without input has ended";
    EXPECT_GT(*status.outages[0].to_ms, status.outages[0].from_ms);
  }
  pair.mic->stop();
  pair.call->stop();
}

// Runs after the suite's server is gone: nothing answers on the socket the environment names.
TEST(LevelTestWithoutServer, BothTracksHaveNoBuffers) {
  const auto root = fs::temp_directory_path() / ("velmor-no-pulse-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("PULSE_SERVER", ("unix:" + (root / "none").string()).c_str(), 1);
  auto audio = std::make_shared<velmor::platform::PulseAudio>();
  LevelRun level;
  level.run(
      velmor::capture::build_sources(
          {audio, std::make_shared<velmor::platform::ProcProcesses>(), velmor::SystemClock::shared(), {}}),
      3);
  ::unsetenv("PULSE_SERVER");
  ASSERT_TRUE(level.result);
  EXPECT_EQ(level.events, 30);
  EXPECT_EQ(level.result->mic, velmor::formats::TrackTestOutcome::no_buffers);
  EXPECT_EQ(level.result->call, velmor::formats::TrackTestOutcome::no_buffers);
  EXPECT_TRUE(level.no_player_left());
  fs::remove_all(root);
}

}  // namespace
