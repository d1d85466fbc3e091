// The intake installed as the real upload journal's hook, on a real SQLite journal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "queue/testing/journal_fixture.h"
#include "transcribe/mod.h"
#include "transcribe/testing/fixture.h"

namespace velmor::transcribe {
namespace {

using formats::Track;
using queue::testing::meeting_id;
using queue::testing::new_meeting;

class IntakeOnTheJournal : public queue::testing::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    TranscriberParts parts;
    parts.folder = dir_.path() / "transcribe";
    parts.device_ready = [](const WorkingState&) { return true; };
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
    transcriber_->with_state([](WorkingState& s) { s.stored.choice = formats::Choice::device; });
    transcriber_->settings_applied(true, {formats::Language::en});
    queue_->set_journal_hook(transcriber_);
  }

  // Records meeting n with `mic` and `call` pieces and closes it with a finish that counts
  // `finish_mic` mic pieces.
  void record(unsigned n, std::uint32_t mic, std::uint32_t call, std::uint32_t finish_mic,
              std::optional<bool> recording_side_says = std::nullopt) {
    const auto id = meeting_id(n);
    ASSERT_TRUE(queue_->add_meeting(new_meeting(id)));
    for (std::uint32_t i = 0; i < mic; ++i)
      ASSERT_TRUE(queue_->add_piece(id, write_piece(id, Track::mic, i)));
    for (std::uint32_t i = 0; i < call; ++i)
      ASSERT_TRUE(queue_->add_piece(id, write_piece(id, Track::call, i)));
    auto finish = queue::testing::finish_at(5'000);
    finish.pieces = {finish_mic, call};
    finish.transcribe_on_device = recording_side_says;
    ASSERT_TRUE(queue_->close_meeting(id, finish));
  }

  std::optional<formats::FinishRequest> stored_finish(unsigned n) {
    auto body = text("SELECT finish_body FROM meetings WHERE local_id = '" + meeting_id(n) + "'");
    if (!body) return std::nullopt;
    auto finish = formats::read_record<formats::FinishRequest>(*body);
    EXPECT_TRUE(finish) << *body;
    return finish ? std::optional(*finish) : std::nullopt;
  }

  std::shared_ptr<Transcriber> transcriber_;
};

TEST_F(IntakeOnTheJournal, ARecordedMeetingBecomesAQueuedJobOfHardLinks) {
  record(1, 2, 1, 2);
  auto job = transcriber_->journal().load_job(meeting_id(1));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, formats::JobState::queued);
  EXPECT_EQ(job->tracks, (std::vector<Track>{Track::mic, Track::call}));
  ASSERT_EQ(job->mic.size(), 2u);
  ASSERT_EQ(job->call.size(), 1u);
  auto pieces = queue_->meeting_pieces(meeting_id(1));
  ASSERT_EQ(pieces.size(), 3u);
  for (const auto& row : pieces) {
    const auto& kept = row.track == Track::mic ? job->mic : job->call;
    auto ref =
        std::find_if(kept.begin(), kept.end(), [&](const formats::PieceRef& p) { return p.n == row.n; });
    ASSERT_NE(ref, kept.end());
    EXPECT_EQ(testing::inode_of(ref->path), testing::inode_of(row.path)) << ref->path;
    EXPECT_EQ(ref->sha256, row.sha256);
  }
  auto finish = stored_finish(1);
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->transcribe_on_device, true);
}

TEST_F(IntakeOnTheJournal, AMeetingNotQueuedKeepsTheRecordingSidesFinish) {
  record(1, 2, 0, 3);  // a mic piece the intake never saw
  EXPECT_FALSE(transcriber_->journal().load_job(meeting_id(1)));
  EXPECT_FALSE(stored_finish(1)->transcribe_on_device);

  record(2, 1, 0, 2, false);
  EXPECT_EQ(stored_finish(2)->transcribe_on_device, false);

  // Discarding in the journal drops the job too.
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(3))));
  ASSERT_TRUE(transcriber_->journal().load_job(meeting_id(3)));
  ASSERT_TRUE(queue_->discard_meeting(meeting_id(3)));
  EXPECT_FALSE(transcriber_->journal().load_job(meeting_id(3)));
}

}  // namespace
}  // namespace velmor::transcribe
