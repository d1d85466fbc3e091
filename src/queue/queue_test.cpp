#include "queue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "queue/testing/journal_fixture.h"
#include "queue/testing/other_program_lock.h"
#include "util/testing/private_mounts.h"

namespace velmor::queue {
namespace {

using capture::Track;
using testing::FakeIntake;
using testing::JournalTest;
using testing::meeting_id;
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
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1), "u1")));
  EXPECT_TRUE(woken());
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1), "u2")));
  EXPECT_TRUE(woken());
  EXPECT_EQ(number("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_EQ(text("SELECT account_user_id FROM meetings"), "u1");
  EXPECT_EQ(text("SELECT title FROM meetings"), "Weekly");
  EXPECT_EQ(number("SELECT created_at FROM meetings"), 1'000'000);
  EXPECT_EQ(intake_->calls(),
            (std::vector<std::string>{"keep_recording " + meeting_id(1), "keep_recording " + meeting_id(1)}));
}

TEST_F(RecordingSide, MeetingsThatAreRefusedBeforeAnythingIsWritten) {
  auto other_case = new_meeting(meeting_id(1));
  other_case.create.client_meeting_id = meeting_id(2);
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
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  (void)woken();
  auto piece = write_piece(meeting_id(1), Track::mic, 0, 100);

  auto escaped = piece;
  escaped.path = folder() / meeting_id(1) / ".." / meeting_id(1) / "mic" / "0000.opus";
  auto elsewhere = write_piece(meeting_id(2), Track::mic, 0, 100);
  auto grown = write_piece(meeting_id(1), Track::call, 0, 100);
  std::ofstream(grown.path, std::ios::app) << "x";
  auto missing = piece;
  missing.path = folder() / meeting_id(1) / "mic" / "0009.opus";
  auto bad_text = piece;
  bad_text.path = folder() / meeting_id(1) / "mic" / "\xff.opus";
  std::ofstream(bad_text.path) << std::string(100, 'x');

  struct Case {
    ClosedPiece piece;
    std::string error;
  };
  for (const auto& [bad, error] : {Case{escaped, "a piece must be inside its meeting's folder in the queue"},
                                   {elsewhere, "a piece must be inside its meeting's folder in the queue"},
                                   {grown, "the piece file has 101 bytes, not the 100 it was closed with"},
                                   {bad_text, "the piece path is not valid text"}}) {
    auto added = queue_->add_piece(meeting_id(1), bad);
    ASSERT_FALSE(added) << error;
    EXPECT_EQ(added.error().text(), error);
  }
  auto absent = queue_->add_piece(meeting_id(1), missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), QueueError::Kind::Files);
  EXPECT_FALSE(woken());

  ASSERT_TRUE(queue_->add_piece(meeting_id(1), piece));
  EXPECT_TRUE(woken());
  ASSERT_TRUE(
      queue_->add_piece(meeting_id(1), piece));  // the same checksum again: nothing written, still woken
  EXPECT_TRUE(woken());
  EXPECT_EQ(number("SELECT COUNT(*) FROM pieces"), 1);
  EXPECT_EQ(intake_->calls(),
            (std::vector<std::string>{"keep_recording " + meeting_id(1), "keep_piece " + meeting_id(1) + " 0",
                                      "keep_piece " + meeting_id(1) + " 0"}));

  auto changed = piece;
  changed.sha256 = "another";
  EXPECT_EQ(queue_->add_piece(meeting_id(1), changed).error().text(),
            "piece 0 of mic is already queued with another checksum");
  EXPECT_EQ(queue_->add_piece(meeting_id(2), elsewhere).error().text(),
            "no meeting " + meeting_id(2) + " in the queue");

  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), testing::finish_at()));
  auto late = write_piece(meeting_id(1), Track::mic, 1);
  EXPECT_EQ(queue_->add_piece(meeting_id(1), late).error().text(), "meeting " + meeting_id(1) + " is closed");
}

