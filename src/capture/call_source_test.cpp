#include "capture/call_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "capture/sources.h"
#include "capture/testing/collect_sink.h"
#include "capture/testing/fast_timings.h"
#include "platform/fake/fake_audio.h"
#include "util/testing/log_lines.h"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;
using platform::FakeAudio;
using platform::FakeProcesses;
using platform::LoopbackMode;
using platform::ProcessEntry;
using platform::ProcessScan;
using testing::CollectSink;
using testing::fast_timings;
using velmor::testing::eventually;
using velmor::testing::LogLines;

ProcessEntry proc(std::uint32_t pid, std::uint32_t parent, std::optional<std::string> name) {
  return ProcessEntry{std::move(name), pid, parent};
}

TEST(LoopbackTarget, ClimbsToTheTopProcessOfTheSameApp) {
  constexpr std::uint32_t kOwnPid = 7;
  const ProcessScan snapshot{{
      proc(100, 50, "gnome-shell"),
      proc(200, 100, "Teams"),
      proc(201, 200, "teams"),
      proc(202, 201, "TEAMS"),
      proc(300, 200, "teams-helper"),
      proc(4, 0, "zoom"),
      proc(500, 4, "zoom"),
      proc(501, 500, "zoom"),
      proc(5, 0, "slack"),
      proc(510, 5, "slack"),
      proc(600, 601, "loop"),
      proc(601, 600, "loop"),
      proc(700, 1, "bash"),
      proc(701, 700, "bash"),
      proc(720, 1, "BASH"),
      proc(721, 720, "bash"),
      proc(800, 801, "anon"),
      proc(801, 802, std::nullopt),
  }};
  struct Case {
    std::uint32_t target;
    std::uint32_t want;
    const char* why;
  };
  for (auto c : {Case{202, 200, "same name in any case"}, Case{200, 200, "a desktop shell is not the app"},
                 Case{300, 300, "another executable stays the root"},
                 Case{501, 500, "pid 4 is the kernel's, never climbed to"},
                 Case{510, 5, "pid 5 is a user process"}, Case{600, 601, "a loop ends"},
                 Case{701, 701, "a shell stops the walk"}, Case{721, 721, "the stop list ignores case"},
                 Case{800, 800, "a parent without a name"}, Case{999, 999, "not in the snapshot"}}) {
    EXPECT_EQ(loopback::target_for(CallTarget{"app", c.target}, snapshot, kOwnPid),
              (loopback::Target{c.want, LoopbackMode::include_tree}))
        << "target " << c.target << ": " << c.why;
  }
  EXPECT_EQ(loopback::target_for(std::nullopt, snapshot, kOwnPid),
            (loopback::Target{kOwnPid, LoopbackMode::exclude_tree}));

  ProcessScan chain;
  for (std::uint32_t pid = 10; pid < 60; ++pid) chain.processes.push_back(proc(pid, pid + 1, "deep"));
  EXPECT_EQ(loopback::target_for(CallTarget{"deep", 10}, chain, kOwnPid).pid, 42u);  // 32 steps up from 10
}

TEST(LoopbackTarget, TreeIsPlayingCountsActiveSessionsInsideOrOutsideTheTree) {
  const ProcessScan snapshot{
      {proc(10, 1, "app"), proc(11, 10, "helper"), proc(12, 11, "player"), proc(20, 1, "other")}};
  auto sessions = [](std::vector<platform::AudioSession> list) {
    return platform::SessionScan{std::move(list), true};
  };
  const loopback::Target app{10, LoopbackMode::include_tree};
  const loopback::Target all_but{10, LoopbackMode::exclude_tree};
  EXPECT_TRUE(loopback::tree_is_playing(app, sessions({{12, true}}), snapshot));
  EXPECT_FALSE(loopback::tree_is_playing(app, sessions({{12, false}, {20, true}}), snapshot));
  EXPECT_TRUE(loopback::tree_is_playing(all_but, sessions({{20, true}}), snapshot));
  EXPECT_FALSE(loopback::tree_is_playing(all_but, sessions({{11, true}, {0, true}}), snapshot));
  EXPECT_EQ(loopback::process_tree(10, snapshot), (std::vector<std::uint32_t>{10, 11, 12}));
}

