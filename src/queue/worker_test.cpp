#include "queue/worker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "formats/json/value.h"
#include "queue/testing/journal_fixture.h"
#include "util/testing/log_lines.h"
#include "util/testing/private_mounts.h"

namespace velmor::queue::worker {
namespace {

using capture::Track;
using queue::testing::FakeIntake;
using queue::testing::JournalTest;
using queue::testing::meeting_id;
using queue::testing::new_meeting;
using velmor::testing::LogLines;
using Kind = ErrorReaction::Kind;

api::ApiError error_of(std::string_view code, std::uint16_t status, std::optional<std::string> details = {}) {
  api::ApiError error;
  error.message = "message";
  error.code = api::parse_error_code(code);
  error.status = status;
  if (details) error.details = *formats::parse_value(*details);
  return error;
}

// A step whose request finds no network, at the stage of the step.
QueueResult<StepOutcome> fail_without_network(Queue& queue, const WorkStep& step, const MeetingRow& m) {
  const auto error = error_of("network", 0);
  if (step.piece) return on_piece_error(queue, m, *step.piece, error, Stage::piece_upload);
  return on_meeting_error(queue, m, error, Stage::meeting_request);
}

ErrorReaction R(Kind kind, bool piece = false) { return ErrorReaction{kind, 0, {}, piece}; }
ErrorReaction H(QueueHold hold) { return ErrorReaction{Kind::Hold, 0, std::move(hold), false}; }

TEST(ReactToError, EveryCodeAtEveryStage) {
  const auto meeting = R(Kind::Refused, false);
  const auto piece = R(Kind::Refused, true);
  const auto retry = R(Kind::Retry);
  const auto out = H(QueueHold::signed_out());
  struct Case {
    std::string code;
    std::uint16_t status;
    ErrorReaction at[4];  // meeting request, discard, link or confirm, piece upload
  };
  const Case cases[] = {
      {"invalid", 400, {meeting, meeting, piece, piece}},
      {"unauthenticated", 403, {out, out, out, out}},
      {"token_expired", 403, {out, out, out, out}},
      {"invalid_grant", 400, {out, out, out, out}},
      {"device_revoked", 403, {out, out, out, out}},
      {"not_permitted", 403, {meeting, meeting, meeting, meeting}},
      {"workspace_inactive",
       403,
       {H(QueueHold::workspace_inactive()), H(QueueHold::workspace_inactive()),
        H(QueueHold::workspace_inactive()), H(QueueHold::workspace_inactive())}},
      {"not_found", 404, {meeting, R(Kind::GoneOnServer), meeting, meeting}},
      {"conflict", 409, {meeting, meeting, piece, meeting}},
      {"piece_confirmed", 409, {piece, piece, R(Kind::AlreadyConfirmed), R(Kind::AlreadyConfirmed)}},
      {"meeting_closed",
       409,
       {R(Kind::GoneOnServer), R(Kind::GoneOnServer), R(Kind::GoneOnServer), R(Kind::GoneOnServer)}},
      {"too_large", 413, {piece, piece, piece, piece}},
      {"object_missing",
       400,
       {R(Kind::RenewLink), R(Kind::RenewLink), R(Kind::RenewLink), R(Kind::RenewLink)}},
      {"checksum_mismatch",
       400,
       {R(Kind::VerifyChecksum), R(Kind::VerifyChecksum), R(Kind::VerifyChecksum), R(Kind::VerifyChecksum)}},
      {"rate_limited", 429, {retry, retry, retry, retry}},
      {"internal", 500, {retry, retry, retry, retry}},
      {"unavailable", 503, {retry, retry, retry, retry}},
      {"network", 0, {retry, retry, retry, retry}},
      {"other_account",
       0,
       {R(Kind::ForOtherAccount), R(Kind::ForOtherAccount), R(Kind::ForOtherAccount),
        R(Kind::ForOtherAccount)}},
      {"teapot", 404, {meeting, meeting, piece, R(Kind::RenewLink)}},
      {"teapot", 503, {retry, retry, retry, R(Kind::RenewLink)}},
      {"teapot", 0, {retry, retry, retry, R(Kind::RenewLink)}},
      {"not_found", 401, {out, out, out, out}},  // 401 wins over the code
      // Answers that are not the server's (a captive portal's or a proxy's redirect, a success
      // that does not read) are faults on the way, retried like a dropped connection.
      {"http_302", 302, {retry, retry, retry, retry}},
      {"http_307", 307, {retry, retry, retry, retry}},
      {"not_found", 301, {retry, retry, retry, retry}},
      {"bad_answer", 200, {retry, retry, retry, retry}},
  };
  const Stage stages[] = {Stage::meeting_request, Stage::discard, Stage::link_or_confirm,
                          Stage::piece_upload};
  for (const auto& c : cases) {
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(react_to_error(error_of(c.code, c.status), stages[s]), c.at[s])
          << c.code << " " << c.status << " stage " << s;
    }
  }
}

TEST(ReactToError, AppOutdatedTakesOnlyAnHttpsPageFromTheServer) {
  struct Case {
    std::optional<std::string> details;
    std::string page;
  };
  for (const auto& [details, page] :
       {Case{std::nullopt, std::string(kDownloadPage)},
        {R"({"downloadUrl":"https://example.com/get"})", "https://example.com/get"},
        {R"({"downloadUrl":"http://example.com/get"})", std::string(kDownloadPage)},
        {R"j({"downloadUrl":"javascript:alert(1)"})j", std::string(kDownloadPage)},
        {R"({"downloadUrl":7})", std::string(kDownloadPage)}}) {
    auto r = react_to_error(error_of("app_outdated", 426, details), Stage::meeting_request);
    EXPECT_EQ(r, H(QueueHold::app_outdated(page))) << details.value_or("none");
  }
}

TEST(BackOff, DoublesFromFiveSecondsToTenMinutes) {
  struct Case {
    std::uint32_t attempts;
    std::int64_t want_ms;
  };
  for (auto [attempts, want_ms] : {Case{0, 5'000}, {1, 10'000}, {6, 320'000}, {7, 600'000}, {40, 600'000}}) {
    EXPECT_EQ(back_off_ms(attempts), want_ms) << "attempts " << attempts;
  }
  // A shortened back-off keeps the doubling and its ceiling; a server's own wait still wins.
  const BackOff short_back_off{std::chrono::milliseconds(20), std::chrono::milliseconds(100)};
  for (auto [attempts, want_ms] : {Case{0, 20}, {1, 40}, {2, 80}, {3, 100}, {40, 100}}) {
    EXPECT_EQ(back_off_ms(attempts, 0, short_back_off), want_ms) << "attempts " << attempts;
  }
  EXPECT_EQ(back_off_ms(0, 2, short_back_off), 2'000);
}

TEST(BackOff, ServerWaitOfRateLimited) {
  struct Case {
    std::string details;
    std::int64_t want_ms;
  };
  for (const auto& [details, want_ms] : {Case{R"({"retryAfter":12.5})", 12'500},
                                         {R"({"retryAfter":2})", 5'000},
                                         {R"({"retryAfter":7200})", 3'600'000},
                                         {R"({"retryAfter":"12"})", 5'000},
                                         {R"({"retryAfter":-4})", 5'000},
                                         {R"({})", 5'000},
                                         {"[1]", 5'000}}) {
    auto r = react_to_error(error_of("rate_limited", 429, details), Stage::link_or_confirm);
    ASSERT_EQ(r.kind, Kind::Retry) << details;
    EXPECT_EQ(back_off_ms(0, r.wait_s), want_ms) << details;
  }
}

TEST(Loop, DueRuleAroundSixtyOneMinutesAhead) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::int64_t due;
    bool want;
  };
  for (auto [due, want] : {Case{now, true},
                           {now - 1, true},
                           {now + 1, false},
                           {now + 3'660'000, false},
                           {now + 3'660'001, true},
                           {std::numeric_limits<std::int64_t>::max(), true}}) {
    EXPECT_EQ(is_due(due, now), want) << due - now;
  }
}

TEST(Loop, WaitBetweenPasses) {
  using std::chrono::milliseconds;
  const UtcTime now = queue::testing::at_ms(50'000'000);
  auto until = [&](std::int64_t ahead) { return StepOutcome::wait_until(from_epoch_ms(50'000'000 + ahead)); };
  struct Case {
    StepOutcome outcome;
    milliseconds since_recheck;
    milliseconds want;
  };
  for (const auto& [outcome, since, want] :
       {Case{until(2'000), milliseconds(0), milliseconds(2'000)},
        {until(600'000), milliseconds(0), milliseconds(30'000)},
        {until(-5'000), milliseconds(0), milliseconds(0)},
        {StepOutcome::wait_until(std::nullopt), milliseconds(0), milliseconds(30'000)},
        {StepOutcome::held(QueueHold::signed_out()), milliseconds(0), milliseconds(30'000)},
        {StepOutcome::wait_until(std::nullopt), milliseconds(599'995), milliseconds(10)},
        {StepOutcome::wait_until(std::nullopt), milliseconds(700'000), milliseconds(10)},
        {StepOutcome::wait_until(std::nullopt), milliseconds(590'000), milliseconds(10'000)},
        {StepOutcome::wait_until(UtcTime::max()), milliseconds(0), milliseconds(30'000)}}) {
    EXPECT_EQ(wait_after(outcome, now, since).count(), want.count()) << since.count();
  }
}

class Reactions : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    queue_->set_journal_hook(intake_);
    ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  }
  MeetingRow row(const std::string& id = meeting_id(1)) { return **queue_->meeting_for_worker(id); }
  PieceRow piece(Track track, std::uint32_t n) {
    return **queue_->with_journal(
        [&](sqlite::Connection& c) { return db::piece_by_key(c, meeting_id(1), track, n); });
  }
  std::shared_ptr<FakeIntake> intake_ = std::make_shared<FakeIntake>();
};

TEST_F(Reactions, RetryRecordsTheBackOffAndLogsTheWait) {
  exec("UPDATE meetings SET attempts = 2");
  LogLines logs;
  auto outcome = on_meeting_error(*queue_, row(), error_of("unavailable", 503), Stage::meeting_request);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StepOutcome::cont());
  auto m = row();
  EXPECT_EQ(m.attempts, 3U);
  EXPECT_EQ(m.next_attempt_at, 1'000'000 + 20'000);
  EXPECT_EQ(m.last_error, "unavailable (503)");
  EXPECT_EQ(logs.count("meeting " + meeting_id(1) + ": unavailable (503); again in 20 s"), 1);
}

TEST_F(Reactions, RefusedMeetingIsHeldAndFreedAgainAtRestart) {
  exec("UPDATE meetings SET attempts = 4");
  ASSERT_TRUE(on_meeting_error(*queue_, row(), error_of("not_found", 404), Stage::meeting_request));
  EXPECT_EQ(row().held, "not_found");
  open_queue();
  EXPECT_EQ(row().held, std::nullopt);
  EXPECT_EQ(row().attempts, 4U);
}

TEST_F(Reactions, HoldsTheQueueWithoutTouchingRows) {
  auto outcome = on_meeting_error(*queue_, row(), error_of("app_outdated", 426), Stage::meeting_request);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StepOutcome::held(QueueHold::app_outdated(std::string(kDownloadPage))));
  EXPECT_EQ(queue_->hold(), QueueHold::app_outdated(std::string(kDownloadPage)));
  EXPECT_EQ(row().attempts, 0U);
}

TEST_F(Reactions, OtherAccountLooksAgainInTwoSeconds) {
  auto outcome =
      on_meeting_error(*queue_, row(), api::local_error("other_account", "x"), Stage::meeting_request);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StepOutcome::wait_until(queue::testing::at_ms(1'002'000)));
  EXPECT_EQ(row().attempts, 0U);
}

TEST_F(Reactions, ChecksumMismatchDecidesByTheFile) {
  auto p0 = write_piece(meeting_id(1), Track::mic, 0);
  p0.sha256 = *file_sha256(p0.path);
  auto p1 = write_piece(meeting_id(1), Track::mic, 1);
  p1.sha256 = *file_sha256(p1.path);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), p0));
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), p1));
  exec("UPDATE pieces SET link_json = '{}', link_expires_at = 5");
  std::ofstream(p1.path, std::ios::trunc) << std::string(p1.bytes, 'z');

  ASSERT_TRUE(on_piece_error(*queue_, row(), piece(Track::mic, 0), error_of("checksum_mismatch", 400),
                             Stage::piece_upload));
  auto same = piece(Track::mic, 0);
  EXPECT_EQ(same.held, std::nullopt);
  EXPECT_EQ(same.link_json, std::nullopt);
  EXPECT_EQ(same.next_attempt_at, 1'005'000);

  ASSERT_TRUE(on_piece_error(*queue_, row(), piece(Track::mic, 1), error_of("checksum_mismatch", 400),
                             Stage::piece_upload));
  auto changed = piece(Track::mic, 1);
  EXPECT_EQ(changed.held, "file_changed");
  EXPECT_EQ(changed.last_error, "checksum_mismatch (400)");
  EXPECT_EQ(changed.attempts, 1U);
}

TEST_F(Reactions, PieceConfirmedAnswerCountsAsAConfirmation) {
  auto p = write_piece(meeting_id(1), Track::mic, 0);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), p));
  ASSERT_TRUE(on_piece_error(*queue_, row(), piece(Track::mic, 0), error_of("piece_confirmed", 409),
                             Stage::link_or_confirm));
  EXPECT_EQ(piece(Track::mic, 0).state, db::PieceState::confirmed);
  EXPECT_EQ(piece(Track::mic, 0).held, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(p.path));
}

TEST_F(Reactions, UnreadableMeetingIsHeldAndALockedJournalWaits) {
  LogLines logs;
  auto go_on = hold_meeting_unreadable(*queue_, meeting_id(1),
                                       QueueError::record("expected a value at line 1 column 1"));
  EXPECT_FALSE(go_on);
  EXPECT_EQ(row().held, "unreadable");
  EXPECT_TRUE(row().last_error->starts_with("unreadable: queue record: "));

  auto locked =
      hold_meeting_unreadable(*queue_, meeting_id(1), QueueError::sql({5, "database is locked", false}));
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, StepOutcome::wait_until(queue::testing::at_ms(1'010'000)));
  EXPECT_EQ(logs.count("the queue journal: queue journal: database is locked"), 1);
}

TEST_F(Reactions, GoneDuringARecordingStopsItThroughTheHookAndKeepsFiles) {
  auto p = write_piece(meeting_id(1), Track::mic, 0);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), p));
  std::vector<std::string> gone;
  queue_->set_gone_hook([&](const std::string& id) { gone.push_back(id); });
  ASSERT_TRUE(on_meeting_error(*queue_, row(), error_of("meeting_closed", 409), Stage::meeting_request));
  EXPECT_EQ(gone, (std::vector<std::string>{meeting_id(1)}));
  auto m = row();
  EXPECT_EQ(m.state, MeetingState::discarded);
  EXPECT_EQ(m.held, "closed_remote");
  EXPECT_TRUE(m.discard_sent);
  EXPECT_TRUE(std::filesystem::exists(p.path));
}

TEST_F(Reactions, GoneAfterTheRecordingDeletesFilesAndRow) {
  auto p = write_piece(meeting_id(1), Track::mic, 0);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), p));
  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), queue::testing::finish_at()));
  queue_->set_gone_hook([](const std::string&) { FAIL() << "the recording has ended"; });
  ASSERT_TRUE(on_piece_error(*queue_, row(), piece(Track::mic, 0), error_of("meeting_closed", 409),
                             Stage::link_or_confirm));
  EXPECT_FALSE(info(meeting_id(1)));
  EXPECT_FALSE(std::filesystem::exists(folder() / meeting_id(1)));
  EXPECT_EQ(intake_->calls().back(), "forget_job " + meeting_id(1));
}

class CleanUp : public Reactions {};

TEST_F(CleanUp, ConfirmationTakesEveryReceivedPieceAndMakesTheMeetingDone) {
  std::vector<ClosedPiece> pieces;
  for (std::uint32_t n = 1; n <= 4; ++n) pieces.push_back(write_piece(meeting_id(1), Track::mic, n));
  for (std::uint32_t n = 1; n <= 2; ++n) pieces.push_back(write_piece(meeting_id(1), Track::call, n));
  for (const auto& p : pieces) ASSERT_TRUE(queue_->add_piece(meeting_id(1), p));
  exec("UPDATE pieces SET held = 'too_large' WHERE track = 'call' AND n = 2");
  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), queue::testing::finish_at()));
  ASSERT_TRUE(queue_->mark_finish_sent(meeting_id(1)));

  ASSERT_TRUE(piece_confirmed(*queue_, row(), piece(Track::mic, 4), true, {1, 2, 3, 4, 99}, {1, 2}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM pieces WHERE state = 'confirmed'"), 5);
  EXPECT_EQ(piece(Track::call, 2).state, db::PieceState::closed);
  EXPECT_EQ(piece(Track::mic, 4).attempts, 1U);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(std::filesystem::exists(pieces[i].path)) << i;
  EXPECT_TRUE(std::filesystem::exists(pieces[5].path));
  EXPECT_EQ(row().state, MeetingState::finished);  // the held piece keeps it from done

  exec("UPDATE pieces SET held = NULL, state = 'confirmed'");
  std::filesystem::remove(pieces[5].path);
  LogLines logs;
  ASSERT_TRUE(check_meeting_sent(*queue_, meeting_id(1)));
  EXPECT_EQ(row().state, MeetingState::done);
  EXPECT_EQ(logs.count("meeting " + meeting_id(1) + " is sent"), 1);
  EXPECT_FALSE(std::filesystem::exists(folder() / meeting_id(1)));
}

// The server's lists may repeat a number and name pieces confirmed long ago; only pieces still
// waiting in this meeting change, each once, and the same numbers of another meeting stay as they are.
TEST_F(CleanUp, ReceivedNumbersConfirmEachWaitingPieceOnceAndOnlyInItsMeeting) {
  std::vector<ClosedPiece> mine;
  for (std::uint32_t n = 1; n <= 3; ++n) mine.push_back(write_piece(meeting_id(1), Track::mic, n));
  for (const auto& p : mine) ASSERT_TRUE(queue_->add_piece(meeting_id(1), p));
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::call, 3)));
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(2))));
  const auto theirs = write_piece(meeting_id(2), Track::mic, 3);
  ASSERT_TRUE(queue_->add_piece(meeting_id(2), theirs));
  exec("UPDATE pieces SET state = 'confirmed' WHERE local_id = '" + meeting_id(1) + "' AND n = 1");

  ASSERT_TRUE(piece_confirmed(*queue_, row(), piece(Track::mic, 2), true, {3, 1, 3, 2, 7}, {}));
  EXPECT_EQ(piece(Track::mic, 3).state, db::PieceState::confirmed);
  EXPECT_EQ(piece(Track::call, 3).state, db::PieceState::closed);
  EXPECT_EQ(
      number("SELECT COUNT(*) FROM pieces WHERE local_id = '" + meeting_id(2) + "' AND state = 'closed'"), 1);
  EXPECT_TRUE(std::filesystem::exists(mine[0].path)) << "a piece confirmed before is left alone";
  EXPECT_FALSE(std::filesystem::exists(mine[1].path));
  EXPECT_FALSE(std::filesystem::exists(mine[2].path));
  EXPECT_TRUE(std::filesystem::exists(theirs.path));
}

