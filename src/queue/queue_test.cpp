#include "queue/queue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "queue/testing/journal_fixture.h"

namespace velmor::queue {
namespace {

using capture::Track;
using testing::FakeIntake;
using testing::JournalTest;
using testing::new_meeting;

class RecordingSide : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    queue_->set_journal_hook(intake_);
  }
  std::shared_ptr<FakeIntake> intake_ = std::make_shared<FakeIntake>();
};

TEST_F(RecordingSide, AddingAMeetingTwiceKeepsTheFirstAndWakesTwice) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1", "u1")));
  EXPECT_TRUE(woken());
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1", "u2")));
  EXPECT_TRUE(woken());
  EXPECT_EQ(number("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_EQ(text("SELECT account_user_id FROM meetings"), "u1");
  EXPECT_EQ(text("SELECT title FROM meetings"), "Weekly");
  EXPECT_EQ(number("SELECT created_at FROM meetings"), 1'000'000);
  EXPECT_EQ(intake_->calls(), (std::vector<std::string>{"keep_recording m1", "keep_recording m1"}));
}

TEST_F(RecordingSide, MeetingsThatAreRefusedBeforeAnythingIsWritten) {
  auto other_case = new_meeting("abc");
  other_case.create.client_meeting_id = "ABC";
  struct Case {
    NewMeeting meeting;
    std::string error;
  };
  for (const auto& [meeting, error] :
       {Case{other_case, "the meeting's local id must be its clientMeetingId"},
        {new_meeting(std::string(65, 'a')), "\"" + std::string(65, 'a') + "\" is not a usable meeting id"},
        {new_meeting("a.b"), "\"a.b\" is not a usable meeting id"}}) {
    auto added = queue_->add_meeting(meeting);
    ASSERT_FALSE(added) << meeting.local_id;
    EXPECT_EQ(added.error().text(), error);
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_FALSE(woken());
  EXPECT_TRUE(intake_->calls().empty());
}

TEST_F(RecordingSide, PiecesAreCheckedAgainstTheirFileAndTheirMeeting) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1")));
  (void)woken();
  auto piece = write_piece("m1", Track::mic, 0, 100);

  auto escaped = piece;
  escaped.path = folder() / "m1" / ".." / "m1" / "mic" / "0000.opus";
  auto elsewhere = write_piece("m2", Track::mic, 0, 100);
  auto grown = write_piece("m1", Track::call, 0, 100);
  std::ofstream(grown.path, std::ios::app) << "x";
  auto missing = piece;
  missing.path = folder() / "m1" / "mic" / "0009.opus";
  auto bad_text = piece;
  bad_text.path = folder() / "m1" / "mic" / "\xff.opus";
  std::ofstream(bad_text.path) << std::string(100, 'x');

  struct Case {
    ClosedPiece piece;
    std::string error;
  };
  for (const auto& [bad, error] : {Case{escaped, "a piece must be inside its meeting's folder in the queue"},
                                   {elsewhere, "a piece must be inside its meeting's folder in the queue"},
                                   {grown, "the piece file has 101 bytes, not the 100 it was closed with"},
                                   {bad_text, "the piece path is not valid text"}}) {
    auto added = queue_->add_piece("m1", bad);
    ASSERT_FALSE(added) << error;
    EXPECT_EQ(added.error().text(), error);
  }
  auto absent = queue_->add_piece("m1", missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), QueueError::Kind::Files);
  EXPECT_FALSE(woken());

  ASSERT_TRUE(queue_->add_piece("m1", piece));
  EXPECT_TRUE(woken());
  ASSERT_TRUE(queue_->add_piece("m1", piece));  // the same checksum again: nothing written, still woken
  EXPECT_TRUE(woken());
  EXPECT_EQ(number("SELECT COUNT(*) FROM pieces"), 1);
  EXPECT_EQ(intake_->calls(),
            (std::vector<std::string>{"keep_recording m1", "keep_piece m1 0", "keep_piece m1 0"}));

  auto changed = piece;
  changed.sha256 = "another";
  EXPECT_EQ(queue_->add_piece("m1", changed).error().text(),
            "piece 0 of mic is already queued with another checksum");
  EXPECT_EQ(queue_->add_piece("m2", elsewhere).error().text(), "no meeting m2 in the queue");

  ASSERT_TRUE(queue_->close_meeting("m1", testing::finish_at()));
  auto late = write_piece("m1", Track::mic, 1);
  EXPECT_EQ(queue_->add_piece("m1", late).error().text(), "meeting m1 is closed");
}