TEST_F(RecordingSide, ClosingTakesTheNewerBodyAndRefusesFinishedStates) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), testing::finish_at(1)));
  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), testing::finish_at(2)));
  EXPECT_EQ(text("SELECT finish_body FROM meetings"), *compact_json(testing::finish_at(2)));
  EXPECT_EQ(text("SELECT state FROM meetings"), "closed");
  exec("UPDATE meetings SET state = 'discarded'");
  auto closed = queue_->close_meeting(meeting_id(1), testing::finish_at());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), QueueError::Kind::Closed);
  EXPECT_EQ(intake_->calls().back(), "queue_job " + meeting_id(1));
  EXPECT_EQ(queue_->close_meeting(meeting_id(9), testing::finish_at()).error().text(),
            "no meeting " + meeting_id(9) + " in the queue");
}

TEST_F(RecordingSide, MarkingAnAbsentMeetingPrivateFailsWithoutWaking) {
  (void)woken();
  EXPECT_EQ(queue_->mark_private(meeting_id(9)).error().text(),
            "no meeting " + meeting_id(9) + " in the queue");
  EXPECT_FALSE(woken());
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  (void)woken();
  ASSERT_TRUE(queue_->mark_private(meeting_id(1)));
  EXPECT_TRUE(woken());
  EXPECT_EQ(number("SELECT private_pending FROM meetings"), 1);
}

TEST_F(RecordingSide, DiscardingAnAbsentMeetingTellsTranscriptionOnly) {
  ASSERT_TRUE(queue_->discard_meeting(meeting_id(9)));
  EXPECT_FALSE(woken());
  EXPECT_EQ(intake_->calls(), (std::vector<std::string>{"discard_job " + meeting_id(9)}));
}

TEST_F(RecordingSide, DiscardKeepsTheRowOfAMeetingTheServerKnows) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  auto piece = write_piece(meeting_id(1), Track::mic, 0);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), piece));
  std::ofstream(folder() / meeting_id(1) / "facts.json") << "{}";
  exec("UPDATE meetings SET server_id = 's1', held = 'conflict', attempts = 3, last_error = 'x'");
  (void)woken();
  ASSERT_TRUE(queue_->discard_meeting(meeting_id(1)));
  EXPECT_TRUE(woken());
  EXPECT_FALSE(std::filesystem::exists(folder() / meeting_id(1)));
  auto row = info(meeting_id(1));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, MeetingState::discarded);
  EXPECT_TRUE(row->discard_pending);
  EXPECT_EQ(row->held, std::nullopt);
  EXPECT_EQ(row->attempts, 0U);
  EXPECT_EQ(row->server_id, "s1");
  EXPECT_TRUE(queue_->meeting_pieces(meeting_id(1)).empty());
}

TEST_F(RecordingSide, DiscardRemovesANeverCreatedMeetingOnceItsFolderIsGone) {
  // The folder made undeletable below is mounted in a namespace of this thread's own: the data
  // folder, held from its first use, is first opened inside it, so that it sees that mount too.
  if (::geteuid() == 0) {
    ASSERT_TRUE(velmor::testing::enter_private_mounts());
  }
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  ASSERT_TRUE(queue_->discard_meeting(meeting_id(1)));
  EXPECT_FALSE(info(meeting_id(1)));
  EXPECT_FALSE(std::filesystem::exists(folder() / meeting_id(1)));

  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(2))));
  ASSERT_TRUE(queue_->add_piece(meeting_id(2), write_piece(meeting_id(2), Track::mic, 0)));
  {
    velmor::testing::UndeletableFolder stuck(folder() / meeting_id(2) / "mic");
    ASSERT_TRUE(stuck.ok()) << stuck.error();
    ASSERT_TRUE(queue_->discard_meeting(meeting_id(2)));
    EXPECT_TRUE(std::filesystem::exists(folder() / meeting_id(2) / "mic" / "0000.opus"));
  }
  auto row = info(meeting_id(2));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->discard_pending);
}

TEST_F(RecordingSide, CreateBodyIsStoredAsCompactJsonAndReadBack) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  EXPECT_EQ(queue_->meeting_create_body(meeting_id(1)), testing::create_request(meeting_id(1)));
  EXPECT_EQ(text("SELECT create_body FROM meetings"), *compact_json(testing::create_request(meeting_id(1))));
  exec("UPDATE meetings SET create_body = create_body || '  '");
  EXPECT_TRUE(queue_->meeting_create_body(meeting_id(1)));
  exec("UPDATE meetings SET create_body = create_body || 'x'");
  EXPECT_FALSE(queue_->meeting_create_body(meeting_id(1)));
}

