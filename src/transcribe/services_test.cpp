// The small services of the Transcriber: the listener, the account's settings, the go-on test,
// the automatic download test, the reaction to a refused transcript, and the progress sinks.
#include <gtest/gtest.h>

#include "transcribe/check.h"
#include "transcribe/mod.h"
#include "transcribe/processing.h"
#include "transcribe/testing/fixture.h"
#include "util/clock.h"

namespace velmor::transcribe {
namespace {

using formats::Choice;
using formats::Language;
using jobs::JobState;
using jobs::TrackStatus;
using testing::job_of;
using testing::meeting_id;
using testing::work_with;

using testing::kGiB;

class Services : public ::testing::Test {
 protected:
  Services() {
    TranscriberParts parts;
    parts.folder = dir_.path() / "transcribe";
    parts.facts.machine = {kPlatformWindows, true, true, 16 * kGiB};
    parts.facts.official = model::official_download(parts.folder);
    parts.clock = &clock_;
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
    transcriber_->set_listener([this] { ++notices_; });
  }

  // Everything the automatic download asks for, with an English model that does not cover Arabic.
  void wanting_download() {
    transcriber_->settings_applied(true, {Language::ar, Language::en});
    transcriber_->with_state([](WorkingState& s) {
      s.stored.choice = Choice::device;
      s.stored.english = formats::ChosenModel{};
      s.stored.english->format = formats::ModelFormat::whisperkit;
    });
  }

