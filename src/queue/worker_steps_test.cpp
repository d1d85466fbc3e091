#include "queue/worker_steps.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "formats/facts.h"
#include "queue/files.h"
#include "queue/testing/journal_fixture.h"
#include "util/atomic_file.h"

namespace velmor::queue::worker {
namespace {

using capture::Track;
using queue::testing::JournalTest;
using queue::testing::meeting_id;
using queue::testing::new_meeting;

template <class T>
using Answer = Result<T, api::ApiError>;

api::ApiError failure(std::string_view code, std::uint16_t status) {
  return api::ApiError{"message", api::parse_error_code(code), std::nullopt, status};
}

// A device API that answers from scripts and records every call.
struct FakeApi {
  std::vector<std::string> calls;
  std::deque<api::ApiError> create_errors;
  std::optional<api::ApiError> upload_error;
  formats::ConfirmResponse confirm_answer{true, {}, {}};
  int links = 0;
  std::string pinned_to;
  std::vector<std::string>* log = &calls;

  std::optional<std::shared_ptr<FakeApi>> for_account(const std::string& user_id) {
    auto copy = std::make_shared<FakeApi>();
    copy->pinned_to = user_id;
    copy->log = log;
    return copy;
  }

  Answer<formats::CreateMeetingResponse> create_meeting(const formats::CreateMeetingRequest& request) {
    log->push_back(std::string("create") + (request.private_ ? " private" : "") +
                   (pinned_to.empty() ? "" : " as " + pinned_to));
    if (!create_errors.empty()) {
      auto error = create_errors.front();
      create_errors.pop_front();
      return unexpected(error);
    }
    formats::CreateMeetingResponse answer;
    answer.meeting_id = "srv-1";
    return answer;
  }
  Answer<void> discard_meeting(const std::string& server_id) {
    calls.push_back("discard " + server_id);
    return {};
  }
  Answer<void> mark_private(const std::string& server_id, bool) {
    calls.push_back("private " + server_id);
    return {};
  }
  Answer<formats::FinishResponse> finish_meeting(const std::string& server_id,
                                                 const formats::FinishRequest&) {
    calls.push_back("finish " + server_id);
    return formats::FinishResponse{};
  }
  Answer<formats::PieceLink> piece_upload_link(const std::string&,
                                               const formats::UploadLinkRequest& request) {
    calls.push_back("link " + std::to_string(request.n));
    ++links;
    formats::PieceLink link;
    link.url = "https://storage.example/p";
    link.server_time = queue::testing::at_ms(0);
    link.expires_at = queue::testing::at_ms(2 * 3'600'000);
    return link;
  }
  Answer<void> upload_piece(const formats::PieceLink&, int piece_file) {
    // The name of the file that was opened, as the system has it now.
    std::error_code error;
    const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(piece_file), error);
    calls.push_back("put " + opened.filename().string());
    if (upload_error) return unexpected(*upload_error);
    return {};
  }
  Answer<formats::ConfirmResponse> confirm_piece(const std::string&,
                                                 const formats::PieceConfirmRequest& request) {
    calls.push_back("confirm " + std::to_string(request.n));
    return confirm_answer;
  }
};

class Steps : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  }
  // Runs passes until nothing is left to do now; at most `limit`.
  void drain(int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      auto outcome = run_pass(
          *queue_,
          [] {
            return std::optional<Account>(Account{"u1", "one@example.com"});
          },
          [this](const WorkStep& step, const MeetingRow& m) { return run_step(step, *queue_, m, api_); });
      if (outcome.kind != StepOutcome::Kind::Continue) return;
    }
  }
  FakeApi api_;
};

TEST_F(Steps, AMeetingGoesFromCreateThroughFinishAndPiecesToDone) {
  std::vector<ClosedPiece> pieces;
  for (std::uint32_t n : {4U, 5U}) {
    for (auto track : {Track::mic, Track::call}) {
      pieces.push_back(write_piece(meeting_id(1), track, n));
      ASSERT_TRUE(queue_->add_piece(meeting_id(1), pieces.back()));
    }
  }
  ASSERT_TRUE(queue_->close_meeting(meeting_id(1), queue::testing::finish_at(9)));
  api_.confirm_answer.received.call = {4};  // the server already holds call 4
  drain();
  EXPECT_EQ(api_.calls, (std::vector<std::string>{"create", "finish srv-1", "link 4", "put 0004.opus",
                                                  "confirm 4", "link 5", "put 0005.opus", "confirm 5",
                                                  "link 5", "put 0005.opus", "confirm 5"}));
  EXPECT_EQ(info(meeting_id(1))->state, MeetingState::done);
  EXPECT_FALSE(std::filesystem::exists(folder() / meeting_id(1)));
}

TEST_F(Steps, PrivateRefusedByTheWorkspaceIsCreatedWithoutAndNotMarkedLater) {
  exec("DELETE FROM meetings");
  auto meeting = new_meeting(meeting_id(1));
  meeting.create.private_ = true;
  ASSERT_TRUE(queue_->add_meeting(meeting));
  ASSERT_TRUE(queue_->mark_private(meeting_id(1)));
  api_.create_errors.push_back(failure("not_permitted", 403));
  drain();
  EXPECT_EQ(api_.calls, (std::vector<std::string>{"create private", "create"}));
  EXPECT_FALSE(queue_->meeting_create_body(meeting_id(1))->private_);
  EXPECT_FALSE(info(meeting_id(1))->private_pending);
}