TEST_F(RecordingSide, MeetingLookupTellsAnUnknownMeetingFromAJournalThatCannotSay) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  auto unknown = queue_->meeting(meeting_id(9));
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(*unknown, std::nullopt);

  struct Case {
    const char* sql;
    bool conversion;
  };
  for (auto [sql, conversion] : {Case{"UPDATE meetings SET attempts = 'x'", true},
                                 {"ALTER TABLE meetings RENAME TO meetings_gone", false}}) {
    exec(sql);
    auto failed = queue_->meeting(meeting_id(1));
    ASSERT_FALSE(failed) << sql << ": read as an answer";
    EXPECT_EQ(failed.error().kind(), QueueError::Kind::Sql) << sql;
    EXPECT_EQ(failed.error().conversion(), conversion) << sql;
  }
}

TEST_F(RecordingSide, OtherReadsNeverFail) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  exec("UPDATE meetings SET attempts = 'x'");
  EXPECT_FALSE(queue_->meeting_row(meeting_id(9)));
  EXPECT_TRUE(queue_->all_meetings().empty());
  EXPECT_EQ(queue_->knows_meeting(meeting_id(1)), MeetingKnown::unknown);
  EXPECT_FALSE(queue_->finish_sent(meeting_id(9)));
  EXPECT_FALSE(queue_->server_id(meeting_id(9)));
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
  add(meeting_id(1), "u2");
  EXPECT_EQ(queue_->hold(), QueueHold::signed_out());
  EXPECT_EQ(queue_->stored_hold(), std::nullopt) << "no server refused anything";
  auto counts = queue_->counts();
  EXPECT_EQ(counts.meetings, 1U);
  EXPECT_FALSE(counts.sending);
  EXPECT_EQ(counts.other_account_meetings, 0U);
  EXPECT_FALSE(counts.other_account);
}

TEST_F(Views, CapThresholds) {
  add(meeting_id(1));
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
    piece_row(meeting_id(1), "mic", 0, bytes);
    auto counts = queue_->counts();
    EXPECT_EQ(counts.bytes, static_cast<std::uint64_t>(bytes));
    EXPECT_EQ(counts.near_cap, near_cap) << bytes;
    EXPECT_EQ(counts.full, full) << bytes;
  }
}

TEST_F(Views, SendingIsTheFirstMeetingWithUnconfirmedPieces) {
  const auto done = meeting_id(1);
  add(done);
  add(meeting_id(2));
  piece_row(done, "mic", 1, 10, "confirmed");
  piece_row(meeting_id(2), "mic", 1, 10, "confirmed");
  piece_row(meeting_id(2), "call", 1, 10, "confirmed");
  piece_row(meeting_id(2), "mic", 2, 10, "confirmed");
  piece_row(meeting_id(2), "call", 2, 10);
  auto counts = queue_->counts();
  EXPECT_EQ(counts.sending, (SendingProgress{"Weekly", 1, 2}));
  EXPECT_EQ(counts.pieces, 1U);
}

// A meeting whose every piece left was refused for good (the server answered 410 gone) sends
// nothing more: it is held with that reason, not the meeting being sent; the next one is.
TEST_F(Views, AMeetingWhosePiecesLeftAreAllHeldIsHeldNotSending) {
  const auto refused = meeting_id(1), next = meeting_id(2);
  add(refused);
  add(next);
  piece_row(refused, "mic", 1, 10, "confirmed");
  piece_row(refused, "mic", 2, 10);
  exec("UPDATE pieces SET held = 'gone' WHERE local_id = '" + refused + "' AND n = 2");
  auto counts = queue_->counts();
  EXPECT_FALSE(counts.sending) << "the next meeting has no pieces yet";
  EXPECT_EQ(counts.held, 1U);
  EXPECT_EQ(counts.held_reason, "gone");

  piece_row(next, "mic", 1, 10);
  counts = queue_->counts();
  ASSERT_TRUE(counts.sending);
  EXPECT_EQ(counts.sending->sent, 0U);
  EXPECT_EQ(counts.sending->total, 1U) << "the next meeting is the one being sent";
  EXPECT_EQ(counts.held_reason, "gone");

  // One piece of the refused meeting that can still go makes it the meeting being sent again.
  piece_row(refused, "call", 2, 10);
  counts = queue_->counts();
  ASSERT_TRUE(counts.sending);
  EXPECT_EQ(counts.sending->total, 2U);
}

