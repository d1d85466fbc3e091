// The worker's step and the one-track run over the real job journal, with scripted engines and
// model checks and a manual clock.
#include "transcribe/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transcribe/check.h"
#include "transcribe/processing.h"
#include "transcribe/testing/fake_meetings.h"
#include "transcribe/testing/fixture.h"
#include "transcribe/testing/scripted_engine.h"
#include "transcribe/testing/scripted_model_work.h"
#include "util/testing/log_lines.h"

namespace velmor::transcribe {
namespace {

using formats::Language;
using formats::Track;
using jobs::JobState;
using jobs::TrackStatus;
using testing::FakeMeetings;
using testing::meeting_id;
using testing::ScriptedAudio;
using testing::ScriptedEngine;
using testing::ScriptedModelWork;
using testing::seg_at;
using testing::work_with;

constexpr std::string_view kOfficialSha = "aa00000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kEnglishSha =
    "coreml-bb000000000000000000000000000000000000000000000000000000000000";

formats::SpeedResult passed_result(std::string_view identity, bool passed = true) {
  formats::SpeedResult result;
  result.engine_id = check::pass_id(identity);
  result.model_sha256 = std::string(identity);
  result.passed = passed;
  return result;
}

formats::Plan plan_of(std::optional<Language> language, bool speech = true, bool arabic = false,
                      std::vector<std::optional<Language>> recovery = {}) {
  formats::Plan plan;
  plan.language = language;
  plan.speech = speech;
  plan.arabic = arabic;
  plan.recovery = std::move(recovery);
  return plan;
}

// Counts the readings of the monotonic clock: each step of the worker reads it.
class CountingClock final : public Clock {
 public:
  std::uint64_t mono_ms() const override {
    ++reads;
    return 0;
  }
  UtcTime now() const override { return {}; }
  mutable std::atomic<int> reads{0};
};

class Worker : public ::testing::Test {
 protected:
  template <class Body>
  auto state(Body&& body) {
    return transcriber_->with_state(std::forward<Body>(body));
  }
  explicit Worker(Clock* clock = nullptr, double chunk_sec = track::kChunkSec) {
    TranscriberParts parts;
    parts.chunk_sec = chunk_sec;
    parts.folder = dir_.path() / "transcribe";
    parts.facts.machine = MachineFacts{kPlatformWindows, true, true, kMinimumMemory};
    parts.facts.official =
        model::OfficialDownload{"model.bin", 4, std::string(kOfficialSha), parts.folder / "models"};
    parts.facts.coreml_helper = true;
    parts.facts.whisper_engine = true;
    parts.clock = clock ? clock : &clock_;
    parts.meetings = meetings_;
    parts.model_work = work_;
    parts.track_audio = audio_;
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
    main_->name = "large-v3";
    english_->name = "parakeet-en";
    english_->provider_name = "whisperkit";
    work_->main = main_;
    work_->english = english_;
    // The official file in use, present and checked: the main route is ready.
    state([](WorkingState& s) {
      s.stored.choice = formats::Choice::device;
      s.model_present = true;
      s.stored.speeds = {passed_result(kOfficialSha)};
    });
  }

  const jobs::Journal& journal() const { return transcriber_->journal(); }

  void with_english_route(formats::ModelFormat format = formats::ModelFormat::core_ml) {
    state([&](WorkingState& s) {
      formats::ChosenModel english;
      english.path = dir_.path() / "english";
      english.sha256 = std::string(kEnglishSha);
      english.format = format;
      english.serves = formats::ModelServes::english;
      s.stored.english = english;
      s.stored.speeds.push_back(passed_result(kEnglishSha));
    });
  }
  void without_main_route() {
    state([](WorkingState& s) {
      s.model_present = false;
      std::erase_if(s.stored.speeds, [](const auto& r) { return r.model_sha256 == kOfficialSha; });
    });
  }