// A facts file's temporary copy that a kill left behind does not keep a sent meeting's folder.
TEST_F(CleanUp, AFolderHoldingOnlyAnEarlierRunsTemporaryFileCountsAsEmpty) {
  const auto meeting = folder() / meeting_id(1);
  std::filesystem::create_directories(meeting / "mic");
  const auto stray = meeting / ".facts.json.tmp-1a2b3c4d";
  std::ofstream(stray) << "{";
  std::filesystem::last_write_time(stray,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  remove_track_folder(folder(), meeting_id(1));
  EXPECT_FALSE(std::filesystem::exists(meeting));
}

TEST_F(CleanUp, NotConfirmedIsAFailedAttempt) {
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  ASSERT_TRUE(piece_confirmed(*queue_, row(), piece(Track::mic, 0), false, {}, {}));
  EXPECT_EQ(piece(Track::mic, 0).last_error, "not_confirmed");
  EXPECT_EQ(piece(Track::mic, 0).state, db::PieceState::closed);
}

TEST_F(CleanUp, DeletionStaysInsideTheMeetingFolder) {
  LogLines logs;
  auto victim = folder() / meeting_id(2) / "keep.opus";
  std::filesystem::create_directories(victim.parent_path());
  std::ofstream(victim) << "x";
  delete_piece_file(folder() / meeting_id(1), folder() / meeting_id(1) / ".." / meeting_id(2) / "keep.opus");
  delete_piece_file(folder() / meeting_id(1), victim);
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_EQ(logs.count("refusing to delete a file outside the meeting's folder"), 2);
  delete_piece_file(folder() / meeting_id(1), folder() / meeting_id(1) / "mic" / "gone.opus");
  EXPECT_EQ(logs.lines().size(), 2U);
  EXPECT_FALSE(delete_meeting_folder(folder(), "../" + meeting_id(2), {}));
  EXPECT_TRUE(std::filesystem::exists(victim));
}

TEST_F(CleanUp, SweepRemovesDueRemovalsEvenWhenSignedOut) {
  open_queue(std::nullopt);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  exec("UPDATE meetings SET discard_pending = 1, discard_sent = 1, server_id = 's1', state = 'discarded'");
  auto swept = sweep_removals(*queue_, queue_->now_ms());
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->outcome, StepOutcome::cont());
  EXPECT_FALSE(info(meeting_id(1)));
  EXPECT_FALSE(std::filesystem::exists(folder() / meeting_id(1)));
  auto again = sweep_removals(*queue_, queue_->now_ms());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->outcome);
  EXPECT_FALSE(again->earliest_due);
}

