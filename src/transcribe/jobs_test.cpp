#include "transcribe/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "transcribe/testing/fixture.h"
#include "util/testing/log_lines.h"

namespace velmor::transcribe::jobs {
namespace {

using testing::contents;
using testing::inode_of;
using testing::job_of;
using testing::meeting_id;
using testing::mode_of;
using testing::names_in;
using testing::work_with;
using testing::write_text;

class JobJournal : public ::testing::Test {
 protected:
  std::filesystem::path jobs() const { return dir_.path() / "transcribe" / "jobs"; }
  std::filesystem::path folder_of(unsigned n) const { return jobs() / meeting_id(n); }
  // A piece file as the queue keeps it.
  std::filesystem::path source_piece(const std::string& name, const std::string& bytes = "OggS piece") const {
    auto path = dir_.path() / "queue" / name;
    write_text(path, bytes);
    return path;
  }
  ClosedPiece piece(Track track, std::uint32_t n) const {
    return ClosedPiece{track,       n,   "/q/" + std::to_string(n), 10, "sha-" + std::to_string(n),
                       n * 1000ull, 1000};
  }

  testing::TempDir dir_;
  Journal journal_{jobs()};
};

TEST_F(JobJournal, RemoveJobTouchesNothingForAnIdThatIsNotAMeetingId) {
  velmor::testing::LogLines log;
  ASSERT_TRUE(journal_.save_job(job_of(1)));
  std::filesystem::create_directories(jobs() / "a" / "b");
  const auto upper = "0000000A-0000-4000-8000-000000000001";
  for (const std::string id : {"", ".", "..", "a/b", "a", upper, "../jobs"}) {
    EXPECT_TRUE(journal_.remove_job(id)) << "'" << id << "'";
  }
  EXPECT_TRUE(std::filesystem::exists(jobs() / "a" / "b"));
  EXPECT_TRUE(std::filesystem::exists(folder_of(1) / "job.json"));
  EXPECT_TRUE(journal_.remove_job(meeting_id(2))) << "a folder that is not there counts as removed";

  EXPECT_FALSE(journal_.load_job(upper));
  EXPECT_FALSE(journal_.save_job([&] {
    auto job = job_of(1);
    job.local_id = "a/b";
    return job;
  }()));
  EXPECT_FALSE(journal_.keep_piece_file("..", Track::mic, 1, source_piece("x")));
  EXPECT_FALSE(journal_.write_body(".", Track::mic, {}));
  journal_.withdraw_job("a");
  EXPECT_TRUE(std::filesystem::exists(jobs() / "a" / "b"));
  EXPECT_EQ(log.count("\"a/b\" is not a usable meeting id"), 1) << "each refused id is logged once";

  ASSERT_TRUE(journal_.remove_job(meeting_id(1)));
  EXPECT_FALSE(std::filesystem::exists(folder_of(1)));
}

TEST_F(JobJournal, KeptPiecesAreHardLinksNamedAfterTrackAndNumber) {
  const auto source = source_piece("0007.opus");
  auto kept = journal_.keep_piece_file(meeting_id(1), Track::mic, 7, source);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, folder_of(1) / "mic-0007.opus");
  EXPECT_EQ(inode_of(*kept), inode_of(source)) << "one file system: the same inode";

  auto big = journal_.keep_piece_file(meeting_id(1), Track::call, 12345, source);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->filename(), "call-12345.opus");

  // A kept piece stays as it is, even when it differs from the source.
  write_text(folder_of(1) / "mic-0008.opus", "kept before");
  auto again = journal_.keep_piece_file(meeting_id(1), Track::mic, 8, source);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, folder_of(1) / "mic-0008.opus");
  EXPECT_EQ(contents(*again), "kept before");

  EXPECT_FALSE(journal_.keep_piece_file(meeting_id(1), Track::mic, 9, dir_.path() / "gone.opus"));
  EXPECT_FALSE(std::filesystem::exists(folder_of(1) / "mic-0009.opus"));
}

TEST_F(JobJournal, APieceOnAnotherFileSystemIsCopied) {
  const std::filesystem::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  const auto source = shm / ("velmor-piece-" + std::to_string(::getpid()));
  write_text(source, "OggS on tmpfs");
  ::chmod(source.c_str(), 0644);
  auto kept = journal_.keep_piece_file(meeting_id(1), Track::call, 3, source);
  std::filesystem::remove(source);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(contents(*kept), "OggS on tmpfs");
  EXPECT_EQ(mode_of(*kept), 0600u);
  EXPECT_EQ(names_in(folder_of(1)), std::vector<std::string>{"call-0003.opus"})
      << "no temporary file is left";
}