TEST(AppendMono, MakesOneMeanSamplePerWholeStereoFrame) {
  std::vector<std::byte> bytes(1000);
  std::vector<float> frames(250, 0.0f);
  frames[0] = 0.5f;
  frames[1] = 0.25f;
  std::memcpy(bytes.data(), frames.data(), 1000);
  std::vector<float> mono{9.0f};
  loopback::append_mono(bytes, false, mono);
  ASSERT_EQ(mono.size(), 126u);  // appended: 1000 bytes give 125 samples
  EXPECT_FLOAT_EQ(mono[1], 0.375f);

  std::vector<std::byte> silent(960 * 8, std::byte{0x7f});
  std::vector<float> zeros;
  loopback::append_mono(silent, true, zeros);
  EXPECT_EQ(zeros, std::vector<float>(960, 0.0f));
}

TEST(PacketTime, DatesPacketsByTheEndOfThePass) {
  EXPECT_EQ(loopback::packet_time(10'000, 1440), 9'970u);
  EXPECT_EQ(loopback::packet_time(10'000, 960), 9'980u);
  EXPECT_EQ(loopback::packet_time(10'000, 480), 9'990u);
  EXPECT_EQ(loopback::packet_time(20, 1440), 0u);
}

struct CallFixture {
  explicit CallFixture(std::shared_ptr<Clock> clock_in = SystemClock::shared())
      : CallFixture(std::move(clock_in), fast_timings()) {}
  CallFixture(std::shared_ptr<Clock> clock_in, SourceTimings timings)
      : clock(std::move(clock_in)), call(audio, processes, clock, timings) {
    processes->set({{proc(1000, 1, "velmor"), proc(1001, 1000, "paplay"), proc(2000, 1, "meet"),
                     proc(2001, 2000, "meet")}});
  }
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>(1000);
  std::shared_ptr<Clock> clock;
  CallSource call;
  CollectSink sink;
};

TEST(CallSource, DeliversMonoPacketsOfTheTargetsTree) {
  CallFixture f;
  ASSERT_TRUE(f.call.start(CallTarget{"meet", 2001}, f.sink.sink()));
  EXPECT_EQ(f.audio->last_loopback_target(), std::pair(2000u, LoopbackMode::include_tree));
  std::vector<float> frames(960, 0.5f);
  f.audio->push_packet(frames);
  f.audio->push_packet(frames, {true, false});
  ASSERT_TRUE(f.sink.wait_samples(960));
  auto samples = f.sink.samples();
  EXPECT_FLOAT_EQ(samples[0], 0.5f);
  EXPECT_FLOAT_EQ(samples[959], 0.0f);
  EXPECT_EQ(f.sink.chunks()[0].sample_rate, 48000u);
  EXPECT_EQ(f.sink.chunks()[0].track, Track::call);
  EXPECT_TRUE(f.call.status().heard_sound);

  auto again = f.call.start(std::nullopt, CollectSink().sink());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "capture did not start: already running");
  f.call.stop();
  EXPECT_EQ(f.audio->loopbacks_open(), 0);

  ASSERT_TRUE(f.call.start(std::nullopt, f.sink.sink()));  // without a target: all but our own tree
  EXPECT_EQ(f.audio->last_loopback_target(), std::pair(1000u, LoopbackMode::exclude_tree));
}

TEST(CallSource, StartFailures) {
  using platform::LoopbackOpenError;
  struct Case {
    const char* name;
    std::optional<LoopbackOpenError> open_error;
    std::string want;  // empty: starts
  };
  const Case cases[] = {
      {"opens", std::nullopt, ""},
      {"no sound server",
       LoopbackOpenError{"activating process loopback", "Connection refused", false, 0, true},
       "capture did not start: activating process loopback: Connection refused"},
      {"the stream is refused",
       LoopbackOpenError{"initialising the loopback stream", "connection refused", false, 0, false},
       "capture did not start: initialising the loopback stream: connection refused"},
  };
  for (const auto& c : cases) {
    CallFixture f;
    if (c.open_error) {
      f.audio->set_loopback_opener(
          [e = *c.open_error](
              std::uint32_t,
              LoopbackMode) -> Result<std::unique_ptr<platform::LoopbackCapture>, LoopbackOpenError> {
            return unexpected(e);
          });
    }
    auto started = f.call.start(CallTarget{"meet", 2000}, f.sink.sink());
    if (c.want.empty()) {
      EXPECT_TRUE(started) << c.name;
      continue;
    }
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.want) << c.name;
    EXPECT_TRUE(f.call.status().lost) << c.name;
  }

  CallFixture panicking;
  panicking.audio->set_loopback_opener(
      [](std::uint32_t,
         LoopbackMode) -> Result<std::unique_ptr<platform::LoopbackCapture>, LoopbackOpenError> {
        throw std::runtime_error("broken driver");
      });
  auto broke = panicking.call.start(std::nullopt, panicking.sink.sink());
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().text(), "capture did not start: the call loopback thread panicked while opening");

  auto wedging = fast_timings();
  wedging.open_deadline = 300ms;
  CallFixture hanging(SystemClock::shared(), wedging);
  std::promise<void> release;
  auto released = release.get_future().share();
  hanging.audio->set_loopback_opener(
      [&, released](std::uint32_t,
                    LoopbackMode) -> Result<std::unique_ptr<platform::LoopbackCapture>, LoopbackOpenError> {
        released.wait();
        return hanging.audio->make_loopback();
      });
  const auto held = hanging.audio.use_count();
  auto late = hanging.call.start(std::nullopt, hanging.sink.sink());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "activating the call loopback did not answer in time");
  release.set_value();
  EXPECT_TRUE(eventually(
      [&] { return hanging.audio->loopbacks_open() == 0 && hanging.audio->loopbacks_opened() == 1; }));
  // The late opener's thread ends and lets go of the audio.
  EXPECT_TRUE(eventually([&] { return hanging.audio.use_count() == held; }));
}