// A meeting whose finish went first still holds pieces here: it is named by both its ids until the
// last is confirmed; other accounts' meetings and sent ones are not.
TEST_F(Views, MeetingsHoldingPiecesAreTheAccountsWithPiecesNotYetConfirmed) {
  const auto finished = meeting_id(1), sent = meeting_id(2), theirs = meeting_id(3), local = meeting_id(4);
  add(finished);
  add(sent);
  add(theirs, "u2");
  add(local);
  exec("UPDATE meetings SET server_id = 's1', finish_sent = 1, state = 'finished' WHERE local_id = '" +
       finished + "'");
  exec("UPDATE meetings SET server_id = 's2', state = 'done' WHERE local_id = '" + sent + "'");
  piece_row(finished, "mic", 0, 10, "confirmed");
  piece_row(finished, "call", 0, 10);
  piece_row(sent, "mic", 0, 10, "confirmed");
  piece_row(theirs, "mic", 0, 10);
  piece_row(local, "mic", 0, 10);
  auto holding = queue_->meetings_holding_pieces("u1");
  std::sort(holding.begin(), holding.end());
  std::vector<std::string> want = {finished, local, "s1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(holding, want);
  exec("UPDATE pieces SET state = 'confirmed'");
  EXPECT_EQ(queue_->meetings_holding_pieces("u1"), std::vector<std::string>{});
}

TEST_F(Views, OtherAccountsAreReportedOnlyWhenTheSignedInOneHasNoWork) {
  const auto mine = meeting_id(1), theirs = meeting_id(2), removal = meeting_id(3);
  add(mine);
  add(theirs, "u2");
  add(removal, "u3");
  exec(
      "UPDATE meetings SET discard_pending = 1, discard_sent = 1, server_id = 's' WHERE local_id = "
      "'" +
      removal + "'");
  EXPECT_EQ(queue_->waiting_for_other_account(), std::nullopt);
  auto counts = queue_->counts();
  EXPECT_EQ(counts.other_account_meetings, 1U);
  EXPECT_EQ(counts.other_account, "u2");

  queue_->remember_account(Account{"u2", "two@example.com"});
  queue_->remember_account(Account{"u1", "one@example.com"});
  exec("UPDATE meetings SET held = 'conflict' WHERE local_id = '" + mine + "'");
  EXPECT_EQ(queue_->waiting_for_other_account(), QueueHold::other_account("two@example.com"));
  EXPECT_EQ(queue_->pending_meetings("u1"), (std::vector<PendingMeeting>{{mine, "Weekly", std::nullopt}}));
}

// The account's meetings that this computer no longer records, as the server knows them: newest
// first, done ones too, never one still recording, one the server does not know or another account's.
TEST_F(Views, StoppedMeetingsAreTheAccountsLatestNoLongerRecordingHere) {
  struct Row {
    const char* user;
    const char* state;
    const char* server_id;  // nullptr: not created on the server yet
  };
  const Row rows[] = {{"u1", "done", "s1"},      {"u1", "finished", "s2"}, {"u1", "recording", "s3"},
                      {"u1", "closed", nullptr}, {"u2", "closed", "s5"},   {"u1", "closed", "s6"}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto id = meeting_id(static_cast<unsigned>(i + 1));
    add(id, rows[i].user);
    exec(std::string("UPDATE meetings SET state = '") + rows[i].state + "'" +
         (rows[i].server_id ? std::string(", server_id = '") + rows[i].server_id + "'" : std::string()) +
         " WHERE local_id = '" + id + "'");
  }
  EXPECT_EQ(queue_->stopped_meetings("u1"), (std::vector<std::string>{"s6", "s2", "s1"}));
  EXPECT_EQ(queue_->stopped_meetings("u3"), std::vector<std::string>{});
  for (unsigned i = 10; i < 10 + kStoppedMeetings; ++i) {
    add(meeting_id(i));
    exec("UPDATE meetings SET state = 'done', server_id = 'n" + std::to_string(i) + "' WHERE local_id = '" +
         meeting_id(i) + "'");
  }
  const auto latest = queue_->stopped_meetings("u1");
  ASSERT_EQ(latest.size(), static_cast<std::size_t>(kStoppedMeetings));
  EXPECT_EQ(latest.front(), "n" + std::to_string(9 + kStoppedMeetings));
}

// Held work is counted whatever its reason, so the tray can say why it waits: a meeting's reason
// before a piece's; a sent meeting, a confirmed piece and a stopping recording's hold count for none.
TEST_F(Views, HeldRowsAreCountedWithTheFirstReason) {
  const auto held = meeting_id(1), sent = meeting_id(2), stopping = meeting_id(3), pieces = meeting_id(4);
  for (const auto& id : {held, sent, stopping, pieces}) add(id);
  EXPECT_EQ(queue_->counts().held, 0U);
  EXPECT_EQ(queue_->counts().held_reason, std::nullopt);
  piece_row(pieces, "mic", 0, 10);
  piece_row(pieces, "mic", 1, 10, "confirmed");
  exec("UPDATE pieces SET held = 'too_large'");
  auto counts = queue_->counts();
  EXPECT_EQ(counts.held, 1U);
  EXPECT_EQ(counts.held_reason, "too_large");
  EXPECT_EQ(counts.retryable_held, 0U);

  exec("UPDATE meetings SET held = 'conflict' WHERE local_id = '" + held + "'");
  exec("UPDATE meetings SET held = 'invalid', state = 'done' WHERE local_id = '" + sent + "'");
  exec(
      "UPDATE meetings SET held = 'closed_remote', state = 'discarded', discard_pending = 1 WHERE local_id = "
      "'" +
      stopping + "'");
  counts = queue_->counts();
  EXPECT_EQ(counts.held, 2U);
  EXPECT_EQ(counts.held_reason, "conflict");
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
  add(meeting_id(1));
  add(meeting_id(2));
  piece_row(meeting_id(2), "mic", 0, 10);
  exec("UPDATE meetings SET held = 'unreadable', attempts = 5 WHERE local_id = '" + meeting_id(1) + "'");
  exec("UPDATE pieces SET held = 'file_changed', attempts = 3");
  queue_->set_hold(QueueHold::app_outdated("https://example.com/download"));
  EXPECT_EQ(queue_->counts().retryable_held, 2U);
  EXPECT_EQ(queue_->lift_holds(), 2U);
  EXPECT_EQ(number("SELECT attempts FROM meetings WHERE local_id = '" + meeting_id(1) + "'"), 0);
  EXPECT_EQ(number("SELECT attempts FROM pieces"), 3);
  EXPECT_EQ(queue_->hold(), std::nullopt);
  EXPECT_TRUE(woken());
}

// Done meetings and confirmed pieces are history: they count nowhere, held or not, while closed
// pieces count whatever their hold or account.
TEST_F(Views, CountsTakeClosedPiecesOfEveryAccountAndLeaveHistoryOut) {
  const auto done = meeting_id(1), mine = meeting_id(2), theirs = meeting_id(3);
  add(done);
  add(mine);
  add(theirs, "u2");
  exec("UPDATE meetings SET state = 'done', held = 'not_found' WHERE local_id = '" + done + "'");
  piece_row(done, "mic", 0, 1000, "confirmed");
  piece_row(done, "call", 0, 1000, "confirmed");
  piece_row(mine, "mic", 0, 10);
  piece_row(mine, "call", 0, 20);
  piece_row(mine, "mic", 1, 40, "confirmed");
  piece_row(theirs, "mic", 0, 100);
  exec("UPDATE pieces SET held = 'file_missing' WHERE (local_id = '" + mine +
       "' AND track = 'call') OR local_id = '" + done + "'");
  struct Want {
    std::uint64_t pieces, bytes, meetings, retryable_held;
  };
  auto check = [&](Want want, const char* when) {
    const auto counts = queue_->counts();
    EXPECT_EQ(counts.pieces, want.pieces) << when;
    EXPECT_EQ(counts.bytes, want.bytes) << when;
    EXPECT_EQ(counts.meetings, want.meetings) << when;
    EXPECT_EQ(counts.retryable_held, want.retryable_held) << when;
  };
  check({3, 130, 2, 1}, "at first");
  exec("UPDATE pieces SET state = 'confirmed' WHERE local_id = '" + theirs + "'");
  check({2, 30, 2, 1}, "once the other account's piece is confirmed");
  exec("UPDATE meetings SET state = 'closed' WHERE local_id = '" + done + "'");
  check({2, 30, 3, 2}, "with the done meeting made closed again");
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
  add(meeting_id(1));
  add(meeting_id(2));
  piece_row(meeting_id(1), "mic", 0, 10);
  exec("UPDATE meetings SET next_attempt_at = 99");
  exec("UPDATE meetings SET held = 'conflict' WHERE local_id = '" + meeting_id(2) + "'");
  exec("UPDATE pieces SET next_attempt_at = 99");
  queue_->wake_all();
  EXPECT_EQ(number("SELECT next_attempt_at FROM meetings WHERE local_id = '" + meeting_id(1) + "'"), 0);
  EXPECT_EQ(number("SELECT next_attempt_at FROM meetings WHERE local_id = '" + meeting_id(2) + "'"), 99);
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
  add(meeting_id(1));
  add(meeting_id(2));
  ASSERT_TRUE(queue_->close_meeting(meeting_id(2), testing::finish_at()));
  exec("UPDATE meetings SET server_id = 's1', finish_sent = 1 WHERE local_id = '" + meeting_id(1) + "'");
  EXPECT_EQ(queue_->server_id(meeting_id(1)), "s1");
  EXPECT_TRUE(queue_->finish_sent(meeting_id(1)));
  EXPECT_EQ(queue_->recording_meeting_ids(), (std::vector<std::string>{meeting_id(1)}));
  EXPECT_EQ(queue_->knows_meeting(meeting_id(2)), MeetingKnown::yes);
  EXPECT_EQ(queue_->knows_meeting(meeting_id(9)), MeetingKnown::no);
}

// Another program holds the journal for longer than the connection waits. The upload worker's
// write waits for it with the journal let go between its turns: a read and the recording side get
// through meanwhile, the recording side answering "locked" at once; the end of the program ends
// the wait, and the write is not made.
TEST_F(RecordingSide, AWriteThatWaitsForAnotherProgramHoldsUpNoOneAndGivesUpAtTheEnd) {
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  exec("PRAGMA busy_timeout = 600000");
  testing::OtherProgramLock lock(journal(), std::chrono::seconds(120));
  ASSERT_TRUE(lock.error().empty()) << lock.error();
  auto tried = std::async(std::launch::async, [&] { return queue_->mark_create_tried(meeting_id(1)); });

  auto read = queue_->meeting(meeting_id(1));
  ASSERT_TRUE(read && *read) << "the read waited behind the worker's write";
  for (int i = 0; i < 2; ++i) {
    auto added = queue_->add_meeting(new_meeting(meeting_id(2)));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().busy()) << added.error().text();
    EXPECT_EQ(added.error().text(), "queue journal: database is locked");
  }
  ASSERT_TRUE(lock.held());

  queue_->end_waits();
  auto answer = tried.get();
  EXPECT_TRUE(lock.held()) << "the worker's write waited for the lock to go";
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().busy()) << answer.error().text();
  ASSERT_TRUE(lock.release());
  EXPECT_EQ(number("SELECT create_tried FROM meetings"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM meetings"), 1);
}

TEST(EpochMs, RoundsDownAndClampsOutOfRange) {
  EXPECT_EQ(to_epoch_ms(UtcTime(std::chrono::microseconds(1'999))), 1);
  EXPECT_EQ(to_epoch_ms(UtcTime(UtcTicks(-1))), -1);
  EXPECT_EQ(from_epoch_ms(std::numeric_limits<std::int64_t>::max()), UtcTime::max());
  EXPECT_EQ(from_epoch_ms(1500), UtcTime(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace velmor::queue
