#include "session/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "session/testing/calls.h"
#include "session/testing/fakes.h"
#include "session/testing/rig.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

namespace velmor::session::controller {
namespace {

using namespace std::chrono_literals;
using Tag = ControllerNotice::Tag;
namespace fs = std::filesystem;
using testing::call;
using testing::FakeAskWindow;
using testing::FakeCall;
using testing::FakeMic;
using testing::FakeMuteReaders;
using testing::FakeQueue;
using testing::FakeRepair;
using testing::WriterLog;
using velmor::testing::LogLines;

using testing::kMiB;
using testing::kT0;
using testing::kWall0;

std::vector<Tag> tags(const std::vector<ControllerNotice>& notices) {
  std::vector<Tag> out;
  for (const auto& n : notices) out.push_back(n.tag);
  return out;
}

struct Rig : testing::ControllerRig {
  std::shared_ptr<WriterLog> writer;
  std::shared_ptr<FakeRepair> repair;

  Rig() : Rig(std::make_shared<WriterLog>(), std::make_shared<FakeRepair>()) {}
  Rig(std::shared_ptr<WriterLog> log, std::shared_ptr<FakeRepair> fake_repair)
      : ControllerRig(testing::fake_writer_opener(log), fake_repair),
        writer(std::move(log)),
        repair(std::move(fake_repair)) {}

  void tick(std::uint64_t after_t0) {
    at(after_t0);
    controller->tick();
  }
  bool idle() const { return std::holds_alternative<machine::state::Idle>(controller->machine().state); }
  int journal_calls(std::string_view start) {
    std::lock_guard lock(queue->mutex);
    return static_cast<int>(
        std::ranges::count_if(queue->calls, [&](const std::string& c) { return c.starts_with(start); }));
  }
};

TEST(SessionController, FailedStartOfNewMeetingIsDiscardedBeforeTheJournalHearsOfIt) {
  LogLines logs;
  Rig rig;
  rig.mic->source.fail = capture::CaptureError::no_microphone();
  rig.feed(0, event::CallStarted{call("k1")});

  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(rig.journal_calls("add_meeting"), 0) << "the QueueMeeting after the failed start must not run";
  EXPECT_EQ(rig.call_source->source.starts, 0) << "call audio is not tried without the microphone";
  EXPECT_FALSE(rig.controller->has_mute_watch());
  EXPECT_EQ(rig.controller->take_notices(),
            (std::vector<ControllerNotice>{{Tag::StartFailed, "no microphone found"}}));
  EXPECT_EQ(logs.count("could not start recording: no microphone found"), 1);
}

TEST(SessionController, FailedStartOfKnownMeetingRaisesCaptureLost) {
  Rig rig;
  rig.feed(0, event::CallStarted{call("k1")});
  const std::string id = rig.local_id();
  ASSERT_EQ(rig.journal_calls("add_meeting " + id), 1);
  rig.feed(60'000, event::CallEnded{"k1", kT0 + 60'000, false});
  ASSERT_TRUE(std::holds_alternative<machine::state::AfterCall>(rig.controller->machine().state));

