// The transcript sender against the development server over real HTTP (with its injected
// faults), and against a scripted device API where one answer must be placed exactly.
#include "transcribe/sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "tools/devserver/devserver.h"
#include "transcribe/testing/fake_device_api.h"
#include "transcribe/testing/fake_meetings.h"
#include "transcribe/testing/fixture.h"
#include "util/testing/log_lines.h"

namespace velmor::transcribe {
namespace {

using devserver::DevServer;
using devserver::Fault;
using formats::Track;
using jobs::JobState;
using jobs::TrackStatus;
using testing::FakeDeviceApi;
using testing::FakeMeetings;
using testing::meeting_id;
using testing::work_with;

// The session's part: one signed-in account and its token.
class OneAccount final : public api::AccessTokenSource {
 public:
  OneAccount(std::string token, std::string user) : token_(std::move(token)), user_(std::move(user)) {}
  Result<std::string, api::ApiError> access_token() override { return token_; }
  Result<std::string, api::ApiError> access_token_for(const std::string& user_id) override {
    if (user_id != user_)
      return unexpected(api::local_error("other_account", "another account is signed in"));
    return token_;
  }
  Result<void, api::ApiError> refresh_access_token(const std::string&) override {
    return unexpected(api::local_error("invalid_grant", "no refresh here"));
  }

 private:
  std::string token_;
  std::string user_;
};

formats::DeviceTranscriptRequest body_of(Track track) {
  formats::DeviceTranscriptRequest body;
  body.track = track;
  body.segments = {formats::Seg{}};
  body.segments.front().text = "hello";
  return body;
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.data_dir = dir_.path() / "server";
    server_ = std::make_unique<DevServer>(options);
    ASSERT_EQ(server_->start(), std::nullopt);
    tokens_ = std::make_shared<OneAccount>(server_->sign_in("user-1").access_token, signed_in_);
    client_ = api::client::ApiClient::create(
        endpoints::Url::parse(server_->address())->with_segments({"api", "device", "v1"}), "1.0.0", tokens_);
    make_transcriber(client_);
  }
  void TearDown() override {
    transcriber_.reset();
    client_.reset();
    server_->stop();
  }

  void make_transcriber(std::shared_ptr<api::DeviceApi> api) {
    TranscriberParts parts;
    parts.folder = dir_.path() / "transcribe";
    parts.clock = &clock_;
    parts.facts.machine = MachineFacts{kPlatformWindows, true, true, kMinimumMemory};
    parts.meetings = meetings_;
    parts.api = std::move(api);
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
  }

  // A meeting of the server's, as the upload worker made it.
  std::string server_meeting() {
    formats::CreateMeetingRequest request;
    request.client_meeting_id = "6f1c1b8e-3c55-4d1e-9a55-0c1d2e3f4a5b";
    request.tracks = {Track::mic, Track::call};
    request.app_version = "1.0.0";
    auto created = client_->create_meeting(request);
    EXPECT_TRUE(created) << created.error().message;
    return created ? created->meeting_id : std::string("none");
  }

  // A queued job of meeting n with both tracks done and their bodies saved; the upload journal
  // knows the meeting and has sent its finish.
  jobs::Job done_job(unsigned n, const std::string& server_id, bool id_in_job = true) {
    auto job = testing::job_of(n, JobState::queued);
    if (id_in_job) job.server_id = server_id;
    for (Track track : job.tracks)
      job = jobs::put_track_work(std::move(job), track, work_with(TrackStatus::done));
    EXPECT_TRUE(journal().save_job(job));
    for (Track track : job.tracks) EXPECT_TRUE(journal().write_body(job.local_id, track, body_of(track)));
    meetings_->set(job.local_id, {queue::MeetingKnown::yes, server_id, true});
    return job;
  }