TEST_F(RecordingSide, ClosingTakesTheNewerBodyAndRefusesFinishedStates) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1")));
  ASSERT_TRUE(queue_->close_meeting("m1", testing::finish_at(1)));
  ASSERT_TRUE(queue_->close_meeting("m1", testing::finish_at(2)));
  EXPECT_EQ(text("SELECT finish_body FROM meetings"), *compact_json(testing::finish_at(2)));
  EXPECT_EQ(text("SELECT state FROM meetings"), "closed");
  exec("UPDATE meetings SET state = 'discarded'");
  auto closed = queue_->close_meeting("m1", testing::finish_at());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), QueueError::Kind::Closed);
  EXPECT_EQ(intake_->calls().back(), "queue_job m1");
  EXPECT_EQ(queue_->close_meeting("m9", testing::finish_at()).error().text(), "no meeting m9 in the queue");
}

TEST_F(RecordingSide, MarkingAnAbsentMeetingPrivateFailsWithoutWaking) {
  (void)woken();
  EXPECT_EQ(queue_->mark_private("m9").error().text(), "no meeting m9 in the queue");
  EXPECT_FALSE(woken());
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1")));
  (void)woken();
  ASSERT_TRUE(queue_->mark_private("m1"));
  EXPECT_TRUE(woken());
  EXPECT_EQ(number("SELECT private_pending FROM meetings"), 1);
}

TEST_F(RecordingSide, DiscardingAnAbsentMeetingTellsTranscriptionOnly) {
  ASSERT_TRUE(queue_->discard_meeting("m9"));
  EXPECT_FALSE(woken());
  EXPECT_EQ(intake_->calls(), (std::vector<std::string>{"discard_job m9"}));
}

TEST_F(RecordingSide, DiscardKeepsTheRowOfAMeetingTheServerKnows) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1")));
  auto piece = write_piece("m1", Track::mic, 0);
  ASSERT_TRUE(queue_->add_piece("m1", piece));
  std::ofstream(folder() / "m1" / "facts.json") << "{}";
  exec("UPDATE meetings SET server_id = 's1', held = 'conflict', attempts = 3, last_error = 'x'");
  (void)woken();
  ASSERT_TRUE(queue_->discard_meeting("m1"));
  EXPECT_TRUE(woken());
  EXPECT_FALSE(std::filesystem::exists(folder() / "m1"));
  auto info = queue_->meeting("m1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, MeetingState::discarded);
  EXPECT_TRUE(info->discard_pending);
  EXPECT_EQ(info->held, std::nullopt);
  EXPECT_EQ(info->attempts, 0U);
  EXPECT_EQ(info->server_id, "s1");
  EXPECT_TRUE(queue_->meeting_pieces("m1").empty());
}

TEST_F(RecordingSide, DiscardRemovesANeverCreatedMeetingOnceItsFolderIsGone) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1")));
  ASSERT_TRUE(queue_->add_piece("m1", write_piece("m1", Track::mic, 0)));
  ASSERT_TRUE(queue_->discard_meeting("m1"));
  EXPECT_FALSE(queue_->meeting("m1"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "m1"));

  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not stop root";
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m2")));
  ASSERT_TRUE(queue_->add_piece("m2", write_piece("m2", Track::mic, 0)));
  std::filesystem::permissions(folder() / "m2" / "mic",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  ASSERT_TRUE(queue_->discard_meeting("m2"));
  std::filesystem::permissions(folder() / "m2" / "mic", std::filesystem::perms::owner_all);
  auto info = queue_->meeting("m2");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->discard_pending);
}

TEST_F(RecordingSide, CreateBodyIsStoredAsCompactJsonAndReadBack) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1")));
  EXPECT_EQ(queue_->meeting_create_body("m1"), testing::create_request("m1"));
  EXPECT_EQ(text("SELECT create_body FROM meetings"), *compact_json(testing::create_request("m1")));
  exec("UPDATE meetings SET create_body = create_body || '  '");
  EXPECT_TRUE(queue_->meeting_create_body("m1"));
  exec("UPDATE meetings SET create_body = create_body || 'x'");
  EXPECT_FALSE(queue_->meeting_create_body("m1"));
}