TEST_F(CleanUp, RemovalThatCannotDeleteWaitsLonger) {
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  exec("UPDATE meetings SET discard_pending = 1, discard_sent = 1, attempts = 2");
  auto outcome = [&] {
    velmor::testing::UndeletableFolder stuck(folder() / meeting_id(1) / "mic");
    EXPECT_TRUE(stuck.ok()) << stuck.error();
    return remove_meeting(*queue_, row());
  }();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(row().next_attempt_at, 1'000'000 + 20'000);
  EXPECT_EQ(row().last_error, "files_not_removed");
}

}  // namespace
}  // namespace velmor::queue::worker

namespace velmor::queue::worker {
namespace {

class Pass : public JournalTest {
 protected:
  void add(const std::string& id, const std::string& user = "u1") {
    ASSERT_TRUE(queue_->add_meeting(new_meeting(id, user)));
    clock_->advance(std::chrono::milliseconds(1));
  }
  StepOutcome pass() {
    return run_pass(
        *queue_, [this] { return account_; },
        [this](const WorkStep& step, const MeetingRow& m) {
          ran_.push_back(m.local_id + ":" + std::to_string(static_cast<int>(step.kind)));
          return QueueResult<StepOutcome>(result_);
        });
  }
  std::optional<Account> account_ = Account{"u1", "one@example.com"};
  QueueResult<StepOutcome> result_ = StepOutcome::cont();
  std::vector<std::string> ran_;
};

TEST_F(Pass, StepsFarAheadRunAtOnceAndOthersWait) {
  add(meeting_id(1));
  const std::int64_t now = queue_->now_ms();
  exec("UPDATE meetings SET next_attempt_at = " + std::to_string(now + 3'660'000));
  EXPECT_EQ(pass(), StepOutcome::wait_until(from_epoch_ms(now + 3'660'000)));
  EXPECT_TRUE(ran_.empty());
  exec("UPDATE meetings SET next_attempt_at = " + std::to_string(now + 3'660'001));
  EXPECT_EQ(pass(), StepOutcome::cont());
  EXPECT_EQ(ran_, (std::vector<std::string>{meeting_id(1) + ":1"}));  // Create
}

// A back-off written in this run runs out by the monotonic clock: setting the wall clock back (or
// forward) while a meeting or a piece waits neither stalls nor skips its wait.
TEST_F(Pass, BackOffsFollowTheMonotonicClockWhenTheWallClockMoves) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds wall_shift;
  };
  for (const auto& c : {Case{"wall clock set back 50 minutes", -milliseconds(3'000'000)},
                        Case{"wall clock set forward 2 hours", milliseconds(7'200'000)}}) {
    for (bool piece_step : {false, true}) {
      exec("DELETE FROM meetings");
      clock_->set_now(queue::testing::at_ms(1'700'000'000'000));
      const std::string what = std::string(c.name) + (piece_step ? ", piece" : ", meeting");
      add(meeting_id(1));
      if (piece_step) {
        exec("UPDATE meetings SET server_id = 's1'");
        ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
      }
      ran_.clear();
      // The step fails once: a 5 s back-off.
      auto fail = [&](const WorkStep& step, const MeetingRow& m) -> QueueResult<StepOutcome> {
        ran_.push_back(m.local_id);
        return fail_without_network(*queue_, step, m);
      };
      ASSERT_EQ(run_pass(
                    *queue_, [this] { return account_; }, fail),
                StepOutcome::cont())
          << what;
      ASSERT_EQ(ran_.size(), 1u) << what;

      clock_->set_now(clock_->now() + c.wall_shift);
      clock_->advance(milliseconds(4'000));
      const auto waiting = pass();
      EXPECT_EQ(waiting.kind, StepOutcome::Kind::WaitUntil) << what << ": 1 s of the back-off is left";
      ASSERT_TRUE(waiting.until) << what;
      EXPECT_EQ(*waiting.until, clock_->now() + milliseconds(1'000)) << what;
      EXPECT_EQ(ran_.size(), 1u) << what;

      clock_->advance(milliseconds(1'000));
      EXPECT_EQ(pass(), StepOutcome::cont()) << what;
      EXPECT_EQ(ran_.size(), 2u) << what << ": the back-off is over";
    }
  }
}

// After a failed request the counts say the meeting being sent waits rather than that its pieces
// go up now, through the back-off and the try after it, until a try succeeds: the tray's note
// keeps its place instead of coming and going with each retry. A keychain that cannot be read is
// named as the reason.
TEST_F(Pass, TheSendingMeetingWaitsFromAFailedTryToASuccessfulOneAndTheCountsSaySo) {
  using std::chrono::milliseconds;
  // Every step the worker waits on counts, and only a lost connection says the pieces waited
  // through one.
  struct Case {
    const char* what;
    bool piece_step;
    const char* code;
    std::uint16_t status;
    Stage stage;
    bool dropped;
    bool keychain = false;
  };
  const Case cases[] = {
      {"meeting create without a network", false, "network", 0, Stage::meeting_request, true},
      {"meeting create while the keychain is locked", false, "keychain_unreadable", 0, Stage::meeting_request,
       false, true},
      {"piece link while the keychain is locked", true, "keychain_unreadable", 0, Stage::link_or_confirm,
       false, true},
      {"meeting create refused for a while", false, "unavailable", 503, Stage::meeting_request, false},
      {"piece upload without a network", true, "network", 0, Stage::piece_upload, true},
      {"piece link redirected", true, "http_302", 302, Stage::link_or_confirm, false},
      {"confirm of a piece the storage lacks", true, "object_missing", 409, Stage::link_or_confirm, false},
  };
  unsigned number = 0;
  for (const auto& c : cases) {
    const std::string what = c.what;
    // A meeting of its own each time: the worker remembers the waits of the ones before.
    const std::string id = meeting_id(++number);
    exec("DELETE FROM meetings");
    exec("DELETE FROM pieces");
    add(id);
    if (c.piece_step) exec("UPDATE meetings SET server_id = 's1'");
    ASSERT_TRUE(queue_->add_piece(id, write_piece(id, Track::mic, 0)));
    ASSERT_TRUE(queue_->counts().sending) << what;
    EXPECT_FALSE(queue_->counts().sending->waiting) << what << ": nothing has failed yet";
    EXPECT_FALSE(queue_->counts().sending->connection_dropped) << what << ": nothing has failed yet";

    auto fail = [&](const WorkStep& step, const MeetingRow& m) -> QueueResult<StepOutcome> {
      const auto error = error_of(c.code, c.status);
      if (step.piece) return on_piece_error(*queue_, m, *step.piece, error, c.stage);
      return on_meeting_error(*queue_, m, error, c.stage);
    };
    ASSERT_EQ(run_pass(
                  *queue_, [this] { return account_; }, fail),
              StepOutcome::cont())
        << what;
    EXPECT_TRUE(queue_->counts().sending->waiting) << what << ": the 5 s back-off runs";
    EXPECT_EQ(queue_->counts().sending->connection_dropped, c.dropped) << what;
    EXPECT_EQ(queue_->counts().sending->keychain_unreadable, c.keychain) << what;
    // The wall clock set back does not make the wait look longer than the worker's.
    clock_->set_now(clock_->now() - milliseconds(600'000));
    clock_->advance(milliseconds(4'999));
    EXPECT_TRUE(queue_->counts().sending->waiting) << what;
    clock_->advance(milliseconds(1));
    EXPECT_TRUE(queue_->counts().sending->waiting) << what << ": the next try is due, the failure stands";
    EXPECT_EQ(queue_->counts().sending->connection_dropped, c.dropped) << what << ": until it goes up";
    EXPECT_EQ(queue_->counts().sending->keychain_unreadable, c.keychain) << what;
    clock_->set_now(clock_->now() + milliseconds(600'000));
  }
}

// The meeting waits no more once the try after a failure succeeds.
TEST_F(Pass, ASuccessfulTryEndsTheWait) {
  const std::string id = meeting_id(1);
  add(id);
  ASSERT_TRUE(queue_->add_piece(id, write_piece(id, Track::mic, 0)));
  auto fail = [&](const WorkStep&, const MeetingRow& m) -> QueueResult<StepOutcome> {
    return on_meeting_error(*queue_, m, error_of("keychain_unreadable", 0), Stage::meeting_request);
  };
  ASSERT_EQ(run_pass(
                *queue_, [this] { return account_; }, fail),
            StepOutcome::cont());
  ASSERT_TRUE(queue_->counts().sending->keychain_unreadable);
  clock_->advance(std::chrono::milliseconds(5'000));
  ASSERT_TRUE(queue_->set_server_id(id, "s1"));
  EXPECT_FALSE(queue_->counts().sending->waiting);
  EXPECT_FALSE(queue_->counts().sending->keychain_unreadable);
}

TEST_F(Pass, ALaterMeetingThatIsDueRunsBeforeAnEarlierOneThatWaits) {
  const auto earlier = meeting_id(1), later = meeting_id(2);
  add(earlier);
  add(later);
  exec("UPDATE meetings SET next_attempt_at = " + std::to_string(queue_->now_ms() + 5'000) +
       " WHERE local_id = '" + earlier + "'");
  EXPECT_EQ(pass(), StepOutcome::cont());
  EXPECT_EQ(ran_, (std::vector<std::string>{later + ":1"}));
}

TEST_F(Pass, OnlyAnotherAccountsWorkHoldsWithItsAddress) {
  const auto theirs = meeting_id(1), unknown = meeting_id(2), mine = meeting_id(3);
  queue_->remember_account(Account{"u2", "two@example.com"});
  add(theirs, "u2");
  add(unknown, "u3");
  std::vector<QueueHold> heard;
  queue_->set_hold_hook([&](const QueueHold& hold) { heard.push_back(hold); });
  EXPECT_EQ(pass(), StepOutcome::held(QueueHold::other_account("two@example.com")));
  EXPECT_EQ(heard, (std::vector<QueueHold>{QueueHold::other_account("two@example.com")}));
  EXPECT_TRUE(ran_.empty());
  // Own work waiting on back-off: the other account is not reported.
  add(mine);
  exec("UPDATE meetings SET next_attempt_at = " + std::to_string(queue_->now_ms() + 60'000) +
       " WHERE local_id = '" + mine + "'");
  EXPECT_EQ(pass().kind, StepOutcome::Kind::WaitUntil);
}

TEST_F(Pass, RemovalsGoOnWhileNobodyIsSignedIn) {
  account_ = std::nullopt;
  add(meeting_id(1));
  exec("UPDATE meetings SET discard_pending = 1, discard_sent = 1, server_id = 's1'");
  EXPECT_EQ(pass(), StepOutcome::cont());
  EXPECT_FALSE(info(meeting_id(1)));
  EXPECT_EQ(pass(), StepOutcome::held(QueueHold::signed_out()));
}

TEST_F(Pass, SentMeetingWithAHeldPieceStaysPendingWithoutADueTime) {
  add(meeting_id(1));
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), queue::testing::finish_at()));
  exec("UPDATE meetings SET server_id = 's1', finish_sent = 1, state = 'finished'");
  exec("UPDATE pieces SET held = 'file_missing'");
  EXPECT_EQ(pass(), StepOutcome::wait_until(std::nullopt));
  EXPECT_EQ(pass(), StepOutcome::wait_until(std::nullopt));
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(info(meeting_id(1))->state, MeetingState::finished);
}

TEST_F(Pass, StepFailuresHoldTheMeetingOrWaitOutTheJournal) {
  add(meeting_id(1));
  result_ = unexpected(QueueError::record("expected a value"));
  EXPECT_EQ(pass(), StepOutcome::cont());
  EXPECT_EQ(info(meeting_id(1))->held, "unreadable");
  add(meeting_id(2));
  result_ = unexpected(QueueError::sql({5, "database is locked", false}));
  EXPECT_EQ(pass(), StepOutcome::wait_until(from_epoch_ms(queue_->now_ms() + 10'000)));
  EXPECT_EQ(info(meeting_id(2))->held, std::nullopt);
}

TEST_F(Pass, NextStepOrder) {
  using K = WorkStep::Kind;
  add(meeting_id(1));
  auto step = [&] { return next_step(*queue_, **queue_->meeting_for_worker(meeting_id(1)))->kind; };
  EXPECT_EQ(step(), K::Create);
  ASSERT_TRUE(queue_->set_server_id(meeting_id(1), "s1"));
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 4)));
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::call, 4)));
  EXPECT_EQ(step(), K::UploadPiece);
  ASSERT_TRUE(queue_->mark_private(meeting_id(1)));
  EXPECT_EQ(step(), K::MarkPrivate);
  ASSERT_TRUE(queue_->clear_private_pending(meeting_id(1)));
  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), queue::testing::finish_at()));
  EXPECT_EQ(step(), K::Finish);
  ASSERT_TRUE(queue_->mark_finish_sent(meeting_id(1)));
  auto upload = next_step(*queue_, **queue_->meeting_for_worker(meeting_id(1)));
  EXPECT_EQ(upload->piece->track, Track::mic);
  EXPECT_EQ(upload->piece->n, 4U);
  exec("UPDATE pieces SET state = 'confirmed'");
  EXPECT_EQ(step(), K::Sent);
  exec("UPDATE meetings SET discard_pending = 1");
  EXPECT_EQ(step(), K::Discard);
  exec("UPDATE meetings SET server_id = NULL, create_tried = 1");
  EXPECT_EQ(step(), K::Create);
  exec("UPDATE meetings SET create_tried = 0");
  EXPECT_EQ(step(), K::RemoveLocal);
}

TEST_F(Pass, TheLoopWakesForNewWork) {
  std::mutex mutex;
  std::vector<std::string> seen;
  auto runner = [&](const WorkStep&, const MeetingRow& m) -> QueueResult<StepOutcome> {
    std::lock_guard lock(mutex);
    seen.push_back(m.local_id);
    // Nothing more to do for now: the meeting waits an hour.
    (void)queue_->write([&](sqlite::Connection& c) {
      return db::meeting_attempt_failed(c, m.local_id, queue_->now_ms() + 3'600'000, "x", queue_->now_ms());
    });
    return StepOutcome::cont();
  };
  auto current = [] { return std::optional<Account>(Account{"u1", "one@example.com"}); };
  auto shown = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::jthread worker([&](std::stop_token stop) { run(stop, *queue_, current, runner); });
  add(meeting_id(1));
  EXPECT_TRUE(shown(1));
  add(meeting_id(2));
  EXPECT_TRUE(shown(2));
  worker.request_stop();
  queue_->wake();
}

}  // namespace
}  // namespace velmor::queue::worker

namespace velmor::queue::worker {
namespace {

class Upload : public Reactions {};

TEST_F(Upload, TheFileIsCheckedBeforeAnyRequest) {
  auto p0 = write_piece(meeting_id(1), Track::mic, 0);
  auto p1 = write_piece(meeting_id(1), Track::mic, 1);
  auto p2 = write_piece(meeting_id(1), Track::mic, 2);
  for (const auto& p : {p0, p1, p2}) ASSERT_TRUE(queue_->add_piece(meeting_id(1), p));
  std::filesystem::remove(p1.path);
  std::ofstream(p2.path, std::ios::app) << "x";  // one byte longer
  EXPECT_TRUE(open_piece_file(*queue_, piece(Track::mic, 0)));
  ASSERT_FALSE(open_piece_file(*queue_, piece(Track::mic, 1)));
  EXPECT_EQ(piece(Track::mic, 1).held, "file_missing");
  EXPECT_EQ(piece(Track::mic, 1).last_error, "the file is not on disk");
  ASSERT_FALSE(open_piece_file(*queue_, piece(Track::mic, 2)));
  EXPECT_EQ(piece(Track::mic, 2).held, "file_changed");
  EXPECT_EQ(piece(Track::mic, 2).last_error, "the file changed on disk");
}

TEST_F(Upload, StoredLinksAndTheirLifetime) {
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  const auto server = queue::testing::at_ms(5'000'000);
  EXPECT_EQ(link_lifetime_ms(server + std::chrono::hours(2), server), 3'600'000);
  EXPECT_EQ(link_lifetime_ms(server - std::chrono::seconds(1), server), 0);
  EXPECT_EQ(link_lifetime_ms(server + std::chrono::microseconds(1'500), server), 1);

  ASSERT_TRUE(store_piece_link(*queue_, piece(Track::mic, 0), R"({"url":"https://x"})", 3'600'000));
  EXPECT_EQ(piece(Track::mic, 0).link_expires_at, 1'000'000 + 3'600'000);
  const std::int64_t expires = 1'000'000 + 3'600'000;
  EXPECT_TRUE(link_still_usable(piece(Track::mic, 0), expires - 60'000));
  EXPECT_FALSE(link_still_usable(piece(Track::mic, 0), expires - 59'999));
  ASSERT_TRUE(store_piece_link(*queue_, piece(Track::mic, 0), "{}", 0));
  EXPECT_FALSE(link_still_usable(piece(Track::mic, 0), queue_->now_ms()));
}

}  // namespace
}  // namespace velmor::queue::worker

namespace velmor::queue::worker {
namespace {

// The worker's pass, the status numbers and a confirmation read only what is still pending: the
// work SQLite does for them (its virtual machine's steps, summed over every statement) is the same
// over a short and a long history of done meetings, and for a long meeting's confirmation the same
// as for a short one's.
class History : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    queue_->with_journal([this](sqlite::Connection& c) {
      sqlite3_trace_v2(
          c.handle(), SQLITE_TRACE_PROFILE,
          [](unsigned, void* steps, void* statement, void*) {
            *static_cast<std::int64_t*>(steps) +=
                sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
            return 0;
          },
          &steps_);
    });
  }
  void TearDown() override {
    queue_->with_journal([](sqlite::Connection& c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
  }

  // `count` done meetings of the signed-in account, each with three confirmed pieces a track, all
  // older than the work of now.
  void add_history(int count) {
    const std::string first = std::to_string(history_ + 1), last = std::to_string(history_ + count);
    const std::string numbers =
        "WITH RECURSIVE c(i) AS (SELECT " + first + " UNION ALL SELECT i + 1 FROM c WHERE i < " + last + ") ";
    exec(numbers +
         "INSERT INTO meetings (local_id, account_user_id, server_id, state, create_body, finish_body, "
         "create_tried, finish_sent, created_at, updated_at) SELECT printf('h%06d', i), 'u1', 's' || i, "
         "'done', "
         "'{}', '{}', 1, 1, i, i FROM c");
    exec(numbers +
         ", t(track) AS (VALUES ('mic'), ('call')), k(n) AS (VALUES (0), (1), (2)) INSERT INTO pieces "
         "(local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state) SELECT "
         "printf('h%06d', "
         "i), track, n, '/gone', 10, 's', 0, 0, 'confirmed' FROM c, t, k");
    history_ += count;
  }

  // A meeting whose finish went out, with `confirmed` pieces of each track confirmed and the next
  // of each closed.
  void add_sending(const std::string& id, std::uint32_t confirmed, const std::string& user = "u1") {
    ASSERT_TRUE(queue_->add_meeting(new_meeting(id, user)));
    for (std::uint32_t n = 0; n <= confirmed; ++n) {
      for (Track track : {Track::mic, Track::call})
        ASSERT_TRUE(queue_->add_piece(id, write_piece(id, track, n)));
    }
    ASSERT_TRUE(queue_->close_meeting(id, queue::testing::finish_at()));
    ASSERT_TRUE(queue_->set_server_id(id, "srv-" + id));
    ASSERT_TRUE(queue_->mark_finish_sent(id));
    exec("UPDATE pieces SET state = 'confirmed' WHERE local_id = '" + id + "' AND n < " +
         std::to_string(confirmed));
  }

  template <class F>
  std::int64_t steps(F&& body) {
    // Counters of statements run before this measure are dropped first.
    queue_->with_journal([](sqlite::Connection& c) {
      for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s;
           s = sqlite3_next_stmt(c.handle(), s)) {
        sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
      }
    });
    steps_ = 0;
    body();
    return steps_;
  }

  StepOutcome pass() {
    return run_pass(
        *queue_,
        [] {
          return std::optional<Account>(Account{"u1", "one@example.com"});
        },
        [](const WorkStep&, const MeetingRow&) { return QueueResult<StepOutcome>(StepOutcome::cont()); });
  }

  std::int64_t steps_ = 0;
  int history_ = 0;
};

TEST_F(History, APassAndTheStatusNumbersDoTheSameWorkOverALongerHistory) {
  add_history(5);
  add_sending(meeting_id(1), 1);
  add_sending(meeting_id(2), 0, "u2");
  ASSERT_EQ(pass(), StepOutcome::cont());  // the account is remembered: later passes write nothing
  const std::int64_t pass_short = steps([&] { EXPECT_EQ(pass(), StepOutcome::cont()); });
  const std::int64_t counts_short = steps([&] { EXPECT_EQ(queue_->counts().pieces, 4U); });
  add_history(400);
  const std::int64_t pass_long = steps([&] { EXPECT_EQ(pass(), StepOutcome::cont()); });
  const std::int64_t counts_long = steps([&] { EXPECT_EQ(queue_->counts().pieces, 4U); });
  EXPECT_EQ(pass_long, pass_short);
  EXPECT_EQ(counts_long, counts_short);
}

TEST_F(History, AConfirmationListingALongMeetingDoesTheWorkOfAShortOne) {
  auto confirm_last = [&](const std::string& id, std::uint32_t confirmed) {
    add_sending(id, confirmed);
    std::vector<std::uint32_t> received;
    for (std::uint32_t n = 0; n <= confirmed; ++n) received.push_back(n);
    const auto meeting = **queue_->meeting_for_worker(id);
    const auto piece = **queue_->with_journal(
        [&](sqlite::Connection& c) { return db::piece_by_key(c, id, Track::mic, confirmed); });
    return steps([&] { EXPECT_TRUE(piece_confirmed(*queue_, meeting, piece, true, received, {})); });
  };
  const std::int64_t short_meeting = confirm_last(meeting_id(1), 2);
  const std::int64_t long_meeting = confirm_last(meeting_id(2), 100);
  EXPECT_EQ(long_meeting, short_meeting);
}

}  // namespace
}  // namespace velmor::queue::worker
