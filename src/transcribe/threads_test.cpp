// The intake, the worker's saves and the settings hook on one job from their own threads, with a
// reader of job.json looping beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transcribe/mod.h"
#include "transcribe/testing/fixture.h"

namespace velmor::transcribe {
namespace {

using formats::Language;
using formats::Track;
using jobs::JobState;
using testing::meeting_id;
using testing::work_with;
using testing::write_text;

constexpr std::uint32_t kPieces = 40;

class Threads : public ::testing::Test {
 protected:
  Threads() {
    TranscriberParts parts;
    parts.folder = dir_.path() / "transcribe";
    parts.device_ready = [](const WorkingState&) { return true; };
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
    transcriber_->with_state([](WorkingState& s) { s.stored.choice = formats::Choice::device; });
    transcriber_->settings_applied(true, {Language::ar});
    for (std::uint32_t n = 0; n < kPieces; ++n) {
      auto path = dir_.path() / "queue" / ("mic-" + std::to_string(n));
      write_text(path, "OggS");
      pieces_.push_back(
          pieces::ClosedPiece{Track::mic, n, path, 4, "s" + std::to_string(n), n * 1000ull, 1000});
    }
  }

  void record(unsigned n) {
    queue::NewMeeting m;
    m.local_id = meeting_id(n);
    m.account_user_id = "user-1";
    m.create.tracks = {Track::mic, Track::call};
    transcriber_->keep_recording(m);
  }

  std::filesystem::path folder_of(unsigned n) const {
    return dir_.path() / "transcribe" / "jobs" / meeting_id(n);
  }

  // Reads job.json of each meeting over and over until told to stop; counts files that were
  // there but did not read whole.
  std::thread reader(std::vector<unsigned> meetings) {
    return std::thread([this, meetings] {
      while (!stop_reading_) {
        for (unsigned n : meetings) {
          auto bytes = read_file(folder_of(n) / "job.json");
          if (!bytes) continue;  // not there (yet, or any more)
          ++reads_;
          if (!formats::read_record<jobs::Job>(*bytes)) ++partial_reads_;
        }
      }
    });
  }

  testing::TempDir dir_;
  std::shared_ptr<Transcriber> transcriber_;
  std::vector<pieces::ClosedPiece> pieces_;
  std::atomic<bool> stop_reading_{false};
  std::atomic<int> reads_{0};
  std::atomic<int> partial_reads_{0};
};

TEST_F(Threads, PiecesWorkAndWithdrawalsOnOneJobLoseNoUpdate) {
  const auto& journal = transcriber_->journal();
  record(1);
  auto read_loop = reader({1, 2, 3});

  // A collecting job: the pump keeps pieces while the worker saves progress and settings that
  // still allow transcription here are applied again and again.
  {
    std::thread pump([&] {
      for (const auto& piece : pieces_) transcriber_->keep_piece(meeting_id(1), piece);
    });
    std::thread worker([&] {
      for (int i = 1; i <= static_cast<int>(kPieces); ++i) {
        ASSERT_TRUE(
            journal.save_track_work(meeting_id(1), Track::call, work_with(jobs::TrackStatus::pending, i)));
      }
    });
    std::thread settings([&] {
      for (int i = 0; i < 20; ++i) transcriber_->settings_applied(true, {Language::ar, Language::en});
    });
    pump.join();
    worker.join();
    settings.join();
  }
  auto job = journal.load_job(meeting_id(1));
  ASSERT_TRUE(job);
  ASSERT_EQ(job->mic.size(), kPieces);
  for (std::uint32_t n = 0; n < kPieces; ++n) EXPECT_EQ(job->mic[n].n, n);
  EXPECT_EQ(jobs::track_work(*job, Track::call).done_sec, static_cast<double>(kPieces));
  transcriber_->discard_job(meeting_id(1));

  // A queued job withdrawn while the worker saves its progress: the withdrawal is never undone,
  // and what the worker saved after it is there whole.
  auto queued = testing::job_of(2, JobState::queued);
  ASSERT_TRUE(journal.save_job(queued));
  // A collecting job withdrawn while its pieces are kept: nothing of it is left at all.
  record(3);
  {
    std::thread worker([&] {
      for (int i = 1; i <= static_cast<int>(kPieces); ++i) {
        ASSERT_TRUE(
            journal.save_track_work(meeting_id(2), Track::mic, work_with(jobs::TrackStatus::pending, i)));
      }
    });
    std::thread pump([&] {
      for (const auto& piece : pieces_) transcriber_->keep_piece(meeting_id(3), piece);
    });
    std::thread settings([&] {
      // In the middle of the pump's run, while it keeps the pieces one by one.
      for (auto job = journal.load_job(meeting_id(3)); job && job->mic.size() < kPieces / 4;
           job = journal.load_job(meeting_id(3))) {
        std::this_thread::yield();
      }
      transcriber_->settings_applied(false, {Language::ar});
    });
    worker.join();
    pump.join();
    settings.join();
  }
  job = journal.load_job(meeting_id(2));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::withdrawn);
  EXPECT_TRUE(job->mic.empty() && job->call.empty());
  if (!job->work.empty()) {
    EXPECT_EQ(jobs::track_work(*job, Track::mic).done_sec, static_cast<double>(kPieces));
  }
  EXPECT_FALSE(std::filesystem::exists(folder_of(3))) << "a collecting job is removed whole when withdrawn";

  // The same again and again: a withdrawal that falls between the pump's look at the job and its
  // keeping of the piece must not leave the piece behind in a folder without a job.
  for (unsigned n = 10; n < 30; ++n) {
    transcriber_->settings_applied(true, {Language::ar});
    record(n);
    std::thread pump([&] {
      for (const auto& piece : pieces_) transcriber_->keep_piece(meeting_id(n), piece);
    });
    for (auto job = journal.load_job(meeting_id(n)); job && job->mic.size() < n - 8;
         job = journal.load_job(meeting_id(n))) {
      std::this_thread::yield();
    }
    transcriber_->settings_applied(false, {Language::ar});
    pump.join();
    EXPECT_FALSE(std::filesystem::exists(folder_of(n))) << n;
  }

  stop_reading_ = true;
  read_loop.join();
  EXPECT_GT(reads_.load(), 0);
  EXPECT_EQ(partial_reads_.load(), 0);
}

}  // namespace
}  // namespace velmor::transcribe