TEST_F(RecordingSide, ReadsNeverFail) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting("m1")));
  exec("UPDATE meetings SET attempts = 'x'");
  EXPECT_FALSE(queue_->meeting("m1"));
  EXPECT_FALSE(queue_->meeting_row("m9"));
  EXPECT_TRUE(queue_->all_meetings().empty());
  EXPECT_FALSE(queue_->knows_meeting("m1"));
  EXPECT_FALSE(queue_->finish_sent("m9"));
  EXPECT_FALSE(queue_->server_id("m9"));
}

class Views : public JournalTest {
 protected:
  void add(const std::string& id, const std::string& user = "u1") {
    ASSERT_TRUE(queue_->add_meeting(new_meeting(id, user)));
    clock_->advance(std::chrono::milliseconds(1));
  }
  void piece_row(const std::string& id, const char* track, int n, std::int64_t bytes,
                 const char* state = "closed") {
    exec(
        "INSERT INTO pieces (local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state) "
        "VALUES "
        "('" +
        id + "', '" + track + "', " + std::to_string(n) + ", '/p', " + std::to_string(bytes) +
        ", 's', 0, 0, '" + state + "')");
  }
};

TEST_F(Views, NobodySignedInIsAHoldAndShowsNoAccountValues) {
  open_queue(std::nullopt);
  add("m1", "u2");
  EXPECT_EQ(queue_->hold(), QueueHold::signed_out());
  auto counts = queue_->counts();
  EXPECT_EQ(counts.meetings, 1U);
  EXPECT_FALSE(counts.sending);
  EXPECT_EQ(counts.other_account_meetings, 0U);
  EXPECT_FALSE(counts.other_account);
}