  // A queued job of meeting n whose tracks last two seconds each.
  jobs::Job queue_job(unsigned n, std::optional<formats::Plan> plan = std::nullopt) {
    auto job = testing::job_of(n, JobState::queued);
    job.mic = {formats::PieceRef{0, "mic-0000.opus", 0, 2000, "s0"}};
    job.call = {formats::PieceRef{0, "call-0000.opus", 0, 2000, "s1"}};
    if (plan) {
      for (Track track : job.tracks) {
        jobs::TrackWork work;
        work.planned = *plan;
        job = jobs::put_track_work(std::move(job), track, std::move(work));
      }
    }
    EXPECT_TRUE(journal().save_job(job));
    return job;
  }
  std::optional<jobs::Job> job(unsigned n) const { return journal().load_job(meeting_id(n)); }
  TrackStatus status(unsigned n, Track track) const {
    auto loaded = job(n);
    return loaded ? formats::track_work(*loaded, track).status : TrackStatus::refused;
  }

  testing::TempDir dir_;
  ManualClock clock_{1'000'000};
  std::shared_ptr<FakeMeetings> meetings_ = std::make_shared<FakeMeetings>();
  std::shared_ptr<ScriptedModelWork> work_ = std::make_shared<ScriptedModelWork>();
  std::shared_ptr<ScriptedAudio> audio_ = std::make_shared<ScriptedAudio>();
  std::shared_ptr<ScriptedEngine> main_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedEngine> english_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<Transcriber> transcriber_;
};

// ---- the step ---------------------------------------------------------------------------------

TEST_F(Worker, NoJobsIsIdleAndLoadsNothing) {
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_TRUE(work_->asked.empty());
  EXPECT_EQ(work_->checks, 0);
}

TEST_F(Worker, ARecordingStartsNothingButEnginesStillGoAfterTwoMinutesUnused) {
  queue_job(1, plan_of(Language::en));
  state([&](WorkingState& s) {
    s.recording_now.insert(meeting_id(9));
    s.engines.main = main_;
    s.engines.english = english_;
    s.engines.last_use_ms = clock_.mono_ms();
  });
  with_english_route();
  clock_.advance(std::chrono::milliseconds(119'999));
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_TRUE(state([](const WorkingState& s) { return s.engines.main && s.engines.english; }))
      << "119,999 ms without use keeps both";
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_TRUE(state([](const WorkingState& s) { return !s.engines.main && !s.engines.english; }));
  EXPECT_TRUE(work_->asked.empty());
  EXPECT_EQ(work_->english_checks, 0);
  EXPECT_EQ(status(1, Track::mic), TrackStatus::pending);
}

TEST_F(Worker, AnOwedTestWaitsForTheRecordingAndKeepsTheEngines) {
  state([&](WorkingState& s) {
    s.stored.speeds.clear();
    s.activity = ModelActivity{ModelActivity::Kind::testing};
    s.recording_now.insert(meeting_id(9));
    s.engines.main = main_;
  });
  clock_.advance(std::chrono::milliseconds(600'000));
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_EQ(work_->checks, 0);
  EXPECT_TRUE(state([](const WorkingState& s) {
    return s.engines.main && s.activity.kind == ModelActivity::Kind::testing;
  }));
}

TEST_F(Worker, AnOwedTestWithAStoredResultIsDroppedWithoutATest) {
  state([](WorkingState& s) { s.activity = ModelActivity{ModelActivity::Kind::testing}; });
  EXPECT_FALSE(run_next_job(*transcriber_));
  EXPECT_TRUE(state([](const WorkingState& s) { return s.activity.none(); }));
  EXPECT_EQ(work_->checks, 0);
  EXPECT_EQ(work_->speed_tests, 0);
}

TEST_F(Worker, TheInstallHoldDefersTheOwedTestAndLowersWorkerBusy) {
  state([](WorkingState& s) {
    s.stored.speeds.clear();
    s.activity = ModelActivity{ModelActivity::Kind::testing};
  });
  bool hold = true;
  bool busy_when_asked = false;
  transcriber_->set_install_hold_probe([&] {
    busy_when_asked = transcriber_->worker_busy()->load();
    return hold;
  });
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_TRUE(busy_when_asked) << "worker_busy goes up before the hold is read";
  EXPECT_FALSE(transcriber_->worker_busy()->load());
  EXPECT_EQ(work_->checks, 0);

  hold = false;
  EXPECT_FALSE(run_next_job(*transcriber_));
  EXPECT_EQ(work_->speed_tests, 1);
  EXPECT_FALSE(transcriber_->worker_busy()->load());
  EXPECT_TRUE(state([](const WorkingState& s) { return s.activity.none(); }));
}

TEST_F(Worker, TheOutcomeOfTheCheckBeforeAnOwedTestDecidesTheAnswer) {
  struct Case {
    CheckOutcome outcome;
    bool idle;
  };
  for (auto [outcome, idle] : {Case{CheckOutcome::given_up, false}, Case{CheckOutcome::not_now, true},
                               Case{CheckOutcome::unreachable, true}}) {
    state([](WorkingState& s) {
      s.stored.speeds.clear();
      s.activity = ModelActivity{ModelActivity::Kind::testing};
    });
    work_->outcome = outcome;
    EXPECT_EQ(run_next_job(*transcriber_), idle) << static_cast<int>(outcome);
    EXPECT_TRUE(state([](const WorkingState& s) { return s.activity.none(); }));
    EXPECT_EQ(work_->speed_tests, 0);
  }
}

TEST_F(Worker, CapableFromExactlyFifteenAndAHalfGibibytes) {
  struct Case {
    std::uint64_t memory;
    JobState after;
  };
  for (auto [memory, after] :
       {Case{kMinimumMemory, JobState::queued}, Case{kMinimumMemory - 1, JobState::withdrawn}}) {
    TranscriberParts parts;
    parts.folder = dir_.path() / ("memory-" + std::to_string(memory));
    parts.facts = transcriber_->facts();
    parts.facts.machine.memory_bytes = memory;
    parts.clock = &clock_;
    parts.model_work = work_;
    parts.track_audio = audio_;
    Transcriber t(std::move(parts));
    t.with_state([](WorkingState& s) { s.model_present = true; });
    auto job = testing::job_of(1, JobState::queued);
    ASSERT_TRUE(t.journal().save_job(job));
    // The main route is not ready (no check result), so nothing runs; only the sweep can act.
    EXPECT_TRUE(run_next_job(t));
    EXPECT_EQ(t.journal().load_job(job.local_id)->state, after) << memory;
  }
}

TEST_F(Worker, AComputerThatCannotTranscribeGivesUpTheJobsWithWorkLeft) {
  state([](WorkingState& s) { s.stored.speeds = {passed_result(kOfficialSha, false)}; });
  queue_job(1);
  queue_job(2);
  auto done = testing::job_of(3, JobState::queued);
  done = jobs::put_track_work(std::move(done), Track::mic, work_with(TrackStatus::done));
  done = jobs::put_track_work(std::move(done), Track::call, work_with(TrackStatus::sent));
  ASSERT_TRUE(journal().save_job(done));

  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_EQ(job(1)->state, JobState::withdrawn);
  EXPECT_EQ(job(2)->state, JobState::withdrawn);
  EXPECT_EQ(*job(3), done);
  EXPECT_TRUE(work_->asked.empty());
  EXPECT_TRUE(main_->calls.empty());
}

TEST_F(Worker, AnAbsentOfficialFileGivesUpNothingWhileItsDownloadRuns) {
  state([](WorkingState& s) {
    s.model_present = false;
    s.activity = ModelActivity{ModelActivity::Kind::downloading, 0, 4};
  });
  queue_job(1);
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_EQ(job(1)->state, JobState::queued);

  state([](WorkingState& s) { s.activity = ModelActivity{}; });
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_EQ(job(1)->state, JobState::withdrawn);
}

// When the file system keeps birth times, the folder made first is listed first.
bool has_birth_time(const std::filesystem::path& path) {
  struct statx info {};
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 &&
         (info.stx_mask & STATX_BTIME) != 0;
}

TEST_F(Worker, TheOlderJobFolderRunsFirstAndTheJobsTrackOrderDecides) {
  auto second = queue_job(2, plan_of(Language::ar));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto first = queue_job(1, plan_of(Language::ar));
  if (!has_birth_time(journal().folder() / first.local_id))
    GTEST_SKIP() << "no birth times on this file system";
  second.tracks = {Track::call, Track::mic};
  ASSERT_TRUE(journal().save_job(second));

  main_->transcripts = {std::vector<formats::Seg>{seg_at(0, 1, "first")}};
  EXPECT_FALSE(run_next_job(*transcriber_));
  EXPECT_EQ(status(2, Track::call), TrackStatus::done);
  EXPECT_EQ(status(2, Track::mic), TrackStatus::pending);
  EXPECT_EQ(status(1, Track::mic), TrackStatus::pending);
}

TEST_F(Worker, OnlyAMeetingTheJournalSurelyLostRemovesItsJob) {
  queue_job(1, plan_of(Language::ar));
  queue_job(2, plan_of(Language::ar));
  meetings_->set(meeting_id(1), {queue::MeetingKnown::unknown});
  meetings_->set(meeting_id(2), {queue::MeetingKnown::no});
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_TRUE(job(1).has_value()) << "a failed read removes nothing";
  EXPECT_EQ(status(1, Track::mic), TrackStatus::pending);
  EXPECT_FALSE(std::filesystem::exists(journal().folder() / meeting_id(2)));
  EXPECT_TRUE(main_->calls.empty());
}

TEST_F(Worker, JobsWaitForTheNotBeforeTime) {
  queue_job(1, plan_of(Language::ar));
  state([&](WorkingState& s) { s.engines.not_before_ms = clock_.mono_ms() + 1; });
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_TRUE(main_->calls.empty());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(run_next_job(*transcriber_));
  EXPECT_EQ(main_->calls.size(), 1u);
}

// ---- the thread -------------------------------------------------------------------------------

class WorkerThread : public Worker {
 protected:
  WorkerThread() : Worker(&counting_) {}
  CountingClock counting_;
};

TEST_F(WorkerThread, AnIdleWorkerLooksAgainWithoutBeingWoken) {
  std::thread thread([&] { worker_main(*transcriber_); });
  // Each step reads the clock once; a worker that slept for good would stop at one.
  for (int i = 0; i < 4000 && counting_.reads < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  transcriber_->stop_work();
  thread.join();
  EXPECT_GE(counting_.reads, 2);
}

TEST_F(WorkerThread, TheStopFlagEndsASleepingWorker) {
  auto thread = start_worker(transcriber_);
  for (int i = 0; i < 4000 && counting_.reads < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  transcriber_->stop_work();
  EXPECT_TRUE(thread.join_for(std::chrono::seconds(30)));
  EXPECT_TRUE(thread.finished());
}

// ---- one track --------------------------------------------------------------------------------

TEST_F(Worker, TheRouteFollowsThePlanAndTheReadyRoutes) {
  struct Case {
    const char* name;
    formats::Plan plan;
    bool main_ready;
    bool english_ready;
    std::optional<Route> route;  // none: the job is given up
  };
  const Case cases[] = {
      {"English-only, both ready", plan_of(Language::en), true, true, Route::english},
      {"English-only, main only", plan_of(Language::en), true, false, Route::main},
      {"English with Arabic recovery", plan_of(Language::en, true, false, {Language::ar}), true, true,
       Route::main},
      {"Arabic heard", plan_of(Language::en, true, true), true, true, Route::main},
      {"no speech, no main", plan_of(std::nullopt, false), false, true, Route::english},
      {"no language, English only", plan_of(std::nullopt), false, true, std::nullopt},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(c.name);
    state([&](WorkingState& s) {
      s.model_present = c.main_ready;
      s.stored.english.reset();
      s.stored.speeds = {passed_result(kOfficialSha)};
    });
    if (c.english_ready) with_english_route();
    work_->asked.clear();
    auto queued = queue_job(n, c.plan);
    velmor::testing::LogLines lines(log::Level::info);
    run_track(*transcriber_, queued, Track::mic, {Language::ar, Language::en});
    if (c.route) {
      ASSERT_EQ(work_->asked, std::vector<Route>{*c.route});
      EXPECT_EQ(status(n, Track::mic), TrackStatus::done);
      const auto engine = *c.route == Route::main ? "whisper.cpp/large-v3" : "whisperkit/parakeet-en";
      EXPECT_EQ(journal().read_body(meeting_id(n), Track::mic)->engine.model,
                *c.route == Route::main ? "large-v3" : "parakeet-en");
      EXPECT_EQ(formats::track_work(*job(n), Track::mic).engine, engine);
    } else {
      EXPECT_TRUE(work_->asked.empty());
      EXPECT_EQ(job(n)->state, JobState::withdrawn);
      EXPECT_EQ(
          1,
          lines.count(
              "no model on this computer for this recording's language (None): the server transcribes it"));
    }
  }
}

TEST_F(Worker, ProgressOfAnotherEngineStartsTheTrackAgain) {
  struct Case {
    std::string engine;
    std::size_t first_samples;
  };
  // 200 s of audio; 120 s were done.
  for (auto [engine, first_samples] :
       {Case{"other/model", 200 * 16'000u}, Case{"whisper.cpp/large-v3", 80 * 16'000u}}) {
    SCOPED_TRACE(engine);
    main_->calls.clear();
    auto queued = testing::job_of(1, JobState::queued);
    queued.mic = {formats::PieceRef{0, "mic-0000.opus", 0, 200'000, "s0"}};
    queued.tracks = {Track::mic};
    jobs::TrackWork work;
    work.planned = plan_of(Language::ar);
    work.done_sec = 120;
    work.segments = {seg_at(10, 12, "before")};
    work.engine = engine;
    queued = jobs::put_track_work(std::move(queued), Track::mic, work);
    ASSERT_TRUE(journal().save_job(queued));
    run_track(*transcriber_, queued, Track::mic, {});
    ASSERT_FALSE(main_->calls.empty());
    EXPECT_EQ(main_->calls.front().samples, first_samples);
  }
}

class ShortChunks : public Worker {
 protected:
  ShortChunks() : Worker(nullptr, 20.0) {}
};

TEST_F(ShortChunks, TheTrackRunTakesItsChunkLengthFromTheTranscriber) {
  auto queued = testing::job_of(1, JobState::queued);
  queued.mic = {formats::PieceRef{0, "mic-0000.opus", 0, 50'000, "s0"}};
  queued.tracks = {Track::mic};
  jobs::TrackWork work;
  work.planned = plan_of(Language::en);
  queued = jobs::put_track_work(std::move(queued), Track::mic, work);
  ASSERT_TRUE(journal().save_job(queued));
  run_track(*transcriber_, queued, Track::mic, {});
  std::vector<std::size_t> sizes;
  for (const auto& call : main_->calls) sizes.push_back(call.samples);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20 * 16'000u, 20 * 16'000u, 10 * 16'000u}));
}

TEST_F(Worker, TheThirdFailureOfATrackGivesItsJobUp) {
  auto queued = queue_job(1, plan_of(Language::ar));
  main_->on_transcribe = [](std::size_t,
                            const testing::EngineCall&) -> EngineResult<std::vector<formats::Seg>> {
    return tl::unexpected(EngineError::pass("out of memory"));
  };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_FALSE(run_track(*transcriber_, queued, Track::mic, {}));
    EXPECT_EQ(job(1)->state, attempt < 3 ? JobState::queued : JobState::withdrawn) << attempt;
  }
  EXPECT_FALSE(state([](const WorkingState& s) { return s.work_progress.has_value(); }));
}

// Broken weights load and then fail every pass the same way: the first such pass takes the model
// out of use with its reason, instead of leaving it "Ready" for the next recording to fail on.
TEST_F(Worker, AModelWhoseScoresAreNotNumbersIsTakenOutOfUseAtItsFirstPass) {
  auto queued = queue_job(1, plan_of(Language::ar));
  main_->on_transcribe = [](std::size_t,
                            const testing::EngineCall&) -> EngineResult<std::vector<formats::Seg>> {
    return tl::unexpected(EngineError::pass("the model's scores are not numbers"));
  };
  EXPECT_FALSE(run_track(*transcriber_, queued, Track::mic, {}));
  EXPECT_EQ(job(1)->state, JobState::withdrawn) << "the recording goes to the server";
  state([](const WorkingState& s) {
    EXPECT_EQ(s.problem, ProcessingProblem::load_failed);
    EXPECT_EQ(s.problem_reason, ModelRefusal::not_finite);
    EXPECT_EQ(s.stored.choice, formats::Choice::server);
    EXPECT_TRUE(s.stored.speeds.empty()) << "choosing this computer again checks the model first";
  });
  const auto view = processing_view(*transcriber_);
  EXPECT_NE(view.state.kind, ProcessingState::Kind::ready);
  EXPECT_NE(write_processing_view(view).find(R"("problem":"load_failed","problemReason":"not_finite")"),
            std::string::npos);
}

TEST_F(Worker, FailedLoadsOfTheMainModelDelayJobsThenGiveThemUp) {
  queue_job(1, plan_of(Language::ar));
  main_->on_transcribe = [](std::size_t,
                            const testing::EngineCall&) -> EngineResult<std::vector<formats::Seg>> {
    return tl::unexpected(EngineError::load("no memory"));
  };
  for (std::uint64_t wait : {kFirstLoadWaitMs, kLaterLoadWaitMs}) {
    const std::uint64_t now = clock_.mono_ms();
    EXPECT_TRUE(run_next_job(*transcriber_));
    EXPECT_EQ(state([](const WorkingState& s) { return s.engines.not_before_ms; }), now + wait);
    EXPECT_EQ(state([](const WorkingState& s) { return s.problem; }), ProcessingProblem::load_failed);
    EXPECT_FALSE(state([](const WorkingState& s) { return s.engines.main != nullptr; }));
    clock_.advance(std::chrono::milliseconds(wait));
  }
  EXPECT_TRUE(run_next_job(*transcriber_));  // the third load fails too
  EXPECT_EQ(job(1)->state, JobState::queued);
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_EQ(job(1)->state, JobState::withdrawn) << "three failed loads end device transcription";
}

TEST_F(Worker, ATranscriptThatCannotBeSavedLeavesTheTrackPendingForAMinute) {
  auto queued = queue_job(1, plan_of(Language::ar));
  // A folder where the body file would go: the rename onto it fails.
  std::filesystem::create_directories(journal().folder() / queued.local_id / "mic.body.json" / "x");
  main_->transcripts = {std::vector<formats::Seg>{seg_at(0, 1, "hello")}};
  velmor::testing::LogLines lines(log::Level::warn);
  EXPECT_TRUE(run_next_job(*transcriber_));
  EXPECT_EQ(status(1, Track::mic), TrackStatus::pending);
  EXPECT_EQ(state([](const WorkingState& s) { return s.engines.not_before_ms; }), clock_.mono_ms() + kBodyRetryMs);
  EXPECT_FALSE(lines.lines().empty());
  EXPECT_TRUE(lines.lines().front().starts_with("the transcript could not be written: "));
  EXPECT_TRUE(run_next_job(*transcriber_)) << "no second run before the minute is over";
  EXPECT_EQ(main_->calls.size(), 1u);
}

TEST_F(Worker, AnEnglishEngineThatHearsAnotherLanguageSendsTheTrackToTheMainModel) {
  with_english_route();
  auto queued = queue_job(1, plan_of(Language::en));
  english_->on_transcribe = [](std::size_t,
                               const testing::EngineCall&) -> EngineResult<std::vector<formats::Seg>> {
    return tl::unexpected(EngineError::english_only("ar"));
  };
  EXPECT_FALSE(run_track(*transcriber_, queued, Track::mic, {}));
  EXPECT_TRUE(formats::track_work(*job(1), Track::mic).planned->arabic);
  main_->transcripts = {std::vector<formats::Seg>{seg_at(0, 1, "مرحبا")}};
  EXPECT_FALSE(run_track(*transcriber_, *job(1), Track::mic, {}));
  EXPECT_EQ(work_->asked.back(), Route::main);
  EXPECT_EQ(status(1, Track::mic), TrackStatus::done);
}

}  // namespace
}  // namespace velmor::transcribe