TEST_F(JobJournal, ListJobsSkipsFoldersWithoutAReadableRecord) {
  ASSERT_TRUE(journal_.save_job(job_of(2)));
  std::filesystem::create_directories(folder_of(1));
  write_text(folder_of(3) / "job.json", "{\"localId\":");
  write_text(folder_of(4) / "job.json", *formats::write_pretty(job_of(5)));  // another meeting's record
  std::filesystem::create_directories(jobs() / "not-a-meeting");

  auto listed = journal_.list_jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].local_id, meeting_id(2));
  for (unsigned n : {1u, 3u, 4u}) {
    EXPECT_FALSE(journal_.load_job(meeting_id(n))) << n;
    EXPECT_FALSE(journal_.set_server_id(meeting_id(n), "s")) << "an event on no job writes nothing";
  }
  EXPECT_TRUE(names_in(folder_of(1)).empty());
  EXPECT_EQ(contents(folder_of(3) / "job.json"), "{\"localId\":");

  EXPECT_TRUE(Journal(dir_.path() / "missing").list_jobs().empty());
}

TEST(JobListing, OrderIsBirthTimeThenIdAndIdAloneWithoutBirthTimes) {
  struct Case {
    std::vector<ListedFolder> folders;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"b", 5}, {"a", 5}, {"c", 1}}, {"c", "a", "b"}},  // one time tick: id order
      {{{"a", 9}, {"b", 2}}, {"b", "a"}},
      {{{"b", 1}, {"c", std::nullopt}, {"a", 7}}, {"a", "b", "c"}},
      {{{"B", 1}, {"a", 1}, {"_", 1}}, {"B", "_", "a"}},  // bytes, not letters
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto folders = cases[i].folders;
    order_for_listing(folders);
    std::vector<std::string> got;
    for (const auto& f : folders) got.push_back(f.local_id);
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

TEST_F(JobJournal, WithdrawRemovesACollectingJobAndEmptiesAQueuedOne) {
  ASSERT_TRUE(journal_.save_job(job_of(1)));
  ASSERT_TRUE(journal_.keep_piece_file(meeting_id(1), Track::mic, 0, source_piece("a")));
  journal_.withdraw_job(meeting_id(1));
  EXPECT_FALSE(std::filesystem::exists(folder_of(1)));

  auto queued = job_of(2, JobState::queued);
  queued.pauses = {{1, 2}};
  queued.server_id = "srv-2";
  ASSERT_TRUE(journal_.save_job(queued));
  auto kept = journal_.keep_piece_file(meeting_id(2), Track::mic, 0, source_piece("b"));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(journal_.add_piece(meeting_id(2), *kept, piece(Track::mic, 0)));
  ASSERT_TRUE(journal_.save_track_work(meeting_id(2), Track::mic, work_with(TrackStatus::done, 4)));
  ASSERT_TRUE(journal_.write_body(meeting_id(2), Track::mic, {}));
  std::filesystem::create_directories(folder_of(2) / "stray");

  journal_.withdraw_job(meeting_id(2));
  EXPECT_EQ(names_in(folder_of(2)), std::vector<std::string>{"job.json"});
  auto withdrawn = journal_.load_job(meeting_id(2));
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->state, JobState::withdrawn);
  EXPECT_TRUE(withdrawn->mic.empty() && withdrawn->call.empty() && withdrawn->work.empty());
  EXPECT_EQ(withdrawn->pauses, queued.pauses);
  EXPECT_EQ(withdrawn->server_id, "srv-2");
  EXPECT_EQ(withdrawn->tracks, queued.tracks);
}

TEST_F(JobJournal, WriteBodyIntoAGoneFolderFailsAndCreatesNothing) {
  EXPECT_FALSE(journal_.write_body(meeting_id(1), Track::call, {}));
  EXPECT_FALSE(std::filesystem::exists(jobs()));

  ASSERT_TRUE(journal_.save_job(job_of(1)));
  DeviceTranscriptRequest body;
  body.track = Track::call;
  body.segments = {Seg{1.5, 2.0, "hi", formats::Language::en, -0.25, false}};
  ASSERT_TRUE(journal_.write_body(meeting_id(1), Track::call, body));
  EXPECT_EQ(journal_.read_body(meeting_id(1), Track::call), body);
  EXPECT_EQ(contents(*journal_.body_path(meeting_id(1), Track::call)), formats::write_compact(body));
  EXPECT_FALSE(journal_.read_body(meeting_id(1), Track::mic));
}

