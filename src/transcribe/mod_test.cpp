#include "transcribe/mod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transcribe/testing/fixture.h"
#include "util/testing/log_lines.h"

namespace velmor::transcribe {
namespace {

using formats::Language;
using formats::Track;
using jobs::JobState;
using jobs::TrackStatus;
using testing::job_of;
using testing::meeting_id;
using testing::names_in;
using testing::work_with;
using testing::write_text;

class Intake : public ::testing::Test {
 protected:
  Intake() {
    TranscriberParts parts;
    parts.folder = dir_.path() / "transcribe";
    parts.device_ready = [this](const WorkingState&) { return ready_.load(); };
    parts.model_follow_up = [this] { ++follow_ups_; };
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
    transcriber_->set_listener([this] { ++notices_; });
  }

  // Everything the gate asks for: this computer chosen, settings that allow it, a ready model.
  void allow() {
    transcriber_->with_state([](WorkingState& s) { s.stored.choice = formats::Choice::device; });
    transcriber_->settings_applied(true, {Language::ar, Language::en});
  }

  queue::NewMeeting meeting(unsigned n, std::vector<Track> tracks = {Track::mic, Track::call}) const {
    queue::NewMeeting m;
    m.local_id = meeting_id(n);
    m.account_user_id = "user-1";
    m.create.client_meeting_id = m.local_id;
    m.create.tracks = std::move(tracks);
    return m;
  }

  pieces::ClosedPiece piece(Track track, std::uint32_t n) const {
    auto path =
        dir_.path() / "queue" / (std::string(formats::enum_text(track)) + std::to_string(n) + ".opus");
    write_text(path, "OggS " + std::to_string(n));
    return pieces::ClosedPiece{track, n, path, 6, "sha-" + std::to_string(n), n * 600'000ull, 600'000};
  }

  formats::FinishRequest finish(std::uint32_t mic, std::uint32_t call) const {
    formats::FinishRequest f;
    f.pieces = {mic, call};
    f.meta.mute_timeline = {{10, 20}};
    f.meta.pauses = {{30, 40}};
    f.meta.gaps = {{50, 60, formats::GapWhy::crash}};
    return f;
  }

  std::optional<jobs::Job> job(unsigned n) const { return transcriber_->journal().load_job(meeting_id(n)); }
  std::filesystem::path folder_of(unsigned n) const {
    return dir_.path() / "transcribe" / "jobs" / meeting_id(n);
  }
  std::uint64_t wakes() const {
    return transcriber_->with_state([](const WorkingState& s) { return s.wakes; });
  }