TEST_F(Views, CapThresholds) {
  add("m1");
  struct Case {
    std::int64_t bytes;
    bool near_cap;
    bool full;
  };
  for (auto [bytes, near_cap, full] : {Case{2'576'980'377, false, false},
                                       {2'576'980'378, true, false},
                                       {3'221'225'471, true, false},
                                       {3'221'225'472, true, true}}) {
    exec("DELETE FROM pieces");
    piece_row("m1", "mic", 0, bytes);
    auto counts = queue_->counts();
    EXPECT_EQ(counts.bytes, static_cast<std::uint64_t>(bytes));
    EXPECT_EQ(counts.near_cap, near_cap) << bytes;
    EXPECT_EQ(counts.full, full) << bytes;
  }
}

TEST_F(Views, SendingIsTheFirstMeetingWithUnconfirmedPieces) {
  add("done-1");
  add("m2");
  piece_row("done-1", "mic", 1, 10, "confirmed");
  piece_row("m2", "mic", 1, 10, "confirmed");
  piece_row("m2", "call", 1, 10, "confirmed");
  piece_row("m2", "mic", 2, 10, "confirmed");
  piece_row("m2", "call", 2, 10);
  auto counts = queue_->counts();
  EXPECT_EQ(counts.sending, (SendingProgress{"Weekly", 1, 2}));
  EXPECT_EQ(counts.pieces, 1U);
}

TEST_F(Views, OtherAccountsAreReportedOnlyWhenTheSignedInOneHasNoWork) {
  add("mine");
  add("theirs", "u2");
  add("removal", "u3");
  exec(
      "UPDATE meetings SET discard_pending = 1, discard_sent = 1, server_id = 's' WHERE local_id = "
      "'removal'");
  EXPECT_EQ(queue_->waiting_for_other_account(), std::nullopt);
  auto counts = queue_->counts();
  EXPECT_EQ(counts.other_account_meetings, 1U);
  EXPECT_EQ(counts.other_account, "u2");

  queue_->remember_account(Account{"u2", "two@example.com"});
  queue_->remember_account(Account{"u1", "one@example.com"});
  exec("UPDATE meetings SET held = 'conflict' WHERE local_id = 'mine'");
  EXPECT_EQ(queue_->waiting_for_other_account(), QueueHold::other_account("two@example.com"));
  EXPECT_EQ(queue_->pending_meetings("u1"), (std::vector<PendingMeeting>{{"mine", "Weekly", std::nullopt}}));
}

TEST_F(Views, RememberingTheSameAccountWritesOnceAndWakesOnlyOnAChangeOfUser) {
  open_queue(std::nullopt);
  (void)woken();
  queue_->remember_account(Account{"u1", "a@example.com"});
  EXPECT_TRUE(woken());
  exec("DELETE FROM accounts");
  queue_->remember_account(Account{"u1", "a@example.com"});
  EXPECT_FALSE(woken());
  EXPECT_EQ(number("SELECT COUNT(*) FROM accounts"), 0);  // not written again
  queue_->remember_account(Account{"u1", "b@example.com"});
  EXPECT_FALSE(woken());
  EXPECT_EQ(text("SELECT email FROM accounts"), "b@example.com");
  queue_->remember_account(std::nullopt);
  EXPECT_TRUE(woken());
  EXPECT_EQ(queue_->signed_in_user(), std::nullopt);
}

TEST_F(Views, RetryHeldLiftsRetryableRowsAndTheQueueHold) {
  add("m1");
  add("m2");
  piece_row("m2", "mic", 0, 10);
  exec("UPDATE meetings SET held = 'unreadable', attempts = 5 WHERE local_id = 'm1'");
  exec("UPDATE pieces SET held = 'file_changed', attempts = 3");
  queue_->set_hold(QueueHold::app_outdated("https://example.com/download"));
  EXPECT_EQ(queue_->counts().retryable_held, 2U);
  EXPECT_EQ(queue_->lift_holds(), 2U);
  EXPECT_EQ(number("SELECT attempts FROM meetings WHERE local_id = 'm1'"), 0);
  EXPECT_EQ(number("SELECT attempts FROM pieces"), 3);
  EXPECT_EQ(queue_->hold(), std::nullopt);
  EXPECT_TRUE(woken());
}

TEST_F(Views, RecheckDropsOnlyHoldsThatTheServerMayHaveLifted) {
  queue_->set_hold(QueueHold::app_outdated("page"));
  queue_->recheck_holds();
  EXPECT_EQ(queue_->hold(), QueueHold::app_outdated("page"));
  queue_->set_hold(QueueHold::workspace_inactive());
  queue_->recheck_holds();
  EXPECT_EQ(queue_->hold(), std::nullopt);
}

TEST_F(Views, WakeAllMakesUnheldRowsDue) {
  add("m1");
  add("m2");
  piece_row("m1", "mic", 0, 10);
  exec("UPDATE meetings SET next_attempt_at = 99");
  exec("UPDATE meetings SET held = 'conflict' WHERE local_id = 'm2'");
  exec("UPDATE pieces SET next_attempt_at = 99");
  queue_->wake_all();
  EXPECT_EQ(number("SELECT next_attempt_at FROM meetings WHERE local_id = 'm1'"), 0);
  EXPECT_EQ(number("SELECT next_attempt_at FROM meetings WHERE local_id = 'm2'"), 99);
  EXPECT_EQ(number("SELECT next_attempt_at FROM pieces"), 0);
}

TEST_F(Views, WakesCollapseIntoOnePermit) {
  queue_->wake();
  queue_->wake();
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue_->wake();
  });
  EXPECT_TRUE(queue_->wake_signal(std::stop_token{}, std::chrono::seconds(5)));
  waker.join();
}

TEST_F(Views, SettingAHookTwiceKeepsTheSecondAndHooksMayUseTheQueue) {
  std::vector<std::string> heard;
  queue_->set_change_hook([&] { heard.push_back("first"); });
  queue_->set_change_hook([&] {
    heard.push_back("second");
    (void)queue_->counts();  // no queue lock is held while a hook runs
  });
  queue_->notify_change();
  EXPECT_EQ(heard, (std::vector<std::string>{"second"}));
}

TEST_F(Views, TranscriptionLookup) {
  add("m1");
  add("m2");
  ASSERT_TRUE(queue_->close_meeting("m2", testing::finish_at()));
  exec("UPDATE meetings SET server_id = 's1', finish_sent = 1 WHERE local_id = 'm1'");
  EXPECT_EQ(queue_->server_id("m1"), "s1");
  EXPECT_TRUE(queue_->finish_sent("m1"));
  EXPECT_EQ(queue_->recording_meeting_ids(), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(queue_->knows_meeting("m2"));
  EXPECT_FALSE(queue_->knows_meeting("m9"));
}

TEST(EpochMs, RoundsDownAndClampsOutOfRange) {
  EXPECT_EQ(to_epoch_ms(UtcTime(std::chrono::microseconds(1'999))), 1);
  EXPECT_EQ(to_epoch_ms(UtcTime(UtcTicks(-1))), -1);
  EXPECT_EQ(from_epoch_ms(std::numeric_limits<std::int64_t>::max()), UtcTime::max());
  EXPECT_EQ(from_epoch_ms(1500), UtcTime(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace velmor::queue