  const jobs::Journal& journal() const { return transcriber_->journal(); }
  bool exists(unsigned n) const { return std::filesystem::exists(journal().folder() / meeting_id(n)); }
  TrackStatus status(unsigned n, Track track) const {
    return formats::track_work(*journal().load_job(meeting_id(n)), track).status;
  }
  // The transcript requests the server received, as "METHOD path".
  std::vector<std::string> transcript_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_->received())
      if (r.path.find("/transcripts") != std::string::npos) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::string put(const std::string& server_id, const char* track) const {
    return "PUT /api/device/v1/meetings/" + server_id + "/transcripts/" + track;
  }
  std::optional<SendRetry> back_off(unsigned n) {
    return transcriber_->with_state([&](const WorkingState& s) -> std::optional<SendRetry> {
      auto entry = s.send_retries.find(meeting_id(n));
      if (entry == s.send_retries.end()) return std::nullopt;
      return entry->second;
    });
  }
  void error_fault(const std::string& path, int status, const std::string& error_json) {
    Fault fault;
    fault.path = path;
    fault.status = status;
    fault.body = R"({"error":)" + error_json + "}";
    server_->add_fault(fault);
  }

  testing::TempDir dir_;
  ManualClock clock_{5'000'000};
  std::string signed_in_ = "user-1";
  std::unique_ptr<DevServer> server_;
  std::shared_ptr<OneAccount> tokens_;
  std::shared_ptr<api::client::ApiClient> client_;
  std::shared_ptr<FakeMeetings> meetings_ = std::make_shared<FakeMeetings>();
  std::shared_ptr<Transcriber> transcriber_;
};

TEST_F(Sender, BothDoneTracksGoInOnePassAndTheJobGoesAfterTheSecondAnswer) {
  const auto id = server_meeting();
  done_job(1, id);
  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests(), (std::vector<std::string>{put(id, "mic"), put(id, "call")}));
  EXPECT_TRUE(
      std::filesystem::exists(dir_.path() / "server" / "meetings" / id / "transcripts" / "call.json"));
  EXPECT_FALSE(exists(1));
}

TEST_F(Sender, NotUploadedYetHoldsTheJobThirtySecondsAndLeavesTheSecondTrack) {
  const auto id = server_meeting();
  done_job(1, id);
  error_fault("/transcripts/mic", 409,
              R"({"code":"conflict","message":"later","details":{"reason":"not_uploaded"}})");
  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests(), std::vector<std::string>{put(id, "mic")});
  EXPECT_EQ(status(1, Track::mic), TrackStatus::done);
  EXPECT_EQ(status(1, Track::call), TrackStatus::done);
  EXPECT_EQ(back_off(1)->due_ms, clock_.mono_ms() + 30'000);

  clock_.advance(std::chrono::milliseconds(29'999));
  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests().size(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests().size(), 3u);
  EXPECT_FALSE(exists(1));
}

TEST_F(Sender, ARefusedSecondTrackTakesTheFirstBackOnTheServer) {
  const auto id = server_meeting();
  done_job(1, id);
  error_fault("/transcripts/call", 413, R"({"code":"too_large","message":"too long"})");
  velmor::testing::LogLines lines(log::Level::warn);
  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests(), (std::vector<std::string>{put(id, "mic"), put(id, "call")}));
  EXPECT_EQ(lines.count("the server refused this computer's transcript: too_large"), 1);
  EXPECT_EQ(transcriber_->with_state([](const WorkingState& s) { return s.problem; }),
            ProcessingProblem::refused);
  EXPECT_EQ(journal().load_job(meeting_id(1))->state, JobState::withdrawn);

  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests().back(), "DELETE /api/device/v1/meetings/" + id + "/transcripts");
  EXPECT_FALSE(exists(1));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "server" / "meetings" / id / "transcripts"));
}

TEST_F(Sender, ASeverIdMissingFromTheJobIsTakenFromTheJournalButNothingGoesBeforeTheFinish) {
  const auto id = server_meeting();
  done_job(1, id, false);
  meetings_->set(meeting_id(1), {queue::MeetingKnown::yes, id, false});
  send_transcripts(*transcriber_);
  EXPECT_EQ(journal().load_job(meeting_id(1))->server_id, id);
  EXPECT_TRUE(transcript_requests().empty());
  EXPECT_EQ(status(1, Track::mic), TrackStatus::done);
}