TEST(CallSource, ADeadLoopbackIsRestartedAndAStopDuringTheRestartIsPrompt) {
  CallFixture f;
  LogLines log;
  ASSERT_TRUE(f.call.start(CallTarget{"meet", 2000}, f.sink.sink()));
  f.audio->break_loopback("device invalidated");
  ASSERT_TRUE(eventually([&] { return f.call.status().restart_count == 1; }));
  EXPECT_EQ(log.count("call loopback: the packet size could not be read: device invalidated"), 1);
  EXPECT_EQ(f.audio->loopbacks_opened(), 2);
  f.audio->push_packet(std::vector<float>(96, 0.1f));
  EXPECT_TRUE(f.sink.wait_samples(48));

  // The next death waits out a first delay longer than the worker's stop time-out; the stop is
  // seen within a pass, so the worker is not left behind (which the kit would log).
  f.call.stop();
  auto timings = fast_timings();
  timings.policy.first_delay = 60'000ms;
  CallSource slow(f.audio, f.processes, f.clock, timings);
  ASSERT_TRUE(slow.start(std::nullopt, f.sink.sink()));
  f.audio->break_loopback("gone");
  ASSERT_TRUE(eventually([&] { return f.audio->loopbacks_open() == 0; }));
  slow.stop();
  EXPECT_EQ(log.count("left behind"), 0);
}