  testing::TempDir dir_;
  ManualClock clock_{10'000};
  std::shared_ptr<Transcriber> transcriber_;
  int notices_ = 0;
};

TEST_F(Services, AListenerThatNotifiesAgainDoesNotDeadlock) {
  int depth = 0;
  transcriber_->set_listener([&] {
    if (++depth < 3) transcriber_->notify_view();
  });
  transcriber_->notify_view();
  EXPECT_EQ(depth, 3);
  transcriber_->set_listener(nullptr);
  transcriber_->notify_view();
  EXPECT_EQ(depth, 3);
}

TEST_F(Services, SettingsThatForbidTheDeviceWithdrawUnfinishedJobsOnly) {
  const auto& journal = transcriber_->journal();
  auto half = job_of(1, JobState::queued);
  half.work["mic"] = work_with(TrackStatus::sent);
  half.work["call"] = work_with(TrackStatus::pending);
  auto done = job_of(2, JobState::queued);
  done.work["mic"] = work_with(TrackStatus::sent);
  done.work["call"] = work_with(TrackStatus::refused);
  auto collecting = job_of(3);
  for (const auto& job : {half, done, collecting}) ASSERT_TRUE(journal.save_job(job));

  transcriber_->settings_applied(true, {Language::ar});
  EXPECT_EQ(journal.load_job(meeting_id(1))->state, JobState::queued);

  const int before = notices_;
  transcriber_->settings_applied(false, {Language::ar});
  EXPECT_EQ(journal.load_job(meeting_id(1))->state, JobState::withdrawn);
  EXPECT_EQ(journal.load_job(meeting_id(2))->state, JobState::queued);
  EXPECT_FALSE(journal.load_job(meeting_id(3)));
  EXPECT_EQ(notices_, before + 1);
}

TEST_F(Services, ClearedSettingsKeepTheDeviceFlagAndBlockTheDownload) {
  wanting_download();
  EXPECT_TRUE(transcriber_->auto_download_wanted());
  transcriber_->settings_cleared();
  transcriber_->with_state([](const WorkingState& s) {
    EXPECT_TRUE(s.device_transcription);
    EXPECT_FALSE(s.expected_languages);
  });
  EXPECT_FALSE(transcriber_->auto_download_wanted());
}

TEST_F(Services, AutomaticDownloadOnlyWhenNothingElseServes) {
  struct Case {
    const char* what;
    std::function<void(WorkingState&)> change;
    bool wanted;
  };
  const Case cases[] = {
      {"everything in place", [](WorkingState&) {}, true},
      {"the server chosen", [](WorkingState& s) { s.stored.choice = Choice::server; }, false},
      {"device not allowed", [](WorkingState& s) { s.device_transcription = false; }, false},
      {"a download ended unfinished", [](WorkingState& s) { s.download_unfinished = true; }, false},
      {"a download runs", [](WorkingState& s) { s.activity.kind = ModelActivity::Kind::downloading; }, false},
      {"a found model's problem", [](WorkingState& s) { s.problem = ProcessingProblem::found_gone; }, true},
      {"another problem", [](WorkingState& s) { s.problem = ProcessingProblem::load_failed; }, false},
      {"the official check failed",
       [](WorkingState& s) {
         s.stored.speeds = {check::failed_result(model::official_download("/").sha256)};
       },
       false},
      {"no English model", [](WorkingState& s) { s.stored.english.reset(); }, false},
      {"a found model in use", [](WorkingState& s) { s.stored.found = formats::ChosenModel{}; }, false},
      {"the official file there", [](WorkingState& s) { s.model_present = true; }, false},
      {"English only, the English model covers it",
       [](WorkingState& s) { s.expected_languages = std::vector<Language>{Language::en}; }, false},
      {"English only, a Core ML English model",
       [](WorkingState& s) {
         s.expected_languages = std::vector<Language>{Language::en};
         s.stored.english->format = formats::ModelFormat::core_ml;
       },
       true},
      {"no expected languages listed",
       [](WorkingState& s) { s.expected_languages = std::vector<Language>{}; }, true},
  };
  for (const auto& c : cases) {
    wanting_download();
    transcriber_->with_state([&](WorkingState& s) {
      s.problem.reset();
      s.activity = {};
      s.stored.speeds.clear();
      s.stored.found.reset();
      s.model_present = false;
      s.download_unfinished = false;
      c.change(s);
    });
    EXPECT_EQ(transcriber_->auto_download_wanted(), c.wanted) << c.what;
  }
}

TEST_F(Services, GoOnTest) {
  struct Case {
    const char* what;
    std::function<void(WorkingState&)> change;
    bool stop;
  };
  const Case cases[] = {
      {"device chosen", [](WorkingState& s) { s.stored.choice = Choice::device; }, false},
      {"a recording runs",
       [](WorkingState& s) {
         s.stored.choice = Choice::device;
         s.recording_now.insert(meeting_id(1));
       },
       true},
      {"the server chosen and no model left", [](WorkingState&) {}, true},
      {"the server chosen, the official file there", [](WorkingState& s) { s.model_present = true; }, false},
      {"the server chosen, an English model",
       [](WorkingState& s) { s.stored.english = formats::ChosenModel{}; }, false},
  };
  for (const auto& c : cases) {
    transcriber_->with_state([&](WorkingState& s) {
      s = WorkingState{};
      c.change(s);
    });
    EXPECT_EQ(transcriber_->should_stop(), c.stop) << c.what;
    EXPECT_EQ(transcriber_->job_stop_check(), c.stop) << c.what;
  }
  transcriber_->with_state([](WorkingState& s) { s.stored.choice = Choice::device; });
  transcriber_->stop_work();
  EXPECT_TRUE(transcriber_->should_stop());
  EXPECT_TRUE(transcriber_->check_stop_check());
  EXPECT_TRUE(transcriber_->search_stop_check());
}

TEST_F(Services, ACancelledSearchDoesNotStopTheCheckOfTheModelInUse) {
  transcriber_->with_state([](WorkingState& s) {
    s.search_requests.ask(false);
    s.search_requests.cancel();
  });
  EXPECT_TRUE(transcriber_->search_stop_check());
  EXPECT_FALSE(transcriber_->check_stop_check());
  transcriber_->with_state([](WorkingState& s) {
    s.search_requests = {};
    s.recording_now.insert(meeting_id(2));
  });
  EXPECT_TRUE(transcriber_->search_stop_check());
  EXPECT_TRUE(transcriber_->check_stop_check());
}

TEST(SendReaction, FromTheErrorCode) {
  const auto error = [](api::ApiErrorKind kind, std::optional<std::string> details = {}) {
    api::ApiError e;
    e.code = kind;
    if (details) e.details = formats::parse_value(*details).value();
    return e;
  };
  using K = api::ApiErrorKind;
  struct Case {
    api::ApiError error;
    SendReaction want;
  };
  const Case cases[] = {
      {error(K::invalid), SendReaction::refused},
      {error(K::too_large), SendReaction::refused},
      {error(K::not_found), SendReaction::gone},
      {error(K::meeting_closed), SendReaction::gone},
      {error(K::conflict), SendReaction::accepted},
      {error(K::conflict, R"({"reason":"not_uploaded"})"), SendReaction::retry},
      {error(K::conflict, R"({"reason":"other"})"), SendReaction::accepted},
      {error(K::conflict, R"(["not_uploaded"])"), SendReaction::accepted},
      {error(K::network), SendReaction::retry},
      {error(K::internal), SendReaction::retry},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Transcriber::send_reaction(c.error), c.want) << c.error.code_text() << " row " << (&c - cases);
  }
}

TEST_F(Services, RetriesWaitLongerUpToFifteenMinutes) {
  const std::uint64_t want[] = {30'000, 60'000, 120'000, 300'000, 600'000, 900'000, 900'000, 900'000};
  std::uint64_t now = 1'000;
  for (std::size_t attempt = 0; attempt < std::size(want); ++attempt) {
    transcriber_->schedule_send_retry(meeting_id(1), now);
    transcriber_->with_state([&](const WorkingState& s) {
      const auto& retry = s.send_retries.at(meeting_id(1));
      EXPECT_EQ(retry.due_ms, now + want[attempt]) << "attempt " << attempt;
      EXPECT_EQ(retry.attempts, attempt + 1);
    });
    now += 5;
  }
  transcriber_->schedule_send_retry(meeting_id(2), now);
  transcriber_->with_state(
      [&](const WorkingState& s) { EXPECT_EQ(s.send_retries.at(meeting_id(2)).due_ms, now + 30'000); });
}

TEST_F(Services, CheckProgressIsShownAtMostEveryQuarterSecond) {
  formats::ChosenModel model;
  model.model = "large-v3";
  model.variant = "q5_0";
  model.bytes = 1'000;
  auto sink = transcriber_->check_progress(model);
  struct Step {
    std::uint64_t at_ms;
    std::uint64_t bytes;
    bool shown;
  };
  const Step steps[] = {
      {10'000, 0, true},  // the first block
      {10'100, 100, false}, {10'249, 200, false},
      {10'250, 300, true},  {10'300, 1'000, true},  // the last block
      {10'200, 400, false},                         // a clock behind the last notice counts as no time
      {10'550, 500, true},
  };
  std::uint64_t shown_bytes = 0;
  for (const auto& step : steps) {
    clock_.set_mono_ms(step.at_ms);
    const int before = notices_;
    sink(step.bytes);
    EXPECT_EQ(notices_ - before, step.shown ? 1 : 0) << "at " << step.at_ms;
    if (step.shown) shown_bytes = step.bytes;
    transcriber_->with_state([&](const WorkingState& s) {
      ASSERT_TRUE(s.check_progress);
      EXPECT_EQ(s.check_progress->received, shown_bytes) << "at " << step.at_ms;
      EXPECT_EQ(s.check_progress->total, 1'000u);
      EXPECT_EQ(s.check_progress->model, "large-v3");
    });
  }
}

TEST_F(Services, SearchProgressIsStoredAlwaysAndShownAtMostEveryQuarterSecond) {
  const auto progress = [](std::uint64_t received) {
    formats::CheckProgress p;
    p.received = received;
    p.total = 500;
    return p;
  };
  struct Step {
    std::uint64_t at_ms;
    std::uint64_t received;
    bool shown;
  };
  const Step steps[] = {{10'300, 1, true},  {10'400, 2, false}, {10'450, 500, true},
                        {10'500, 3, false}, {10'700, 4, true},  {10'100, 5, false}};
  for (const auto& step : steps) {
    clock_.set_mono_ms(step.at_ms);
    const int before = notices_;
    transcriber_->search_progress(progress(step.received), true);
    EXPECT_EQ(notices_ - before, step.shown ? 1 : 0) << "at " << step.at_ms;
    transcriber_->with_state([&](const WorkingState& s) {
      EXPECT_EQ(s.search_progress->received, step.received);
      EXPECT_TRUE(s.search_everywhere);
    });
  }
}

TEST_F(Services, JobProgressIsStoredAndShown) {
  transcriber_->job_progress(0.25);
  EXPECT_EQ(notices_, 1);
  transcriber_->with_state([](const WorkingState& s) { EXPECT_EQ(s.work_progress, 0.25); });
  EXPECT_FALSE(
      transcriber_->job_chunk_done(meeting_id(9), formats::Track::mic, work_with(TrackStatus::pending, 30)));
}

TEST_F(Services, TheNotifierSendsTheViewBuiltAtThatMoment) {
  std::vector<ProcessingView> sent;
  transcriber_->set_listener(
      processing_notifier(*transcriber_, [&](const ProcessingView& v) { sent.push_back(v); }));
  using Kind = ProcessingState::Kind;
  struct Case {
    const char* what;
    std::function<void(WorkingState&)> change;
    Kind kind;
    Choice choice;
  };
  const std::string official = model::official_download("/").sha256;
  const Case cases[] = {
      {"nothing yet", [](WorkingState&) {}, Kind::available, Choice::device},
      {"the workspace forbids it", [](WorkingState& s) { s.device_transcription = false; },
       Kind::workspace_off, Choice::server},
      {"the official model too slow",
       [&](WorkingState& s) { s.stored.speeds = {check::failed_result(official)}; }, Kind::unable,
       Choice::server},
      {"downloading",
       [](WorkingState& s) {
         s.activity = {ModelActivity::Kind::downloading, 5, 10};
       },
       Kind::downloading, Choice::device},
      {"ready",
       [&](WorkingState& s) {
         s.model_present = true;
         auto r = check::failed_result(official);
         r.could_not_run = false;
         r.passed = true;
         s.stored.speeds = {r};
       },
       Kind::ready, Choice::device},
  };
  for (const auto& c : cases) {
    transcriber_->settings_applied(true, {Language::ar});
    transcriber_->with_state([&](WorkingState& s) {
      s.stored = {};
      s.stored.choice = Choice::device;
      s.activity = {};
      s.model_present = false;
      c.change(s);
    });
    sent.clear();
    transcriber_->notify_view();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].state.kind, c.kind) << c.what;
    EXPECT_EQ(sent[0].choice, c.choice) << c.what;
  }
  EXPECT_EQ(sent[0].state.kind, Kind::ready);
  EXPECT_TRUE(sent[0].model_present);
}

}  // namespace
}  // namespace velmor::transcribe