TEST_F(Sender, AMissingBodySendsItsTrackBackToTheWorker) {
  const auto id = server_meeting();
  done_job(1, id);
  std::filesystem::remove(journal().folder() / meeting_id(1) / "call.body.json");
  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests(), std::vector<std::string>{put(id, "mic")});
  EXPECT_EQ(status(1, Track::mic), TrackStatus::sent);
  EXPECT_EQ(status(1, Track::call), TrackStatus::pending);
}

TEST_F(Sender, AnIgnoredTranscriptStillCountsAsSent) {
  const auto id = server_meeting();
  done_job(1, id);
  Fault fault;
  fault.kind = Fault::Kind::answer;
  // On the last request of the pass: the server leaves a faulted request's body unread on its
  // connection.
  fault.path = "/transcripts/call";
  fault.status = 200;
  fault.body = R"({"status":"accepted","reason":"merged","serverTime":"2026-01-01T00:00:00Z"})";
  server_->add_fault(fault);
  velmor::testing::LogLines lines(log::Level::info);
  send_transcripts(*transcriber_);
  EXPECT_EQ(lines.count("the server did not use this computer's transcript: merged"), 1);
  EXPECT_FALSE(exists(1));
}

TEST_F(Sender, NothingGoesOutForAJobOfAnotherAccount) {
  const auto id = server_meeting();
  done_job(1, id);
  tokens_ = std::make_shared<OneAccount>(server_->sign_in("user-2").access_token, "user-2");
  client_ = api::client::ApiClient::create(
      endpoints::Url::parse(server_->address())->with_segments({"api", "device", "v1"}), "1.0.0", tokens_);
  make_transcriber(client_);
  server_->clear_received();
  send_transcripts(*transcriber_);
  EXPECT_TRUE(transcript_requests().empty());
  EXPECT_EQ(status(1, Track::mic), TrackStatus::done);
  EXPECT_TRUE(back_off(1).has_value()) << "held, and tried again later";
}

TEST_F(Sender, AWithdrawnJobIsTakenBackOrForgotten) {
  const auto id = server_meeting();
  // Reached the server: its transcripts are deleted there first.
  done_job(1, id);
  journal().withdraw_job(meeting_id(1));
  // Never reached the server, and the upload journal forgot it.
  auto lost = testing::job_of(2, JobState::withdrawn);
  ASSERT_TRUE(journal().save_job(lost));
  meetings_->set(lost.local_id, {queue::MeetingKnown::no});
  // Not on the server yet, but still in the upload journal: it waits.
  auto waiting = testing::job_of(3, JobState::withdrawn);
  ASSERT_TRUE(journal().save_job(waiting));
  send_transcripts(*transcriber_);
  EXPECT_EQ(transcript_requests(),
            std::vector<std::string>{"DELETE /api/device/v1/meetings/" + id + "/transcripts"});
  EXPECT_FALSE(exists(1));
  EXPECT_FALSE(exists(2));
  EXPECT_TRUE(exists(3));
}

TEST_F(Sender, AJournalThatCannotSayRemovesNothing) {
  const auto id = server_meeting();
  done_job(1, id);
  meetings_->set(meeting_id(1), {queue::MeetingKnown::unknown, id, true});
  auto withdrawn = testing::job_of(2, JobState::withdrawn);
  ASSERT_TRUE(journal().save_job(withdrawn));
  meetings_->set(withdrawn.local_id, {queue::MeetingKnown::unknown});
  send_transcripts(*transcriber_);
  EXPECT_TRUE(exists(1));
  EXPECT_TRUE(exists(2));
  EXPECT_EQ(status(1, Track::mic), TrackStatus::done);
  EXPECT_TRUE(transcript_requests().empty());
}

// ---- answers placed exactly -------------------------------------------------------------------