// The recording side keeps a private choice the journal could not take yet in the facts and, once
// the finish removed those, in the meeting's private mark: the journal gets the mark before any
// create, and the meeting is created private.
TEST_F(Steps, APrivateChoiceKeptBesideTheJournalIsStoredAndCreatedPrivate) {
  for (bool in_facts : {true, false}) {
    exec("DELETE FROM meetings");
    api_.calls.clear();
    ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
    std::filesystem::remove_all(folder() / meeting_id(1));
    std::filesystem::create_directories(folder() / meeting_id(1));
    if (in_facts) {
      formats::RecordingFacts facts;
      facts.local_id = meeting_id(1);
      facts.private_ = true;
      ASSERT_TRUE(replace_file(folder() / meeting_id(1) / "facts.json",
                               formats::write_recording_facts_pretty(facts)));
    } else {
      ASSERT_TRUE(write_private_mark(folder(), meeting_id(1)));
    }
    drain();
    EXPECT_EQ(api_.calls, (std::vector<std::string>{"create private", "private srv-1"}))
        << (in_facts ? "facts" : "mark");
    EXPECT_FALSE(info(meeting_id(1))->private_pending) << "the server has the mark";
    EXPECT_FALSE(has_private_mark(folder(), meeting_id(1))) << "the journal took the mark";
  }
}

// A discard the journal could not take yet leaves its mark: nothing of the meeting goes out.
TEST_F(Steps, AMeetingWithADiscardMarkSendsNothingUntilTheDiscardIsStored) {
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  ASSERT_TRUE(write_discard_mark(folder(), meeting_id(1)));
  drain();
  EXPECT_TRUE(api_.calls.empty());

  ASSERT_TRUE(queue_->discard_meeting(meeting_id(1)));
  drain();
  EXPECT_TRUE(api_.calls.empty());
  EXPECT_FALSE(info(meeting_id(1)));
}

TEST_F(Steps, DiscardBeforeTheFirstCreateSendsNothing) {
  exec("UPDATE meetings SET discard_pending = 1, state = 'discarded'");
  auto row = **queue_->meeting_for_worker(meeting_id(1));
  auto outcome = run_step(WorkStep{WorkStep::Kind::Create, std::nullopt, 0}, *queue_, row, api_);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(api_.calls.empty());
  drain();
  EXPECT_TRUE(api_.calls.empty());
  EXPECT_FALSE(info(meeting_id(1)));
}

TEST_F(Steps, ACreateTriedThenDiscardedIsCreatedThenDiscarded) {
  exec("UPDATE meetings SET create_tried = 1, discard_pending = 1, state = 'discarded'");
  drain();
  EXPECT_EQ(api_.calls, (std::vector<std::string>{"create", "discard srv-1"}));
  EXPECT_FALSE(info(meeting_id(1)));
}

TEST_F(Steps, AStoredLinkIsReusedAfterAFailedUpload) {
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), Track::mic, 0)));
  ASSERT_TRUE(queue_->set_server_id(meeting_id(1), "srv-1"));
  api_.upload_error = failure("network", 0);
  drain(1);
  EXPECT_EQ(api_.links, 1);
  api_.upload_error.reset();
  clock_->advance(std::chrono::seconds(6));
  drain();
  EXPECT_EQ(api_.links, 1);
  EXPECT_EQ(queue_->meeting_pieces(meeting_id(1)).at(0).state, db::PieceState::confirmed);
}

// The meeting's folder swapped for a link to another folder that holds a file of the piece's name
// and size: that file is never sent as the piece, nor deleted; the piece waits, neither held for good
// nor forgotten, and goes out once its own folder is back.
TEST_F(Steps, APieceIsNeverReadThroughAFolderSwappedForALink) {
  namespace fs = std::filesystem;
  const ClosedPiece piece = write_piece(meeting_id(1), Track::mic, 0);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), piece));
  ASSERT_TRUE(queue_->set_server_id(meeting_id(1), "srv-1"));
  const fs::path meeting = folder() / meeting_id(1);
  const fs::path other = folder().parent_path() / "other";
  fs::create_directories(other / "mic");
  std::ofstream(other / "mic" / "0000.opus") << std::string(piece.bytes, 'x');
  fs::rename(meeting, folder().parent_path() / "moved");
  fs::create_directory_symlink(other, meeting);

  drain();
  EXPECT_EQ(api_.calls, std::vector<std::string>{}) << "another folder's file was sent";
  EXPECT_TRUE(fs::exists(other / "mic" / "0000.opus"));
  const auto waiting = queue_->meeting_pieces(meeting_id(1)).at(0);
  EXPECT_EQ(waiting.state, db::PieceState::closed);
  EXPECT_FALSE(waiting.held) << "held for good";

  fs::remove(meeting);
  fs::rename(folder().parent_path() / "moved", meeting);
  clock_->advance(std::chrono::minutes(1));
  drain();
  EXPECT_EQ(api_.calls, (std::vector<std::string>{"link 0", "put 0000.opus", "confirm 0"}));
  EXPECT_TRUE(fs::exists(other / "mic" / "0000.opus"));
}

TEST_F(Steps, RequestsGoThroughTheCopyPinnedToTheMeetingsAccount) {
  auto api = std::make_shared<FakeApi>();
  auto runner = step_runner(*queue_, api);
  auto outcome = run_pass(
      *queue_,
      [] {
        return std::optional<Account>(Account{"u1", "one@example.com"});
      },
      runner);
  EXPECT_EQ(outcome, StepOutcome::cont());
  EXPECT_EQ(api->calls, (std::vector<std::string>{"create as u1"}));
}

TEST_F(Steps, CorruptBodiesHoldTheMeetingUnreadable) {
  exec("UPDATE meetings SET create_body = 'not json'");
  drain();
  EXPECT_TRUE(api_.calls.empty());
  EXPECT_EQ(info(meeting_id(1))->held, "unreadable");
  EXPECT_TRUE(info(meeting_id(1))->last_error->starts_with("unreadable: queue record: "));
}

}  // namespace
}  // namespace velmor::queue::worker