TEST_F(JobJournal, FilesArePrivateAndWorkListsCallBeforeMic) {
  ASSERT_TRUE(journal_.save_job(job_of(1)));
  ASSERT_TRUE(journal_.save_track_work(meeting_id(1), Track::mic, work_with(TrackStatus::pending, 1)));
  ASSERT_TRUE(journal_.save_track_work(meeting_id(1), Track::call, work_with(TrackStatus::pending, 2)));
  ASSERT_TRUE(journal_.write_body(meeting_id(1), Track::mic, {}));

  const std::string text = contents(folder_of(1) / "job.json");
  const auto work = text.find("\"work\": {");
  ASSERT_NE(work, std::string::npos) << text;
  EXPECT_LT(text.find("\"call\": {", work), text.find("\"mic\": {", work)) << text;
  EXPECT_EQ(text.back(), '}') << "no line feed at the end";

  for (const auto& folder : {dir_.path() / "transcribe", jobs(), folder_of(1)}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const auto& file : {folder_of(1) / "job.json", folder_of(1) / "mic.body.json"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  EXPECT_EQ(names_in(folder_of(1)), (std::vector<std::string>{"job.json", "mic.body.json"}));
}

TEST_F(JobJournal, EventsChangeOneThingEach) {
  ASSERT_TRUE(journal_.save_job(job_of(1)));
  ASSERT_TRUE(journal_.add_piece(meeting_id(1), "/k/mic-0001.opus", piece(Track::mic, 1)));
  auto changed = piece(Track::mic, 1);
  changed.sha256 = "other";
  ASSERT_TRUE(journal_.add_piece(meeting_id(1), "/k/other.opus", changed));
  ASSERT_TRUE(journal_.add_piece(meeting_id(1), "/k/call-0001.opus", piece(Track::call, 1)));
  auto job = journal_.load_job(meeting_id(1));
  ASSERT_TRUE(job);
  ASSERT_EQ(job->mic.size(), 1u) << "a number already kept is not added again";
  EXPECT_EQ(job->mic[0], (PieceRef{1, "/k/mic-0001.opus", 1000, 1000, "sha-1"}));
  EXPECT_EQ(job->call.size(), 1u) << "the other track's piece of the same number is added";

  Plan plan{formats::Language::en, {std::nullopt}, true, false};
  ASSERT_TRUE(journal_.finish_track(meeting_id(1), Track::mic,
                                    {Seg{0, 1, "a", std::nullopt, std::nullopt, false}}, plan,
                                    "whisper_cpp/m", 61.5));
  ASSERT_TRUE(journal_.restart_track_arabic(meeting_id(1), Track::mic));
  auto mic = track_work(*journal_.load_job(meeting_id(1)), Track::mic);
  EXPECT_EQ(mic.status, TrackStatus::done) << "a restart keeps the status";
  EXPECT_TRUE(mic.planned && mic.planned->arabic);
  EXPECT_EQ(mic.planned->language, formats::Language::en);
  EXPECT_EQ(mic.done_sec, 0.0);
  EXPECT_TRUE(mic.segments.empty());
  EXPECT_EQ(mic.engine, "whisper_cpp/m");

  ASSERT_TRUE(journal_.set_track_status(meeting_id(1), Track::call, TrackStatus::sent));
  ASSERT_TRUE(journal_.mark_track_pending(meeting_id(1), Track::mic));
  ASSERT_TRUE(journal_.set_server_id(meeting_id(1), "srv"));
  job = journal_.load_job(meeting_id(1));
  EXPECT_EQ(track_work(*job, Track::call).status, TrackStatus::sent);
  EXPECT_EQ(track_work(*job, Track::mic).status, TrackStatus::pending);
  EXPECT_EQ(job->server_id, "srv");
}

TEST(JobSpans, MicIsSilencedWhenMutedAndBothTracksInPausesAndGaps) {
  Job job;
  job.mute_timeline = {{1, 2}};
  job.pauses = {{5, 6}};
  job.gaps = {{3, 4}};
  EXPECT_EQ(silent_spans(job, Track::mic), (std::vector<Span>{{1, 2}, {5, 6}, {3, 4}}));
  EXPECT_EQ(silent_spans(job, Track::call), (std::vector<Span>{{5, 6}, {3, 4}}));
}

TEST_F(JobJournal, TemporariesOfACrashAreRemovedAtStart) {
  ASSERT_TRUE(journal_.save_job(job_of(1)));
  write_text(folder_of(1) / ".job.json.tmp-1a2b3c4d", "{\"half");
  write_text(folder_of(1) / ".mic-0001.opus.tmp-00ff00ff", "Ogg");
  write_text(folder_of(1) / "mic-0001.opus", "Ogg");
  journal_.remove_stale_temporaries();
  EXPECT_EQ(names_in(folder_of(1)), (std::vector<std::string>{"job.json", "mic-0001.opus"}));
}

}  // namespace
}  // namespace velmor::transcribe::jobs