TEST(CallSource, FollowsTheCallToItsAppsNewProcessIntoTheSameTrack) {
  CallFixture f;
  ASSERT_TRUE(f.call.start(CallTarget{"meet", 2001}, f.sink.sink()));
  // The app was started again: its old tree is gone, and its new one plays the call.
  f.processes->set({{proc(1000, 1, "velmor"), proc(3000, 1, "meet"), proc(3001, 3000, "meet")}});
  f.call.retarget(CallTarget{"meet", 3001});
  ASSERT_TRUE(eventually([&] { return f.audio->loopbacks_opened() == 2 && f.audio->loopbacks_open() == 1; }));
  EXPECT_EQ(f.audio->last_loopback_target(), std::pair(3000u, LoopbackMode::include_tree));
  f.audio->push_packet(std::vector<float>(960, 0.25f));  // 480 stereo frames
  ASSERT_TRUE(f.sink.wait_samples(480));
  EXPECT_FLOAT_EQ(f.sink.samples().back(), 0.25f);
  EXPECT_EQ(f.call.status().restart_count, 0u);
  EXPECT_FALSE(f.call.status().lost);

  // Another process of the same tree opens nothing; a later restart opens the new tree.
  f.call.retarget(CallTarget{"meet", 3000});
  f.audio->break_loopback("gone");
  ASSERT_TRUE(eventually([&] { return f.call.status().restart_count == 1; }));
  EXPECT_EQ(f.audio->loopbacks_opened(), 3);
  EXPECT_EQ(f.audio->last_loopback_target(), std::pair(3000u, LoopbackMode::include_tree));
  f.call.stop();

  // A run without a target already hears everything but this program; a stopped source has no run.
  f.call.retarget(CallTarget{"meet", 3001});
  ASSERT_TRUE(f.call.start(std::nullopt, f.sink.sink()));
  f.call.retarget(CallTarget{"meet", 3001});
  f.call.stop();
  EXPECT_EQ(f.audio->loopbacks_opened(), 4);
  EXPECT_EQ(f.audio->last_loopback_target(), std::pair(1000u, LoopbackMode::exclude_tree));
}

TEST(CallSource, GivesUpWhileTheServerIsAwayAndStartsAgainWhenItReturns) {
  CallFixture f;
  LogLines log;
  ASSERT_TRUE(f.call.start(std::nullopt, f.sink.sink()));
  f.audio->set_loopback_opener(
      [](std::uint32_t,
         LoopbackMode) -> Result<std::unique_ptr<platform::LoopbackCapture>, platform::LoopbackOpenError> {
        return unexpected(platform::LoopbackOpenError{"activating process loopback", "Connection refused"});
      });
  f.audio->break_loopback("the sound server connection was lost");
  ASSERT_TRUE(log.wait_for("call audio gave up: BudgetExhausted"));
  EXPECT_TRUE(eventually([&] { return f.call.status().lost; }));
  ASSERT_EQ(f.call.status().outages.size(), 1u);
  EXPECT_FALSE(f.call.status().outages[0].to_ms);

  f.audio->set_loopback_opener(nullptr);
  f.audio->report_server_return();
  ASSERT_TRUE(eventually([&] { return f.call.status().restart_count == 1; }));
  const auto status = f.call.status();
  EXPECT_FALSE(status.lost);
  ASSERT_EQ(status.outages.size(), 1u);
  EXPECT_TRUE(status.outages[0].to_ms);
  f.audio->push_packet(std::vector<float>(96, 0.1f));
  EXPECT_TRUE(f.sink.wait_samples(48));
  f.call.stop();
}

TEST(CallSource, AWedgedRestartGivesUpAndReleasesTheLateLoopback) {
  CallFixture f;
  LogLines log;
  auto timings = fast_timings();
  timings.policy.attempt_deadline = 150ms;  // shorter than the reader's own answer deadline
  CallSource call(f.audio, f.processes, f.clock, timings);
  const auto held = f.audio.use_count();
  ASSERT_TRUE(call.start(std::nullopt, f.sink.sink()));
  std::promise<void> release;
  auto released = release.get_future().share();
  // The abandoned reader opens its loopback after the test may have ended: it reaches the fake
  // through the audio it holds itself, never through this test's fixture.
  FakeAudio* audio = f.audio.get();
  f.audio->set_loopback_opener(
      [audio, released](
          std::uint32_t,
          LoopbackMode) -> Result<std::unique_ptr<platform::LoopbackCapture>, platform::LoopbackOpenError> {
        released.wait();
        return audio->make_loopback();
      });
  f.audio->break_loopback("gone");
  const bool gave_up = log.wait_for("call audio gave up: AttemptWedged");
  release.set_value();
  ASSERT_TRUE(gave_up);
  EXPECT_TRUE(call.status().lost);
  EXPECT_TRUE(eventually([&] { return f.audio->loopbacks_open() == 0; }));
  call.stop();
  // The abandoned reader's thread ends and lets go of the audio.
  EXPECT_TRUE(eventually([&] { return f.audio.use_count() == held; }));
}