class SenderScripted : public Sender {
 protected:
  void SetUp() override {
    Sender::SetUp();
    make_transcriber(api_);
  }
  std::shared_ptr<FakeDeviceApi> api_ = std::make_shared<FakeDeviceApi>();
};

TEST_F(SenderScripted, FailuresWaitLongerEachTimeAndOneSuccessStartsAgain) {
  done_job(1, "srv-1");
  for (int i = 0; i < 7; ++i)
    api_->put_answers.push_back(unexpected(FakeDeviceApi::error(api::ApiErrorCode::unavailable)));
  for (std::uint64_t wait : {30'000, 60'000, 120'000, 300'000, 600'000, 900'000, 900'000}) {
    send_transcripts(*transcriber_);
    EXPECT_EQ(back_off(1)->due_ms, clock_.mono_ms() + wait);
    clock_.advance(std::chrono::milliseconds(wait));
  }
  // The mic track goes; the call track fails again and starts the sequence over.
  api_->put_answers.push_back(formats::DeviceTranscriptAnswer{});
  api_->put_answers.push_back(unexpected(FakeDeviceApi::error(api::ApiErrorCode::unavailable)));
  send_transcripts(*transcriber_);
  EXPECT_EQ(status(1, Track::mic), TrackStatus::sent);
  EXPECT_EQ(back_off(1)->due_ms, clock_.mono_ms() + 30'000);
  EXPECT_EQ(api_->puts.size(), 9u);
}

TEST_F(SenderScripted, WithoutAClientPinnedToTheJobsAccountTheJobIsHeld) {
  done_job(1, "srv-1");
  api_->pins = false;
  send_transcripts(*transcriber_);
  EXPECT_TRUE(api_->puts.empty());
  EXPECT_EQ(api_->pinned_to, std::vector<std::string>{"user-1"});
  EXPECT_EQ(back_off(1)->due_ms, clock_.mono_ms() + 30'000);
}

TEST_F(SenderScripted, ServerAnswersSortedByKind) {
  struct Case {
    const char* name;
    api::ApiError error;
    bool removed;
    TrackStatus mic;
  };
  api::ApiError conflict = FakeDeviceApi::error(api::ApiErrorCode::conflict);
  conflict.details = formats::parse_value(R"({"reason":"exists"})").value();
  const Case cases[] = {
      {"conflict, another reason: delivered", conflict, true, TrackStatus::sent},
      {"not_found: gone", FakeDeviceApi::error(api::ApiErrorCode::not_found), true, TrackStatus::done},
      {"meeting_closed: gone", FakeDeviceApi::error(api::ApiErrorCode::meeting_closed), true,
       TrackStatus::done},
      {"other_account: retry", api::local_error("other_account", "another account is signed in"), false,
       TrackStatus::done},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    done_job(n, "srv-" + std::to_string(n));
    api_->put_answers = {unexpected(c.error)};
    send_transcripts(*transcriber_);
    EXPECT_EQ(exists(n), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(status(n, Track::mic), c.mic);
    }
  }
}

TEST_F(SenderScripted, TheLoopStartsAnOwedDownloadAndEndsOnItsStop) {
  transcriber_->with_state([](WorkingState& s) {
    s.stored.choice = formats::Choice::device;
    s.device_transcription = true;
    s.expected_languages = std::vector<formats::Language>{formats::Language::ar};
    formats::ChosenModel english;
    english.format = formats::ModelFormat::whisperkit;
    s.stored.english = english;
  });
  done_job(1, "srv-1");
  std::atomic<int> starts{0};
  std::jthread loop([&](std::stop_token stop) {
    transcript_sender(
        *transcriber_, stop, [&] { ++starts; }, std::chrono::milliseconds(10));
  });
  EXPECT_TRUE(velmor::testing::eventually([&] { return starts >= 2; }));
  loop.request_stop();
  loop.join();
  EXPECT_FALSE(exists(1));
}

}  // namespace
}  // namespace velmor::transcribe