  rig.controller->take_notices();
  rig.mic->source.fail = capture::CaptureError::start_failed("device busy");
  rig.feed(90'000, event::CallStarted{call("k1")});

  EXPECT_EQ(tags(rig.controller->take_notices()), std::vector<Tag>{Tag::StartFailed});
  EXPECT_EQ(rig.journal_calls("discard_meeting"), 0)
      << "a known meeting is never discarded for a failed start";
  EXPECT_EQ(rig.journal_calls("close_meeting " + id), 1) << "the machine ends the meeting with what it has";
  EXPECT_FALSE(rig.controller->capturing());
}

TEST(SessionController, CallAudioIsOptional) {
  Rig rig;
  rig.call_source->source.fail = capture::CaptureError::not_supported("windows_too_old");
  rig.mic->name = "USB headset";
  rig.mic->fallback = true;
  rig.feed(0, event::CallStarted{call("k1")});
  EXPECT_TRUE(rig.controller->capturing());
  EXPECT_EQ(rig.call_source->target, "k1:4242");
  EXPECT_EQ(tags(rig.controller->take_notices()),
            (std::vector<Tag>{Tag::CallAudioMissing, Tag::MicOnFallback}));
  EXPECT_EQ(rig.current()->facts.input_device, "USB headset");

  Rig in_person;
  in_person.feed(0, event::RecordNow{});
  EXPECT_TRUE(in_person.controller->capturing());
  EXPECT_EQ(in_person.call_source->source.starts, 0);
  EXPECT_TRUE(in_person.controller->take_notices().empty());
}

TEST(SessionController, ClosePiecesMovesTheCallEndAndTheDeadlineToTheWritersEnd) {
  Rig rig;
  rig.feed(0, event::CallStarted{call("k1")});
  rig.writer->end_ms = 60'400;  // audio already written past the call's end
  rig.feed(60'000, event::CallEnded{"k1", kT0 + 60'000, false});
  const auto& after = std::get<machine::state::AfterCall>(rig.controller->machine().state);
  EXPECT_EQ(after.recording.facts.call_ended_ms, 60'400u);
  EXPECT_EQ(after.call_ended_ms, kT0 + 60'400);
  EXPECT_EQ(rig.controller->closed_at_ms(), 60'400u);

  Rig slept;
  slept.feed(0, event::CallStarted{call("k1")});
  slept.writer->end_ms = 5'300;
  slept.feed(5'000, event::WillSleep{kT0 + 5'000});
  const auto& cut = std::get<machine::state::Interrupted>(slept.controller->machine().state);
  EXPECT_EQ(cut.end_ms, 5'300u);
  EXPECT_EQ(cut.resume_ms, 5'300u);

  Rig behind;
  behind.feed(0, event::CallStarted{call("k1")});
  behind.writer->end_ms = 59'000;
  behind.feed(60'000, event::CallEnded{"k1", kT0 + 60'000, false});
  EXPECT_EQ(behind.controller->closed_at_ms(), 60'000u);
}

TEST(SessionController, PieceNumbersContinueAboveTheJournalAndTheFacts) {
  Rig fresh;
  fresh.feed(0, event::RecordNow{});
  EXPECT_EQ(fresh.writer->first_number, 0u);

  Rig rig;
  machine::Recording recording;
  recording.facts.local_id = uuid_v4();
  recording.facts.tracks = {formats::Track::mic, formats::Track::call};
  recording.facts.pieces = {{formats::Track::call, 5, 5000, 1000}};
  auto& meeting = rig.queue->meetings[recording.facts.local_id];
  for (std::uint32_t n = 0; n < 5; ++n) meeting.pieces.push_back({formats::Track::mic, n, n * 1000ULL, 1000});
  ASSERT_TRUE(rig.controller->open_writer(recording));
  EXPECT_EQ(rig.writer->first_number, 6u);
  // The meeting that owns the slot keeps its writer.
  ASSERT_TRUE(rig.controller->open_writer(recording));
  EXPECT_EQ(std::ranges::count(rig.writer->calls, std::string("open 6")), 1);
}

TEST(SessionController, RefusedPiecesAreQueuedAgainAtTheFinish) {
  LogLines logs;
  Rig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  // The file of the refused piece is on disk; the finish queues it again from there.
  fs::create_directories(rig.folder / id / "mic");
  std::ofstream(rig.folder / id / "mic" / "0000.opus") << "ogg";
  rig.queue->refuse_pieces = 1;
  rig.feed(10'000, event::Control{kT0 + 10'000, ControlKind::Stop});  // close_all gives mic/0, refused
  EXPECT_EQ(logs.count("a closed piece could not be queued: "), 1);

  ASSERT_TRUE(rig.idle());
  EXPECT_EQ(rig.journal_calls("close_meeting " + id), 1);
  EXPECT_EQ(logs.count("1 piece(s) were refused by the queue while recording"), 1);
  EXPECT_EQ(rig.repair->scanned, std::vector<std::string>{"mic/0000.opus"});
  EXPECT_TRUE(rig.controller->take_notices().empty());
  EXPECT_TRUE(rig.controller->machine().finished.empty());
  EXPECT_FALSE(fs::exists(rig.folder / id / "facts.json"));
}

TEST(SessionController, PiecesStillMissingAtTheFinishAreNoticedWithTheRefusalTexts) {
  Rig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  rig.writer->chunks_per_piece = 1;
  ASSERT_TRUE(rig.mic->source.sink);
  (*rig.mic->source.sink)(capture::AudioChunk{{0.f}, kT0 + 100, 48'000, capture::Track::mic});
  // The pieces the stop closes are refused.
  rig.queue->refuse_pieces = 2;
  rig.feed(10'000, event::Control{kT0 + 10'000, ControlKind::Stop});
  // No file on disk: nothing can queue the two refused pieces again.
  auto notices = rig.controller->take_notices();
  ASSERT_EQ(tags(notices), (std::vector<Tag>{Tag::PieceNotQueued, Tag::PieceNotQueued}));
  EXPECT_EQ(notices[0].text, "the piece's size on disk differs");
  // The server is never told of pieces that cannot reach it: one past the highest the journal holds.
  const auto& finish = rig.queue->meetings.at(id).finish;
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->pieces.mic, 1u);
  EXPECT_EQ(finish->pieces.call, 0u);
}

TEST(SessionController, FinishOfAnotherMeetingLeavesTheSlotAlone) {
  Rig rig;
  rig.feed(0, event::RecordNow{});
  const auto slot = rig.controller->writer();
  formats::RecordingFacts earlier;
  earlier.local_id = uuid_v4();
  earlier.started_at = kWall0 - 1h;
  earlier.tracks = {formats::Track::mic};
  rig.queue->meetings[earlier.local_id] = {};
  rig.controller->machine().finished.push_back(earlier);
  formats::FinishRequest finish;
  finish.ended_at = kWall0 - 30min;
  EXPECT_TRUE(rig.controller->run_effects({effect::Finish{earlier.local_id, finish}}).empty());
  EXPECT_EQ(rig.controller->writer(), slot);
  ASSERT_TRUE(rig.queue->meetings[earlier.local_id].finish);
  EXPECT_EQ(rig.queue->meetings[earlier.local_id].finish->ended_at, kWall0 - 30min);
  EXPECT_TRUE(rig.controller->machine().finished.empty());

  // Facts that the machine no longer holds: nothing is finished.
  rig.controller->run_effects({effect::Finish{uuid_v4(), finish}});
  EXPECT_EQ(rig.journal_calls("close_meeting"), 1);
}

TEST(SessionController, WriterFailureEndsTheRecordingOnce) {
  LogLines logs;
  Rig rig;
  rig.feed(0, event::RecordNow{});
  rig.writer->fail_with = "disk full";
  for (int i = 0; i < 3; ++i)
    (*rig.mic->source.sink)(capture::AudioChunk{{0.f}, kT0 + 100, 48'000, capture::Track::mic});
  EXPECT_EQ(logs.count("the piece writer failed: "), 1);
  rig.tick(250);
  EXPECT_TRUE(rig.idle()) << "the failure is fed as CaptureLost";
  auto notices = rig.controller->take_notices();
  ASSERT_EQ(tags(notices), std::vector<Tag>{Tag::WriterFailed});
  EXPECT_EQ(notices[0].text, "opus: disk full");
  rig.tick(500);
  EXPECT_TRUE(rig.controller->take_notices().empty());
}

TEST(SessionController, PauseOfAFailedWriterKeepsItsFailure) {
  LogLines logs;
  Rig rig;
  rig.feed(0, event::RecordNow{});
  rig.writer->fail_with = "disk full";
  rig.feed(2'000, event::Control{kT0 + 2'000, ControlKind::Pause});
  EXPECT_EQ(logs.count("the piece writer failed: opus: disk full"), 1);
  rig.tick(2'250);
  EXPECT_EQ(tags(rig.controller->take_notices()), std::vector<Tag>{Tag::WriterFailed});
}

TEST(SessionController, DiskChecksEveryFiveSecondsWithTheVerdictSentOnChange) {
  Rig rig;
  rig.feed(0, event::RecordNow{});
  rig.free = 524'288'000;  // exactly the limit is not low
  rig.tick(0);
  EXPECT_EQ(rig.queue->counts_asked, 1);
  EXPECT_FALSE(rig.idle());
  rig.free = 400 * kMiB;
  rig.tick(4'999);
  EXPECT_EQ(rig.queue->counts_asked, 1);
  EXPECT_FALSE(rig.idle());
  rig.tick(5'000);
  EXPECT_EQ(rig.queue->counts_asked, 2);
  EXPECT_FALSE(rig.controller->capturing()) << "a low disk stops the capture";
  EXPECT_TRUE(std::holds_alternative<machine::state::DiskWait>(rig.controller->machine().state));
  EXPECT_EQ(tags(rig.controller->take_notices()), std::vector<Tag>{Tag::DiskLow});
  rig.tick(10'000);
  EXPECT_TRUE(rig.controller->take_notices().empty());
  EXPECT_TRUE(rig.controller->machine().disk_low);
  rig.free = 600 * kMiB;
  rig.tick(15'000);
  EXPECT_FALSE(rig.controller->machine().disk_low);
  EXPECT_TRUE(rig.controller->capturing()) << "the recording goes on with room again";
  EXPECT_TRUE(rig.controller->take_notices().empty());
  EXPECT_EQ(rig.call_source->source.status_asked, 0) << "a recording without a call track";
}

TEST(SessionController, RecordNowChecksTheDiskFirstAndNoticesOnce) {
  Rig rig;
  rig.free = 100 * kMiB;
  rig.feed(0, event::RecordNow{});
  rig.feed(1'000, event::RecordNow{});
  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(tags(rig.controller->take_notices()), std::vector<Tag>{Tag::DiskLow});
  EXPECT_EQ(rig.mic->source.starts, 0);

  Rig nobody;
  nobody.controller->machine().user_id.clear();
  nobody.feed(0, event::RecordNow{});
  nobody.feed(1'000, event::RecordNow{});
  EXPECT_EQ(tags(nobody.controller->take_notices()), std::vector<Tag>{Tag::NotSignedIn});
}

TEST(SessionController, SourcesThatGiveUpAreNoticedOncePerRecording) {
  Rig rig;
  rig.feed(0, event::CallStarted{call("k1")});
  rig.controller->take_notices();
  rig.mic->source.status.gave_up = true;
  rig.call_source->source.status.gave_up = true;
  rig.tick(250);
  rig.tick(500);
  EXPECT_EQ(tags(rig.controller->take_notices()), (std::vector<Tag>{Tag::MicGaveUp, Tag::CallAudioMissing}));
  EXPECT_FALSE(rig.idle()) << "a source that gave up does not end the recording";
}

TEST(SessionController, TimeWithoutAnyInputIsAGapOfTheFinish) {
  using capture::InputOutage;
  Rig rig;
  rig.feed(0, event::CallStarted{call("k1")});
  const std::string id = rig.local_id();
  // The sound server went away at 30 s and was back at 45 s; later the microphone alone restarted
  // (the call track still recorded), and at 70 s the server went away for good.
  rig.mic->source.status.outages = {{kT0 + 30'000, kT0 + 45'000}, {kT0 + 60'000, kT0 + 61'000}};
  rig.call_source->source.status.outages = {{kT0 + 30'200, kT0 + 45'500}};
  rig.tick(44'000);
  EXPECT_TRUE(rig.current()->facts.gaps.empty()) << "a stretch that still lasts waits for its end";
  rig.tick(62'000);
  rig.tick(62'250);
  EXPECT_EQ(rig.current()->facts.gaps, (std::vector<formats::Gap>{{30'200, 45'000, formats::GapWhy::sleep}}));

  rig.mic->source.status.outages.push_back({kT0 + 70'000, std::nullopt});
  rig.call_source->source.status.outages.push_back({kT0 + 70'100, std::nullopt});
  rig.mic->source.status.gave_up = true;
  rig.call_source->source.status.gave_up = true;
  rig.tick(80'000);
  rig.feed(90'000, event::Control{kT0 + 90'000, ControlKind::Stop});
  ASSERT_TRUE(rig.idle());
  std::lock_guard lock(rig.queue->mutex);
  const auto& finish = rig.queue->meetings.at(id).finish;
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->meta.gaps, (std::vector<formats::Gap>{{30'200, 45'000, formats::GapWhy::sleep},
                                                          {70'100, 90'000, formats::GapWhy::sleep}}))
      << "a give-up that stands is a gap up to the end";
}

TEST(SessionController, MuteWatch) {
  Rig rig;
  *rig.mute->readings = {MuteState::Muted, std::nullopt, std::nullopt, MuteState::Unmuted};
  rig.feed(0, event::CallStarted{call("k1")});
  {
    std::lock_guard lock(rig.writer->mutex);
    ASSERT_FALSE(rig.writer->spans.empty()) << "the first reading reaches the gates before any audio";
    EXPECT_EQ(rig.writer->spans[0].start, 0u);
  }
  rig.tick(250);
  EXPECT_EQ(rig.current()->muted, true);
  rig.tick(400);  // under 250 ms since the last read: no poll
  rig.tick(500);  // the reader stays silent: the committed state holds
  EXPECT_EQ(rig.current()->muted, true);
  rig.tick(750);
  EXPECT_EQ(rig.current()->muted, false);
  // The stop comes after the cut: the timeline ends where the pieces were closed.
  rig.feed(60'000, event::CallEnded{"k1", kT0 + 60'000, false});
  EXPECT_EQ(rig.current()->facts.mute_timeline, (std::vector<formats::TimeSpan>{{0, 750}}));

  // A late answer is dated at its request, not at the tick that took it.
  Rig late;
  late.mute->lag_ms = 250;
  *late.mute->readings = {MuteState::Unmuted, MuteState::Muted};
  late.feed(0, event::CallStarted{call("k1")});
  late.tick(1'000);
  {
    std::lock_guard lock(late.writer->mutex);
    EXPECT_EQ(late.writer->spans, (std::vector<pieces::gate::MuteSpan>{{750, std::nullopt}}));
  }

  Rig unknown;
  unknown.feed(0, event::CallStarted{call("k1")});
  unknown.controller->take_notices();
  unknown.feed(1'000, event::Control{kT0 + 1'000, ControlKind::Stop});
  EXPECT_EQ(tags(unknown.controller->take_notices()), std::vector<Tag>{Tag::MuteUnknown});
}

// The meeting app was started again as another process while its call went on.
TEST(SessionController, AMovedCallTakesTheCallAudioAndTheMuteReadingToTheNewProcess) {
  Rig rig;
  *rig.mute->readings = {MuteState::Unmuted, MuteState::Unmuted};
  rig.feed(0, event::CallStarted{call("k1")});
  rig.tick(250);
  EXPECT_EQ(rig.current()->muted, false);

  auto moved = call("k1");
  moved.pid = 5150;
  rig.feed(6'000, event::CallMoved{moved});
  EXPECT_EQ(rig.call_source->retargets, std::vector<std::string>{"k1:5150"});
  EXPECT_EQ(rig.call_source->source.starts, 1);
  EXPECT_EQ(rig.call_source->source.stops, 0) << "the call track goes on";
  EXPECT_EQ(rig.mute->opened, (std::vector<std::string>{"k1:4242", "k1:5150"}));

  // The new process's mute button is read into the same timeline.
  *rig.mute->readings = {MuteState::Muted};
  rig.tick(6'250);
  EXPECT_EQ(rig.current()->muted, true);
  rig.feed(10'000, event::CallEnded{"k1", kT0 + 10'000, false});
  EXPECT_EQ(rig.current()->facts.mute_timeline, (std::vector<formats::TimeSpan>{{6'250, 10'000}}));

  // Without call audio running, there is no capture to move; the reading still moves.
  Rig missing;
  missing.call_source->source.fail = capture::CaptureError::not_supported("windows_too_old");
  missing.feed(0, event::CallStarted{call("k1")});
  missing.feed(6'000, event::CallMoved{moved});
  EXPECT_TRUE(missing.call_source->retargets.empty());
  EXPECT_EQ(missing.mute->opened.size(), 2u);
}

TEST(SessionController, PauseListRule) {
  struct Case {
    std::vector<PauseSpan> before;
    bool paused;
    std::vector<PauseSpan> want;
    bool ended;
  };
  const std::vector<Case> cases = {
      {{}, true, {{4800, false, 0}}, false},
      {{{100, false, 0}}, true, {{100, false, 0}}, false},
      {{{100, true, 200}}, true, {{100, true, 200}, {4800, false, 0}}, false},
      {{{100, false, 0}}, false, {{100, true, 4800}}, true},
      {{{9000, false, 0}}, false, {{9000, true, 9000}}, true},
      {{}, false, {}, false},
      {{{100, true, 200}}, false, {{100, true, 200}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto spans = cases[i].before;
    EXPECT_EQ(change_pause_list(spans, 4800, cases[i].paused), cases[i].ended) << "row " << i;
    EXPECT_EQ(spans, cases[i].want) << "row " << i;
  }
  Rig rig;
  rig.feed(0, event::RecordNow{});
  rig.feed(2'000, event::Control{kT0 + 2'000, ControlKind::Pause});
  std::lock_guard lock(rig.writer->mutex);
  EXPECT_EQ(rig.writer->pauses, (std::vector<PauseSpan>{{2'000, false, 0}}));
}

TEST(SessionController, DiscardRemovesOnlyEmptyFoldersOfMeetingsTheJournalDropped) {
  Rig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  fs::create_directories(rig.folder / id / "mic");
  fs::create_directories(rig.folder / id / "call");
  rig.feed(1'000, event::Discard{});
  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(rig.journal_calls("discard_meeting " + id), 1);
  EXPECT_FALSE(fs::exists(rig.folder / id));
  EXPECT_EQ(rig.controller->writer(), nullptr);

  Rig kept;
  kept.queue->keep_discarded = true;
  kept.feed(0, event::RecordNow{});
  const std::string kept_id = kept.local_id();
  fs::create_directories(kept.folder / kept_id / "mic");
  kept.feed(1'000, event::Discard{});
  EXPECT_TRUE(fs::exists(kept.folder / kept_id / "mic")) << "a pending server discard keeps the folders";

  Rig dots;
  fs::create_directories(dots.folder / "inner");
  dots.controller->discard("..");
  dots.controller->discard("inner");
  EXPECT_TRUE(fs::exists(dots.folder));
  EXPECT_TRUE(fs::exists(dots.folder / "inner"));
}

TEST(SessionController, DiscardMeetingOfAnotherMeetingGoesToTheJournalDirectly) {
  Rig rig;
  rig.feed(0, event::RecordNow{});
  const std::string other = uuid_v4();
  rig.controller->discard_by_id(other);
  EXPECT_EQ(rig.journal_calls("discard_meeting " + other), 1);
  EXPECT_FALSE(rig.idle());
}

TEST(SessionController, PolicyThatIgnoresTheAskedCallHidesTheAsk) {
  Rig rig;
  rig.controller->machine().policy.mode = formats::RecordMode::ask;
  rig.feed(0, event::CallStarted{call("k1")});
  EXPECT_EQ(rig.ask->calls, std::vector<std::string>{"show k1"});
  auto policy = rig.controller->machine().policy;
  policy.mode = formats::RecordMode::manual;
  rig.controller->apply_record_policy(policy);
  EXPECT_EQ(rig.ask->calls, (std::vector<std::string>{"show k1", "hide"}));
  EXPECT_FALSE(rig.controller->machine().asked_call);
}

// A pump thread writes chunks while the controller closes, finishes and discards.
TEST(SessionController, PumpWritesWhileTheControllerClosesFinishesAndDiscards) {
  Rig rig;
  rig.writer->chunks_per_piece = 7;
  for (int round = 0; round < 10; ++round) {
    rig.feed(round * 1'000, event::RecordNow{});
    ASSERT_TRUE(rig.mic->source.sink);
    capture::ChunkSink sink = *rig.mic->source.sink;  // the pump keeps its own copy
    std::atomic<int> written{0};
    std::thread pump([&] {
      for (int i = 0; i < 300; ++i) {
        sink(capture::AudioChunk{{0.f, 0.f}, kT0 + 10, 48'000, capture::Track::mic});
        written.fetch_add(1);
        std::this_thread::yield();
      }
    });
    while (written.load() < 20) std::this_thread::yield();
    rig.controller->tick();
    const std::uint64_t at = round * 1'000 + 500;
    if (round % 2 == 0) {
      rig.feed(at, event::Control{kT0 + at, ControlKind::Stop});
    } else {
      rig.feed(at, event::Discard{});
    }
    pump.join();
    rig.controller->tick();
    EXPECT_TRUE(rig.idle());
  }
}

}  // namespace
}  // namespace velmor::session::controller