  testing::TempDir dir_;
  std::atomic<bool> ready_{true};
  std::atomic<int> follow_ups_{0};
  std::atomic<int> notices_{0};
  std::shared_ptr<Transcriber> transcriber_;
};

TEST_F(Intake, WithTheGateClosedARecordingIsOnlyNoted) {
  const auto before = wakes();
  transcriber_->keep_recording(meeting(1));
  transcriber_->with_state([&](const WorkingState& s) {
    EXPECT_TRUE(s.recording_now.contains(meeting_id(1)));
    EXPECT_TRUE(s.begun_this_run.contains(meeting_id(1)));
  });
  EXPECT_FALSE(std::filesystem::exists(folder_of(1)));
  EXPECT_GT(wakes(), before);
  EXPECT_EQ(notices_.load(), 1);

  // Each condition of the gate alone keeps it closed.
  allow();
  ready_ = false;
  transcriber_->keep_recording(meeting(2));
  ready_ = true;
  transcriber_->settings_applied(false, {});
  transcriber_->keep_recording(meeting(3));
  for (unsigned n : {1u, 2u, 3u}) EXPECT_FALSE(job(n)) << n;
}

TEST_F(Intake, TheCreateBodysTrackCountGivesTheJobsTracks) {
  allow();
  struct Case {
    std::vector<Track> create;
    std::vector<Track> want;
  };
  const Case cases[] = {
      {{Track::mic}, {Track::mic}},
      {{Track::call}, {Track::mic}},
      {{Track::mic, Track::call}, {Track::mic, Track::call}},
      {{}, {Track::mic, Track::call}},
  };
  for (unsigned i = 0; i < std::size(cases); ++i) {
    transcriber_->keep_recording(meeting(i + 1, cases[i].create));
    auto made = job(i + 1);
    ASSERT_TRUE(made) << "case " << i;
    EXPECT_EQ(made->tracks, cases[i].want) << "case " << i;
    EXPECT_EQ(made->state, JobState::collecting);
    EXPECT_EQ(made->account_user_id, "user-1");
    EXPECT_EQ(made->expected_languages, (std::vector<Language>{Language::ar, Language::en}));
  }
}

TEST_F(Intake, PiecesAreKeptOnceAndOnlyWhileCollecting) {
  allow();
  transcriber_->keep_recording(meeting(1));
  transcriber_->keep_piece(meeting_id(1), piece(Track::mic, 0));
  transcriber_->keep_piece(meeting_id(1), piece(Track::mic, 0));
  transcriber_->keep_piece(meeting_id(1), piece(Track::call, 0));
  transcriber_->keep_piece(meeting_id(2), piece(Track::mic, 0));  // no job: nothing made
  auto kept = job(1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->mic.size(), 1u);
  EXPECT_EQ(kept->call.size(), 1u);
  EXPECT_EQ(kept->mic[0].path, folder_of(1) / "mic-0000.opus");
  EXPECT_FALSE(std::filesystem::exists(folder_of(2)));

  auto queued = job_of(3, JobState::queued);
  ASSERT_TRUE(transcriber_->journal().save_job(queued));
  transcriber_->keep_piece(meeting_id(3), piece(Track::mic, 5));
  EXPECT_EQ(names_in(folder_of(3)), std::vector<std::string>{"job.json"});

  // A piece that cannot be kept ends the job: no transcript is made with a piece missing.
  velmor::testing::LogLines log;
  auto lost = piece(Track::mic, 1);
  lost.path = dir_.path() / "queue" / "gone.opus";
  transcriber_->keep_piece(meeting_id(1), lost);
  EXPECT_FALSE(std::filesystem::exists(folder_of(1)));
  EXPECT_EQ(log.count("a piece could not be kept for the transcription: "), 1);
}

TEST_F(Intake, FewerKeptMicPiecesRemoveACollectingJobAndOnlyMarkAQueuedOne) {
  allow();
  transcriber_->keep_recording(meeting(1));
  transcriber_->keep_piece(meeting_id(1), piece(Track::mic, 0));
  auto body = finish(2, 0);
  transcriber_->queue_job(meeting_id(1), body);
  EXPECT_FALSE(std::filesystem::exists(folder_of(1)));
  EXPECT_FALSE(body.transcribe_on_device) << "the recording side's value stays";

  auto queued = job_of(2, JobState::queued);
  queued.mic = {{0, "/k", 0, 1, "s"}};
  ASSERT_TRUE(transcriber_->journal().save_job(queued));
  for (auto counts : {std::pair{2u, 0u}, std::pair{1u, 0u}}) {
    body = finish(counts.first, counts.second);
    body.transcribe_on_device = false;
    transcriber_->queue_job(meeting_id(2), body);
    EXPECT_EQ(body.transcribe_on_device, true) << counts.first;
    EXPECT_EQ(job(2), queued) << "a queued job is left as it is";
  }

  body = finish(0, 0);
  transcriber_->queue_job(meeting_id(9), body);  // no job at all
  EXPECT_FALSE(body.transcribe_on_device);
}

TEST_F(Intake, NoCallPieceAndACallCountOfZeroQueueAMicOnlyJob) {
  allow();
  transcriber_->keep_recording(meeting(1));
  transcriber_->keep_piece(meeting_id(1), piece(Track::mic, 0));
  transcriber_->keep_piece(meeting_id(1), piece(Track::mic, 1));
  const int follow_ups = follow_ups_;
  auto body = finish(2, 0);
  transcriber_->queue_job(meeting_id(1), body);
  EXPECT_EQ(body.transcribe_on_device, true);
  auto queued = job(1);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->state, JobState::queued);
  EXPECT_EQ(queued->tracks, std::vector<Track>{Track::mic});
  EXPECT_EQ(queued->mute_timeline, (std::vector<jobs::Span>{{10, 20}}));
  EXPECT_EQ(queued->pauses, (std::vector<jobs::Span>{{30, 40}}));
  EXPECT_EQ(queued->gaps, (std::vector<jobs::Span>{{50, 60}}));
  EXPECT_EQ(follow_ups_, follow_ups + 1);
  transcriber_->with_state([&](const WorkingState& s) {
    EXPECT_FALSE(s.recording_now.contains(meeting_id(1)));
    EXPECT_FALSE(s.begun_this_run.contains(meeting_id(1)));
    EXPECT_EQ(s.search_reason, SearchReason::recording_queued);
  });