TEST(CallSource, SilenceProbeJudgesAMinuteOfPlaybackAndFollowsRuns) {
  auto clock = std::make_shared<ManualClock>(1'000'000);
  CallFixture f(clock);
  auto sources = build_sources({f.audio, f.processes, clock, fast_timings()});
  auto& call = *sources.call;
  EXPECT_FALSE(sources.probe());
  ASSERT_TRUE(call.start(CallTarget{"meet", 2000}, f.sink.sink()));
  const auto scans = [&] { return f.audio->session_scans(platform::Flow::render); };
  f.audio->set_sessions(platform::Flow::render, {{{2001, true}}, true});
  // The scans after the one that may have been under way note the playback.
  ASSERT_TRUE(eventually([&, from = scans()] { return scans() >= from + 3; }));
  EXPECT_FALSE(sources.probe());
  f.audio->push_packet(std::vector<float>(960, 0.0f));
  ASSERT_TRUE(f.sink.wait_samples(480));
  clock->set_mono_ms(1'000'000 + 60'000);
  EXPECT_TRUE(sources.probe());

  // The worker gives up: the verdict is settled as failed and stays so, even once the sound server
  // is back and the reopened loopback's scans find nothing playing.
  LogLines log;
  f.audio->set_loopback_opener(
      [](std::uint32_t,
         LoopbackMode) -> Result<std::unique_ptr<platform::LoopbackCapture>, platform::LoopbackOpenError> {
        return unexpected(platform::LoopbackOpenError{"activating process loopback", "gone", false, 0, true});
      });
  f.audio->break_loopback("gone");
  ASSERT_TRUE(log.wait_for("call audio gave up: BudgetExhausted"));
  EXPECT_TRUE(call.status().lost);
  f.audio->set_sessions(platform::Flow::render, {});
  f.audio->set_loopback_opener({});
  f.audio->report_server_return();
  ASSERT_TRUE(eventually([&] { return call.status().restart_count == 1; }));
  ASSERT_TRUE(eventually([&, from = scans()] { return scans() >= from + 3; }));
  EXPECT_TRUE(sources.probe());
  call.stop();

  ASSERT_TRUE(call.start(std::nullopt, f.sink.sink()));
  EXPECT_FALSE(sources.probe());  // a new run, a new verdict
}

TEST(StartSources, TheMicrophoneFirstAndCallAudioOptional) {
  auto audio = std::make_shared<FakeAudio>();
  auto processes = std::make_shared<FakeProcesses>(1000);
  auto sources = build_sources({audio, processes, SystemClock::shared(), fast_timings()});
  audio->set_loopback_opener(
      [](std::uint32_t,
         LoopbackMode) -> Result<std::unique_ptr<platform::LoopbackCapture>, platform::LoopbackOpenError> {
        return unexpected(platform::LoopbackOpenError{"activating process loopback", "Connection refused"});
      });
  CollectSink mic_sink;
  CollectSink call_sink;
  auto no_mic = start_sources(*sources.mic, std::nullopt, mic_sink.sink(),
                              CallPart{*sources.call, std::nullopt, call_sink.sink()});
  ASSERT_FALSE(no_mic);
  EXPECT_EQ(no_mic.error().text(), "no microphone found");
  EXPECT_EQ(audio->loopbacks_opened(), 0);

  audio->add_device({"builtin"});
  audio->set_default_input("builtin");
  LogLines log;
  auto mic_only = start_sources(*sources.mic, std::nullopt, mic_sink.sink(),
                                CallPart{*sources.call, std::nullopt, call_sink.sink()});
  ASSERT_TRUE(mic_only);
  EXPECT_FALSE(*mic_only);
  EXPECT_EQ(
      log.count("call audio did not start, recording the microphone only: capture did not start: activating "
                "process loopback: Connection refused"),
      1);
  sources.mic->stop();
}

}  // namespace
}  // namespace velmor::capture