  // A call piece the finish does not count, or a gate closed by the time of the close: removed.
  transcriber_->keep_recording(meeting(2));
  transcriber_->keep_piece(meeting_id(2), piece(Track::call, 0));
  body = finish(0, 0);
  transcriber_->queue_job(meeting_id(2), body);
  EXPECT_FALSE(job(2));
  transcriber_->keep_recording(meeting(3));
  ready_ = false;
  body = finish(0, 0);
  transcriber_->queue_job(meeting_id(3), body);
  EXPECT_FALSE(job(3));
  EXPECT_FALSE(body.transcribe_on_device);
}

TEST_F(Intake, AMeetingClosedAfterARestartLeavesTheSearchReasonAlone) {
  allow();
  ASSERT_TRUE(transcriber_->journal().save_job(job_of(1)));  // kept by the run before the crash
  auto body = finish(0, 0);
  transcriber_->queue_job(meeting_id(1), body);
  EXPECT_EQ(job(1)->state, JobState::queued);
  transcriber_->with_state([](const WorkingState& s) { EXPECT_FALSE(s.search_reason); });
}

TEST_F(Intake, SettingsThatForbidTranscriptionHereWithdrawEveryUnfinishedJob) {
  allow();
  const auto& journal = transcriber_->journal();
  ASSERT_TRUE(journal.save_job(job_of(1, JobState::collecting)));
  auto pending = job_of(2, JobState::queued);
  pending.work = {{"mic", work_with(TrackStatus::sent)}, {"call", work_with(TrackStatus::pending)}};
  ASSERT_TRUE(journal.save_job(pending));
  auto done = job_of(3, JobState::queued);
  done.work = {{"mic", work_with(TrackStatus::sent)}, {"call", work_with(TrackStatus::refused)}};
  ASSERT_TRUE(journal.save_job(done));
  auto withdrawn = job_of(4, JobState::withdrawn);
  withdrawn.server_id = "s4";
  ASSERT_TRUE(journal.save_job(withdrawn));

  const auto before = wakes();
  transcriber_->settings_applied(false, {Language::en});
  EXPECT_FALSE(job(1));
  EXPECT_EQ(job(2)->state, JobState::withdrawn);
  EXPECT_TRUE(job(2)->work.empty());
  EXPECT_EQ(job(3), done);
  EXPECT_EQ(job(4), withdrawn);
  EXPECT_GT(wakes(), before);
  transcriber_->with_state([](const WorkingState& s) {
    EXPECT_FALSE(s.device_transcription);
    EXPECT_EQ(s.expected_languages, std::vector<Language>{Language::en});
  });
}

TEST_F(Intake, ClearedSettingsKeepTheNextRecordingFromMakingAJob) {
  allow();
  transcriber_->settings_cleared();
  transcriber_->with_state([](const WorkingState& s) {
    EXPECT_FALSE(s.expected_languages);
    EXPECT_TRUE(s.device_transcription) << "the flag keeps its value";
  });
  transcriber_->keep_recording(meeting(1));
  EXPECT_FALSE(job(1));
  transcriber_->settings_applied(true, {});
  transcriber_->keep_recording(meeting(2));
  ASSERT_TRUE(job(2));
  EXPECT_TRUE(job(2)->expected_languages.empty());
}

TEST_F(Intake, DiscardingOrForgettingAMeetingRemovesItsJobFolder) {
  allow();
  for (unsigned n : {1u, 2u}) {
    transcriber_->keep_recording(meeting(n));
    transcriber_->keep_piece(meeting_id(n), piece(Track::mic, 0));
    ASSERT_TRUE(std::filesystem::exists(folder_of(n)));
  }
  const auto before = wakes();
  transcriber_->discard_job(meeting_id(1));
  transcriber_->forget_job(meeting_id(2));
  EXPECT_FALSE(std::filesystem::exists(folder_of(1)));
  EXPECT_FALSE(std::filesystem::exists(folder_of(2)));
  EXPECT_EQ(wakes(), before + 2);
  transcriber_->with_state(
      [](const WorkingState& s) { EXPECT_TRUE(s.recording_now.empty() && s.begun_this_run.empty()); });

  ASSERT_TRUE(transcriber_->journal().save_job(job_of(3, JobState::withdrawn)));
  transcriber_->discard_job(meeting_id(3));
  EXPECT_FALSE(std::filesystem::exists(folder_of(3)));
}

TEST_F(Intake, TheFollowUpRunsOnlyWhenThisComputerIsChosen) {
  transcriber_->after_job_queued();
  EXPECT_EQ(follow_ups_, 0);
  allow();
  transcriber_->after_job_queued();
  EXPECT_EQ(follow_ups_, 1);
}

TEST_F(Intake, AListenerMayNotifyAgainWithoutDeadlock) {
  int depth = 0;
  transcriber_->set_listener([&] {
    if (++depth == 1) transcriber_->notify_view();
  });
  transcriber_->notify_view();
  EXPECT_EQ(depth, 2);
  transcriber_->set_listener({});
  transcriber_->notify_view();
  EXPECT_EQ(depth, 2);
}

TEST_F(Intake, AWakeBeforeTheWaitIsNotLostAndTheStopEndsIt) {
  std::uint64_t seen = wakes();
  transcriber_->wake_all();
  EXPECT_TRUE(transcriber_->wait_for_work(seen, std::chrono::hours(1)));
  EXPECT_FALSE(transcriber_->wait_for_work(seen, std::chrono::milliseconds(1)));
  std::thread stopper([&] { transcriber_->stop_work(); });
  EXPECT_TRUE(transcriber_->wait_for_work(seen, std::chrono::hours(1)));
  stopper.join();
  EXPECT_TRUE(transcriber_->stop_requested());
}

TEST_F(Intake, TheStateIsNeverHeldAcrossJournalWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(
      transcriber_->with_state([&](WorkingState&) { (void)transcriber_->journal().load_job(meeting_id(1)); }),
      "held across slow work");
  EXPECT_DEBUG_DEATH(transcriber_->with_state([&](WorkingState&) { transcriber_->notify_view(); }),
                     "held across slow work");
}

class FakeObserver final : public settings::SettingsObserver {
 public:
  void settings_applied(const settings::AppliedSettings&) override { calls.push_back("applied"); }
  void paused_until_changed(std::optional<UtcTime>) override { calls.push_back("paused"); }
  void settings_cleared() override { calls.push_back("cleared"); }
  std::vector<std::string> calls;
};

TEST_F(Intake, TheSettingsHookTellsTheObserverFirstThenTheTranscriber) {
  auto observer = std::make_shared<FakeObserver>();
  TranscriptionSettingsHook hook(observer, transcriber_);
  settings::AppliedSettings applied;
  applied.device_transcription = true;
  applied.expected_languages = {Language::ar};
  transcriber_->set_listener([&] { observer->calls.push_back("view"); });
  hook.settings_applied(applied);
  hook.paused_until_changed(std::nullopt);
  transcriber_->with_state([](const WorkingState& s) {
    EXPECT_TRUE(s.device_transcription);
    EXPECT_EQ(s.expected_languages, std::vector<Language>{Language::ar});
  });
  hook.settings_cleared();
  EXPECT_EQ(observer->calls, (std::vector<std::string>{"applied", "view", "paused", "cleared", "view"}));
  transcriber_->with_state([](const WorkingState& s) { EXPECT_FALSE(s.expected_languages); });
}

}  // namespace
}  // namespace velmor::transcribe
