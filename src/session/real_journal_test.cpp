#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "queue/db.h"
#include "queue/files.h"
#include "queue/queue.h"
#include "queue/testing/other_program_lock.h"
#include "session/controller.h"
#include "session/real_parts.h"
#include "session/testing/calls.h"
#include "session/testing/fakes.h"
#include "session/testing/rig.h"
#include "session/testing/small_disk.h"
#include "util/atomic_file.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

// The controller on the real journal (SQLite in a temporary folder) and the real piece writer; the
// sources, the mute watch and the ask window are fakes, and the test thread stands in for the pumps.
// A second connection holding the write lock is a journal that cannot write; a new journal handle
// and controller on the same folder are the next start of the program.
namespace velmor::session::controller {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::kT0;
using testing::kWall0;
constexpr std::uint64_t kChunkMs = 20;

// track folder, n, startOffsetMs, durationMs
using Piece = std::tuple<std::string, std::uint32_t, std::uint64_t, std::uint64_t>;

// The real journal, refusing the private mark while `refuse_marks` is set: a mark the journal
// could not take while it took everything else.
struct MarkRefusingJournal final : Queue {
  std::shared_ptr<Queue> inner;
  bool refuse_marks = false;
  explicit MarkRefusingJournal(std::shared_ptr<Queue> journal) : inner(std::move(journal)) {}
  Result<void, std::string> add_meeting(const std::string& id, const std::string& user,
                                        const formats::CreateMeetingRequest& create) override {
    return inner->add_meeting(id, user, create);
  }
  Result<void, std::string> add_piece(const std::string& id, const pieces::ClosedPiece& piece) override {
    return inner->add_piece(id, piece);
  }
  Result<void, std::string> close_meeting(const std::string& id,
                                          const formats::FinishRequest& finish) override {
    return inner->close_meeting(id, finish);
  }
  Result<void, std::string> mark_private(const std::string& id) override {
    if (refuse_marks) return unexpected(std::string("database is locked"));
    return inner->mark_private(id);
  }
  Result<void, std::string> discard_meeting(const std::string& id) override {
    return inner->discard_meeting(id);
  }
  Result<std::optional<JournalMeeting>, std::string> meeting(const std::string& id) override {
    return inner->meeting(id);
  }
  Result<formats::CreateMeetingRequest, std::string> meeting_create_body(const std::string& id) override {
    return inner->meeting_create_body(id);
  }
  std::vector<JournalPiece> meeting_pieces(const std::string& id) override {
    return inner->meeting_pieces(id);
  }
  std::vector<std::string> all_meetings() override { return inner->all_meetings(); }
  bool full() override { return inner->full(); }
};

struct JournalRig {
  fs::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT0, kWall0);
  std::shared_ptr<queue::Queue> journal;
  std::shared_ptr<testing::FakeMic> mic = std::make_shared<testing::FakeMic>();
  std::shared_ptr<testing::FakeCall> call_source = std::make_shared<testing::FakeCall>();
  std::shared_ptr<MarkRefusingJournal> port;
  std::unique_ptr<SessionController> controller;
  sqlite3* blocker = nullptr;
  bool keep_dir = false;
  // What the free-space check sees, and below what it counts as low.
  FreeSpaceProbe probe = [] { return std::optional<std::uint64_t>(1ULL << 40); };
  std::uint64_t low_disk_bytes = kLowDiskBytes;

  explicit JournalRig(std::optional<fs::path> existing = std::nullopt)
      : dir(existing.value_or(fs::temp_directory_path() /
                              ("velmor-journal-rig-" + std::to_string(::getpid()) + "-" + uuid_v4()))) {
    fs::create_directories(dir);
    start();
  }
  ~JournalRig() {
    unblock();
    controller.reset();
    journal.reset();
    std::error_code ignored;
    if (!keep_dir) fs::remove_all(dir, ignored);
  }
  JournalRig(const JournalRig&) = delete;
  JournalRig& operator=(const JournalRig&) = delete;

  fs::path folder() const { return dir / "queue"; }
  fs::path journal_file() const { return dir / "queue.sqlite3"; }

  // A start of the program: the journal opened again and a new controller over it.
  void start() {
    controller.reset();
    journal.reset();
    auto opened = queue::db::open(journal_file(), folder(), nullptr, clock, std::string("user-1"));
    ASSERT_TRUE(opened) << opened.error().text();
    journal = *opened;
    ControllerInputs in;
    in.machine.user_id = "user-1";
    in.machine.app_version = "1.4.0";
    in.machine.os = {formats::OsKind::windows, "10.0.19045"};
    in.machine.policy.mode = formats::RecordMode::auto_;
    in.queue_folder = folder();
    in.clock = clock;
    port = std::make_shared<MarkRefusingJournal>(journal_port(journal));
    in.queue = port;
    in.mic = mic;
    in.call = call_source;
    in.mute_readers = std::make_shared<testing::FakeMuteReaders>();
    in.ask_window = std::make_shared<testing::FakeAskWindow>();
    in.open_writer = piece_writer_opener();
    in.repair = piece_file_repair();
    in.free_space = [this] { return probe(); };
    in.low_disk_bytes = low_disk_bytes;
    controller = std::make_unique<SessionController>(std::move(in));
  }
  void restart(std::uint64_t after_t0) {
    at(after_t0);
    start();
    controller->recover_journal();
  }

  void block_writes() {
    ASSERT_EQ(sqlite3_open(journal_file().c_str(), &blocker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void unblock() {
    if (!blocker) return;
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    blocker = nullptr;
  }

  // The connection waits this long for a lock another program holds; the recording side must not.
  void set_busy_timeout(std::chrono::seconds wait) {
    journal->with_journal([&](queue::sqlite::Connection& c) {
      return c.exec("PRAGMA busy_timeout = " + std::to_string(wait.count() * 1000));
    });
  }

  void at(std::uint64_t after_t0) {
    clock->set_mono_ms(kT0 + after_t0);
    clock->set_now(kWall0 + std::chrono::milliseconds(after_t0));
  }
  void feed(std::uint64_t after_t0, const SessionEvent& event) {
    at(after_t0);
    controller->feed(event);
  }
  void control(std::uint64_t after_t0, ControlKind kind) {
    feed(after_t0, event::Control{kT0 + after_t0, kind});
  }
  void tick(std::uint64_t after_t0) {
    at(after_t0);
    controller->tick();
  }
  std::string local_id() const {
    const auto* current = machine::current_recording(controller->machine());
    return current ? current->facts.local_id : std::string();
  }

  // What the pumps would hand over: a 440 Hz tone in 20 ms chunks on every running source, or on
  // the one track named.
  void record(std::uint64_t from_ms, std::uint64_t to_ms, std::optional<capture::Track> only = std::nullopt) {
    for (std::uint64_t at_ms = from_ms; at_ms < to_ms; at_ms += kChunkMs) {
      std::vector<float> samples(kChunkMs * 48);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(at_ms * 48 + i) / 48'000.0;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t));
      }
      if (mic->source.sink && only.value_or(capture::Track::mic) == capture::Track::mic)
        (*mic->source.sink)({samples, kT0 + at_ms, 48'000, capture::Track::mic});
      if (call_source->source.sink && only.value_or(capture::Track::call) == capture::Track::call)
        (*call_source->source.sink)({samples, kT0 + at_ms, 48'000, capture::Track::call});
    }
  }

  std::optional<queue::MeetingInfo> row(const std::string& id) {
    auto found = journal->meeting(id);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  }
  std::optional<formats::FinishRequest> finish_body(const std::string& id) {
    auto row = journal->meeting_for_worker(id);
    if (!row || !*row || !(*row)->finish_body) return std::nullopt;
    auto body = queue::parse_json<formats::FinishRequest>(*(*row)->finish_body);
    EXPECT_TRUE(body) << body.error().text();
    return body ? std::optional(*body) : std::nullopt;
  }
  std::vector<Piece> pieces(const std::string& id) {
    std::vector<Piece> out;
    for (const auto& p : journal->meeting_pieces(id))
      out.emplace_back(capture::track_name(p.track), p.n, p.start_offset_ms, p.duration_ms);
    std::ranges::sort(out);
    return out;
  }
};

// The journal could not take the discard: the audio the user discarded must not reach the server
// through the next start, nor be left on disk once the journal takes it.
TEST(RealJournal, ADiscardTheJournalCouldNotStoreIsStoredAtTheNextStartAndNothingIsFinished) {
  JournalRig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  rig.record(0, 3'000);
  rig.control(3'000, ControlKind::Pause);
  ASSERT_EQ(rig.pieces(id).size(), 1u);

  rig.block_writes();
  rig.feed(4'000, event::Discard{});
  EXPECT_EQ(rig.row(id)->state, queue::MeetingState::recording) << "the journal was not blocked";
  EXPECT_TRUE(fs::exists(rig.folder() / id / "discarded"));
  rig.unblock();

  rig.restart(60'000);
  const auto row = rig.row(id);
  EXPECT_FALSE(row && row->state != queue::MeetingState::discarded)
      << "the discarded meeting is " << queue::db::state_name(row->state) << " in the journal";
  EXPECT_FALSE(fs::exists(rig.folder() / id)) << "the discarded audio is left on disk";
  EXPECT_TRUE(rig.controller->discards_to_store().empty());
}

TEST(RealJournal, ADiscardTheJournalCouldNotStoreIsStoredByALaterTick) {
  JournalRig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  rig.record(0, 3'000);
  rig.block_writes();
  rig.feed(3'000, event::Discard{});
  rig.tick(4'000);
  EXPECT_EQ(rig.controller->discards_to_store(), std::set<std::string>{id})
      << "kept while the journal cannot write";
  EXPECT_TRUE(fs::exists(rig.folder() / id / "discarded"));

  rig.unblock();
  rig.tick(10'000);
  EXPECT_TRUE(rig.controller->discards_to_store().empty());
  EXPECT_FALSE(rig.row(id).has_value()) << "a meeting the server never heard of is deleted outright";
  EXPECT_FALSE(fs::exists(rig.folder() / id));
}

// The private choice the journal could not take is kept in the facts and applied until it lands,
// by the tick within the run and by the recovery after a restart.
TEST(RealJournal, APrivateMarkTheJournalCouldNotStoreLandsLater) {
  for (bool through_restart : {false, true}) {
    JournalRig rig;
    rig.feed(0, event::RecordNow{});
    const std::string id = rig.local_id();
    rig.record(0, 3'000);
    rig.block_writes();
    rig.feed(3'000, event::MarkPrivate{});
    rig.unblock();
    ASSERT_FALSE(rig.row(id)->private_pending) << "the journal was not blocked";
    ASSERT_TRUE(machine::current_recording(rig.controller->machine())->facts.private_);

    if (through_restart) {
      rig.restart(60'000);
    } else {
      rig.tick(10'000);
    }
    EXPECT_TRUE(rig.row(id)->private_pending) << (through_restart ? "after a restart" : "after a tick");
    EXPECT_TRUE(rig.controller->private_to_store().empty());
  }
}

// The journal refused the mark but took the stop's finish, which removes the facts; the program
// then ended (quit or killed) before the tick tried the mark again. The next start still stores it
// and the meeting is created private.
TEST(RealJournal, APrivateMarkTheJournalRefusedOutlivesTheFinishAndAnEndBeforeTheNextCheck) {
  for (bool quit : {false, true}) {
    JournalRig rig;
    rig.feed(0, event::RecordNow{});
    const std::string id = rig.local_id();
    rig.record(0, 3'000);
    rig.port->refuse_marks = true;
    rig.feed(3'000, event::MarkPrivate{});
    rig.control(4'000, ControlKind::Stop);
    ASSERT_EQ(rig.row(id)->state, queue::MeetingState::closed);
    ASSERT_FALSE(fs::exists(rig.folder() / id / "facts.json")) << "the finish removes the facts";
    EXPECT_TRUE(queue::worker::kept_private(rig.folder(), id)) << "the worker's guard sees the choice";
    if (quit) rig.controller->halt();

    rig.restart(4'500);
    EXPECT_TRUE(rig.row(id)->private_pending) << (quit ? "after a quit" : "after a kill");
    EXPECT_FALSE(fs::exists(rig.folder() / id / queue::worker::kPrivateMark)) << "the journal has it now";
  }
}

// The data folder's disk fills up in the middle of a call and is freed later: what was written is
// queued, recording goes on in the same meeting once there is room, and the finish holds the gap.
TEST(RealJournal, AFullDiskIsAGapInTheMeetingNotItsEnd) {
  testing::SmallDisk disk(4 * testing::kMiB);
  ASSERT_TRUE(disk.mounted()) << "no small disk: " << disk.error();
  velmor::testing::LogLines logs(log::Level::info);
  JournalRig rig(disk.dir());
  rig.probe = folder_free_space(rig.folder());
  rig.low_disk_bytes = 256 * 1024;
  rig.start();

  rig.feed(0, event::CallStarted{call("k1")});
  const std::string id = rig.local_id();
  rig.tick(0);
  rig.record(0, 10'000);
  disk.fill();
  rig.record(10'000, 15'000);
  rig.tick(15'000);
  EXPECT_FALSE(rig.controller->capturing()) << "nothing can be written";
  EXPECT_EQ(logs.count("the data folder's disk is full: nothing is recorded until there is room"), 1);
  const auto notices = rig.controller->take_notices();
  EXPECT_TRUE(std::ranges::any_of(notices, [](const auto& n) {
    return n.tag == ControllerNotice::Tag::DiskLow;
  })) << "the user is told";
  EXPECT_FALSE(std::ranges::any_of(notices, [](const auto& n) {
    return n.tag == ControllerNotice::Tag::WriterFailed;
  })) << "a full disk is no failed recording";
  rig.tick(20'000);

  disk.free_up();
  rig.tick(25'000);
  EXPECT_TRUE(rig.controller->capturing()) << "recording goes on once there is room";
  EXPECT_EQ(rig.local_id(), id) << "in the same meeting";
  rig.record(25'000, 30'000);
  rig.control(30'000, ControlKind::Stop);

  const auto row = rig.row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, queue::MeetingState::closed);
  std::uint64_t before_gap = 0;
  std::set<std::uint32_t> numbers;
  for (const auto& [track, n, start, duration] : rig.pieces(id)) {
    numbers.insert(n);
    if (start < 25'000) before_gap = std::max(before_gap, start + duration);
  }
  EXPECT_EQ(numbers, (std::set<std::uint32_t>{0, 1})) << "the audio before and after the gap is queued";
  EXPECT_GT(before_gap, 5'000u) << "the pages written before the disk filled are kept";
  const auto finish = rig.finish_body(id);
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->meta.gaps, (std::vector<formats::Gap>{{before_gap, 25'000, machine::kDiskGapWhy}}));
  EXPECT_EQ(finish->ended_at, kWall0 + std::chrono::milliseconds(30'000));
  EXPECT_FALSE(fs::exists(rig.folder() / id / "facts.json"));
}

// Free space under the mark: the recording stops at once, the log says why, the user is told, and
// the finish holds the time the call went on without recording.
TEST(RealJournal, LowDiskStopsTheRecordingAndTheFinishSaysSo) {
  velmor::testing::LogLines logs(log::Level::info);
  JournalRig rig;
  std::atomic<std::uint64_t> free{1ULL << 40};
  rig.probe = [&] { return std::optional<std::uint64_t>(free.load()); };
  rig.feed(0, event::CallStarted{call("k1")});
  const std::string id = rig.local_id();
  rig.tick(0);
  rig.record(0, 10'000);
  free = 100 * testing::kMiB;
  rig.tick(10'000);
  EXPECT_FALSE(rig.controller->capturing());
  EXPECT_EQ(
      logs.count("the data folder's disk has 100 MiB free, under 500 MiB: nothing is recorded until there "
                 "is room"),
      1);
  const auto notices = rig.controller->take_notices();
  EXPECT_TRUE(std::ranges::any_of(notices, [](const auto& n) {
    return n.tag == ControllerNotice::Tag::DiskLow;
  })) << "the user is told";
  rig.feed(60'000, event::CallEnded{"k1", kT0 + 59'000, false});

  const auto finish = rig.finish_body(id);
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->meta.gaps, (std::vector<formats::Gap>{{10'000, 59'000, machine::kDiskGapWhy}}));
  EXPECT_EQ(finish->ended_at, kWall0 + std::chrono::milliseconds(59'000));
  EXPECT_EQ(rig.pieces(id).size(), 2u) << "the audio up to the mark";
}

// The journal could not take the finish: the tick tries again, without waiting for a restart.
TEST(RealJournal, AFinishTheJournalRefusedIsStoredByALaterTick) {
  JournalRig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  rig.record(0, 3'000);
  rig.block_writes();
  rig.control(3'000, ControlKind::Stop);
  rig.tick(3'000);
  EXPECT_EQ(rig.controller->finishes_to_store(), std::vector<std::string>{id});
  rig.unblock();
  rig.tick(4'000);
  EXPECT_EQ(rig.row(id)->state, queue::MeetingState::recording) << "tried with the queue check";
  rig.tick(8'000);
  EXPECT_EQ(rig.row(id)->state, queue::MeetingState::closed);
  EXPECT_EQ(rig.pieces(id).size(), 1u) << "the piece the journal refused with the finish";
  EXPECT_TRUE(rig.controller->finishes_to_store().empty());
  EXPECT_FALSE(fs::exists(rig.folder() / id / "facts.json"));
}

// A journal that refuses for a long while (a full disk) is tried again at every queue check; the
// log says so once as the refusals start and once as they end, not at every try.
TEST(RealJournal, ALongRefusalOfTheFinishIsOneLineAsItStartsAndOneAsItEnds) {
  velmor::testing::LogLines logs(log::Level::info);
  JournalRig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  rig.record(0, 3'000);
  rig.block_writes();
  rig.control(3'000, ControlKind::Stop);
  for (std::uint64_t at = 3'000; at <= 60'000; at += 5'000) rig.tick(at);
  EXPECT_EQ(rig.controller->finishes_to_store(), std::vector<std::string>{id});
  EXPECT_EQ(logs.count("the finish could not be queued: "), 1);
  EXPECT_EQ(logs.count("a recovered piece could not be queued: "), 1);
  rig.unblock();
  rig.tick(65'000);
  rig.tick(70'000);
  EXPECT_TRUE(rig.controller->finishes_to_store().empty());
  EXPECT_EQ(logs.count("the finish could be queued now"), 1);
  EXPECT_EQ(logs.count("the recovered pieces could be queued now"), 1);
  EXPECT_EQ(logs.count("the finish could not be queued: "), 1);
}

TEST(RealJournal, DiscardingAMeetingTheJournalNeverReceivedRemovesItsAudio) {
  JournalRig rig;
  rig.block_writes();
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  rig.record(0, 3'000);
  rig.control(3'000, ControlKind::Pause);
  rig.unblock();
  ASSERT_FALSE(rig.row(id).has_value()) << "the journal was not blocked";
  ASSERT_TRUE(fs::exists(rig.folder() / id / "mic" / "0000.opus"));

  rig.feed(4'000, event::Discard{});
  EXPECT_FALSE(fs::exists(rig.folder() / id)) << "the discarded audio is left on disk";
}

// A crash while recording after a pause: the piece that the kill cut began at the pause's end, and
// the crash gap begins where that piece ends.
TEST(RealJournal, APieceCutByACrashAfterAPauseStartsAtThePausesEnd) {
  const fs::path dir =
      fs::temp_directory_path() / ("velmor-journal-crash-" + std::to_string(::getpid()) + "-" + uuid_v4());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    JournalRig recorder(dir);
    recorder.feed(0, event::CallStarted{call("k1")});
    recorder.record(0, 4'000);
    recorder.control(4'000, ControlKind::Pause);
    recorder.control(64'000, ControlKind::Resume);
    recorder.record(64'000, 70'000);
    ::raise(SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recorder ended with " << status;

  JournalRig rig(dir);
  std::string id;
  for (const auto& entry : fs::directory_iterator(rig.folder())) id = entry.path().filename();
  ASSERT_EQ(rig.pieces(id).size(), 2u) << "the pieces the pause closed are in the journal";
  rig.restart(72'000);

  const auto pieces = rig.pieces(id);
  ASSERT_EQ(pieces.size(), 4u);
  std::map<std::string, std::uint64_t> track_end;
  for (const auto& [track, n, start, duration] : pieces) {
    if (n == 0) {
      EXPECT_EQ(std::make_pair(start, duration), std::make_pair(std::uint64_t{0}, std::uint64_t{4'000}))
          << track;
    } else {
      EXPECT_EQ(start, 64'000u) << track << " piece " << n << " starts inside the pause";
      EXPECT_GT(duration, 3'000u) << track << ": the repair kept the pages on disk";
      track_end[track] = std::max(track_end[track], start + duration);
    }
  }
  const std::uint64_t end = std::min(track_end["mic"], track_end["call"]);
  const auto* interrupted = std::get_if<machine::state::Interrupted>(&rig.controller->machine().state);
  ASSERT_NE(interrupted, nullptr) << "the meeting is continued while its call may come back";
  EXPECT_EQ(interrupted->gap_why, formats::GapWhy::crash);
  EXPECT_EQ(interrupted->end_ms, end) << "the crash gap starts where the first repaired piece ends";
  EXPECT_EQ(interrupted->recording.facts.pauses, (std::vector<formats::TimeSpan>{{4'000, 64'000}}));
}

// A meeting folder as a kill left it: facts.json and the piece files of both tracks, 6 s of audio.
fs::path killed_recording() {
  const fs::path dir =
      fs::temp_directory_path() / ("velmor-journal-killed-" + std::to_string(::getpid()) + "-" + uuid_v4());
  const pid_t child = ::fork();
  if (child == 0) {
    JournalRig recorder(dir);
    recorder.feed(0, event::CallStarted{call("k1")});
    recorder.record(0, 6'000);
    ::raise(SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recorder ended with " << status;
  return dir;
}

std::string only_meeting(const fs::path& queue_folder) {
  std::string id;
  for (const auto& entry : fs::directory_iterator(queue_folder)) id = entry.path().filename();
  return id;
}

std::vector<std::string> set_aside_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("facts.json.corrupt-")) names.push_back(name);
  }
  return names;
}

// facts.json is a FIFO, a link, 20 MB or random bytes, and the journal does not know the meeting (it
// was set aside, or the kill came before the meeting reached it). The file is set aside and the
// meeting is rebuilt from its folder: both tracks' audio is queued and the meeting is finished.
TEST(RealJournal, AMeetingWhoseFactsCannotBeReadIsSentFromItsFolder) {
  const fs::path killed = killed_recording();
  const std::string id = only_meeting(killed / "queue");
  ASSERT_TRUE(meta::is_meeting_id(id));
  const fs::path elsewhere = killed / "elsewhere.json";
  fs::copy_file(killed / "queue" / id / "facts.json", elsewhere);

  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      // A link to facts that would read well: a link is never followed, whatever it names.
      {"a link", [](const fs::path& file, const fs::path& target) { fs::create_symlink(target, file); }},
      {"20 MB",
       [](const fs::path& file, const fs::path&) {
         std::ofstream(file).close();
         fs::resize_file(file, 20u << 20);
       }},
      {"random bytes",
       [](const fs::path& file, const fs::path&) {
         std::mt19937 bytes(57);
         std::ofstream out(file, std::ios::binary);
         for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(bytes()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = killed.string() + "-" + uuid_v4().substr(0, 8);
    fs::create_directories(dir);
    fs::copy(killed / "queue", dir / "queue", fs::copy_options::recursive);
    const fs::path file = dir / "queue" / id / "facts.json";
    fs::remove(file);
    c.plant(file, elsewhere);

    velmor::testing::LogLines log;
    JournalRig rig(dir);
    rig.restart(60'000);
    const auto row = rig.row(id);
    ASSERT_TRUE(row) << "the meeting was not entered in the journal";
    EXPECT_EQ(row->state, queue::MeetingState::closed);
    std::map<std::string, std::uint64_t> audio_ms;
    for (const auto& [track, n, start, duration] : rig.pieces(id)) audio_ms[track] += duration;
    EXPECT_GT(audio_ms["mic"], 3'000u);
    EXPECT_GT(audio_ms["call"], 3'000u);
    ASSERT_TRUE(rig.finish_body(id));
    EXPECT_EQ(rig.finish_body(id)->pieces, (formats::PieceCounts{1, 1}));
    const auto create = rig.journal->meeting_create_body(id);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->tracks, (std::vector<formats::Track>{formats::Track::mic, formats::Track::call}));
    EXPECT_TRUE(create->private_) << "whether it was private is lost with the facts";
    EXPECT_LE(create->started_at, rig.clock->now());

    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the unreadable file is still in place";
    EXPECT_EQ(set_aside_names(file.parent_path()).size(), 1u);
    EXPECT_EQ(log.count("a facts file could not be read: "), 1);
    EXPECT_EQ(log.count("finished from its folder"), 1);
    EXPECT_EQ(read_file(elsewhere), read_file(killed / "queue" / id / "facts.json")) << "the link's target";
  }
  fs::remove_all(killed);
}

// With the meeting in the journal, the journal's own record finishes it, and the file is set aside.
// Without an account to send it for, the meeting is named in the log and its folder stays whole; the
// next start that knows the account sends it.
TEST(RealJournal, AMeetingWithUnreadableFactsIsFinishedFromTheJournalOrKeptUntilItCanBeSent) {
  const fs::path killed = killed_recording();
  const std::string id = only_meeting(killed / "queue");
  const fs::path folder = killed / "queue" / id;
  {
    std::ofstream(folder / "facts.json", std::ios::trunc) << "\x01\x02 not facts";
    velmor::testing::LogLines log;
    JournalRig rig(killed);
    rig.keep_dir = true;
    rig.restart(60'000);
    EXPECT_EQ(rig.row(id)->state, queue::MeetingState::closed);
    EXPECT_EQ(log.count("a meeting has no usable facts: finished from the journal"), 1);
    EXPECT_EQ(set_aside_names(folder).size(), 1u);
  }

  const fs::path dir = killed.string() + "-unsent";
  fs::create_directories(dir);
  fs::copy(killed / "queue", dir / "queue", fs::copy_options::recursive);
  for (const auto& name : set_aside_names(dir / "queue" / id)) fs::remove(dir / "queue" / id / name);
  ASSERT_EQ(::mkfifo((dir / "queue" / id / "facts.json").c_str(), 0600), 0);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "queue")) files.push_back(entry.path());
  {
    velmor::testing::LogLines log;
    JournalRig rig(dir);
    rig.keep_dir = true;
    rig.at(60'000);
    rig.start();
    rig.controller->machine().user_id.clear();
    rig.controller->recover_journal();
    EXPECT_FALSE(rig.row(id)) << "entered with no account to send it for";
    EXPECT_EQ(log.count("meeting " + id + " could not be recovered from its folder"), 1);
    for (const auto& file : files) {
      if (file.filename() == "facts.json") continue;
      EXPECT_TRUE(fs::exists(file)) << file << " was removed";
    }
  }
  JournalRig rig(dir);
  rig.restart(120'000);
  ASSERT_TRUE(rig.row(id)) << "the next start did not send it";
  EXPECT_EQ(rig.row(id)->state, queue::MeetingState::closed);
  EXPECT_EQ(set_aside_names(dir / "queue" / id).size(), 1u);
  fs::remove_all(killed);
}

// The meeting's folder, or the whole data folder, swapped for a link to another folder mid-call: the
// facts are never written through the link, a write that fails is logged once however many events
// follow, and the stop still finishes the meeting in the journal.
TEST(RealJournal, AFolderSwappedForALinkMidCallIsNeverWrittenThrough) {
  for (bool whole_data_folder : {false, true}) {
    SCOPED_TRACE(whole_data_folder ? "the data folder" : "the meeting folder");
    const fs::path base =
        fs::temp_directory_path() / ("velmor-journal-swap-" + std::to_string(::getpid()) + "-" + uuid_v4());
    const fs::path other = base / "other";
    fs::create_directories(other);
    JournalRig rig(base / "data");
    rig.feed(0, event::CallStarted{call("k1")});
    const std::string id = rig.local_id();
    rig.record(0, 3'000);
    ASSERT_TRUE(fs::exists(rig.folder() / id / "facts.json"));

    const fs::path swapped = whole_data_folder ? rig.dir : rig.folder() / id;
    fs::rename(swapped, base / "moved");
    fs::create_directory_symlink(other, swapped);
    velmor::testing::LogLines log;
    rig.record(3'000, 4'000);
    rig.feed(4'000, event::MarkPrivate{});
    for (std::uint64_t t = 4'250; t < 6'000; t += 250) rig.tick(t);
    rig.control(6'000, ControlKind::Stop);

    EXPECT_TRUE(fs::is_empty(other)) << "written through the link";
    const fs::path real = whole_data_folder ? base / "moved" / "queue" / id : base / "moved";
    if (whole_data_folder) {
      // The data folder held since its first use is where everything still goes.
      EXPECT_EQ(log.count("the recording's facts could not be written"), 0);
    } else {
      EXPECT_EQ(log.count("the recording's facts could not be written"), 1);
      EXPECT_TRUE(fs::exists(real / "facts.json")) << "the facts before the swap are kept";
    }
    const auto row = rig.row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, queue::MeetingState::closed) << "the meeting is left recording";
    rig.journal.reset();
    rig.controller.reset();
    fs::remove(swapped);
    fs::rename(base / "moved", swapped);
    fs::remove_all(base);
  }
}

// The meeting's folder, or one of its track folders, swapped for a link to another folder between
// two pieces: the next piece is never created through the link. The writer's failure ends the
// recording and finishes the meeting rather than leaving it recording; the pieces closed before the
// swap stay queued, their files untouched in the folder that was moved away.
TEST(RealJournal, APieceIsNeverWrittenThroughAFolderSwappedForALink) {
  for (const std::string part : {"", "mic", "call"}) {
    SCOPED_TRACE(part.empty() ? "the meeting folder" : "the track folder " + part);
    const fs::path base =
        fs::temp_directory_path() / ("velmor-journal-pieces-" + std::to_string(::getpid()) + "-" + uuid_v4());
    const fs::path other = base / "other";
    fs::create_directories(other);
    JournalRig rig(base / "data");
    rig.feed(0, event::CallStarted{call("k1")});
    const std::string id = rig.local_id();
    rig.record(0, 3'000);
    rig.control(3'000, ControlKind::Pause);
    const auto before = rig.pieces(id);
    ASSERT_EQ(before.size(), 2u) << "the pause closes a piece of each track";

    const fs::path swapped = part.empty() ? rig.folder() / id : rig.folder() / id / part;
    fs::rename(swapped, base / "moved");
    fs::create_directory_symlink(other, swapped);
    velmor::testing::LogLines log;
    rig.control(3'500, ControlKind::Resume);
    // Past the gate's hold-back, so the next pieces are due.
    rig.record(3'500, 6'000);
    rig.tick(6'000);
    EXPECT_FALSE(rig.controller->capturing()) << "recording goes on with the writer failed";
    ASSERT_TRUE(rig.row(id));
    EXPECT_EQ(rig.row(id)->state, queue::MeetingState::closed) << "the meeting is left recording";
    rig.record(6'000, 7'000);
    rig.control(7'000, ControlKind::Stop);

    std::vector<fs::path> through;
    for (const auto& entry : fs::recursive_directory_iterator(other)) through.push_back(entry.path());
    EXPECT_TRUE(through.empty()) << "written through the link: " << through.front();
    EXPECT_EQ(log.count("the piece writer failed: piece file: "), 1);
    const auto after = rig.pieces(id);
    for (const auto& piece : before) EXPECT_TRUE(std::ranges::count(after, piece)) << "a piece was lost";
    for (const auto& [track, n, start, duration] : after) {
      EXPECT_FALSE(n > 0 && (part.empty() || part == track)) << track << " piece " << n << " after the swap";
    }
    const auto journal_pieces = rig.journal->meeting_pieces(id);

    rig.journal.reset();
    rig.controller.reset();
    fs::remove(swapped);
    fs::rename(base / "moved", swapped);
    for (const auto& piece : journal_pieces) EXPECT_TRUE(fs::exists(piece.path)) << piece.path << " is gone";
    fs::remove_all(base);
  }
}

// The meeting's folder removed, or moved away, in the middle of a call: the next tick sees it, the
// audio of the pieces that were open is lost, and the call goes on at once in new pieces in the
// folder made again, which the journal holds. The finish counts the pieces the journal holds and
// names the lost stretch; the moved folder is left as it is.
TEST(RealJournal, AMeetingFolderRemovedOrMovedMidCallGoesOnInANewOne) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    velmor::testing::LogLines log;
    JournalRig rig;
    rig.feed(0, event::CallStarted{call("k1")});
    const std::string id = rig.local_id();
    rig.tick(0);
    rig.record(0, 3'000);
    const fs::path folder = rig.folder() / id;
    const fs::path away = rig.folder() / (id + ".moved");
    if (moved) {
      fs::rename(folder, away);
    } else {
      fs::remove_all(folder);
    }
    rig.tick(3'000);
    EXPECT_TRUE(rig.controller->capturing()) << "the call is no longer recorded";
    EXPECT_EQ(log.count("the audio from 0 to 3000 ms was lost with the meeting's folder"), 1);
    EXPECT_TRUE(fs::is_directory(folder / "mic") && fs::is_directory(folder / "call"))
        << "the folder is not made again";
    rig.record(3'000, 8'000);
    rig.tick(8'000);
    rig.control(8'000, ControlKind::Stop);

    const auto row = rig.row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, queue::MeetingState::closed);
    const auto pieces = rig.pieces(id);
    EXPECT_EQ(pieces, (std::vector<Piece>{{"call", 1, 3'000, 5'000}, {"mic", 1, 3'000, 5'000}}));
    for (const auto& piece : rig.journal->meeting_pieces(id)) {
      EXPECT_TRUE(fs::exists(piece.path)) << piece.path;
      EXPECT_EQ(fs::path(piece.path).parent_path().parent_path(), folder);
    }
    const auto finish = rig.finish_body(id);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->pieces.mic, 2u) << "one past the highest piece the journal holds";
    EXPECT_EQ(finish->pieces.call, 2u);
    EXPECT_EQ(finish->meta.gaps, (std::vector<formats::Gap>{{0, 3'000, formats::GapWhy::crash}}));
    EXPECT_EQ(log.count("a closed piece could not be queued"), 0);
    for (const auto& notice : rig.controller->take_notices()) {
      EXPECT_NE(notice.tag, ControllerNotice::Tag::PieceNotQueued) << notice.text;
      EXPECT_NE(notice.tag, ControllerNotice::Tag::WriterFailed) << notice.text;
    }
    if (moved) {
      EXPECT_TRUE(fs::exists(away / "mic" / "0000.opus")) << "the moved folder was changed";
    }
  }
}

// A kill leaves the two tracks' last pieces cut at different places: here the call track's audio
// stops two seconds before the microphone's. When the call comes back, the crash gap starts where
// the call track stops, so neither track has a stretch that is neither audio nor gap.
TEST(RealJournal, TheCrashGapStartsWhereTheShorterTrackStops) {
  const fs::path dir =
      fs::temp_directory_path() / ("velmor-journal-crash-" + std::to_string(::getpid()) + "-" + uuid_v4());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    JournalRig recorder(dir);
    recorder.feed(0, event::CallStarted{call("k1")});
    recorder.record(0, 8'000);
    recorder.record(8'000, 10'000, capture::Track::mic);
    ::raise(SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recorder ended with " << status;

  JournalRig rig(dir);
  std::string id;
  for (const auto& entry : fs::directory_iterator(rig.folder())) id = entry.path().filename();
  rig.restart(12'000);
  std::map<std::string, std::uint64_t> track_end;
  for (const auto& [track, n, start, duration] : rig.pieces(id))
    track_end[track] = std::max(track_end[track], start + duration);
  ASSERT_EQ(track_end.size(), 2u) << "both tracks have repaired pieces";
  ASSERT_GT(track_end["mic"], track_end["call"] + 1'000) << "the kill left the call track shorter";

  rig.feed(12'500, event::CallStarted{call("k1")});
  const auto* continued = machine::current_recording(rig.controller->machine());
  ASSERT_NE(continued, nullptr) << "the call came back in time";
  ASSERT_EQ(continued->facts.gaps.size(), 1u);
  const formats::Gap gap = continued->facts.gaps.front();
  EXPECT_EQ(gap.why, formats::GapWhy::crash);
  EXPECT_EQ(gap.from_ms, track_end["call"]);
  EXPECT_EQ(gap.to_ms, 12'000u);

  rig.control(20'000, ControlKind::Stop);
  const auto finish = rig.finish_body(id);
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->meta.gaps, (std::vector<formats::Gap>{gap}));
}

// The upload worker's write that waits for the other program's lock, as long as the connection
// waits; it ends when the lock goes.
std::jthread waiting_worker(queue::Queue& journal) {
  return std::jthread([&journal] { journal.lift_holds(); });
}

// A journal another program holds for longer than the connection would wait, while the upload
// worker waits for it too: the stop is not held up, neither on the controller's thread nor where
// the pumps enter their pieces, and once the lock goes every piece and then the finish reach the
// journal. A recording that began while the journal was locked is entered as soon as it can be,
// before its end.
TEST(RealJournal, AJournalAnotherProgramLocksHoldsUpNeitherTheRecordingNorItsStop) {
  for (bool locked_at_start : {false, true}) {
    SCOPED_TRACE(locked_at_start ? "locked when the recording starts" : "locked while recording");
    JournalRig rig;
    rig.set_busy_timeout(std::chrono::seconds(600));
    std::optional<queue::testing::OtherProgramLock> lock;
    std::optional<std::jthread> worker;
    if (locked_at_start) {
      lock.emplace(rig.journal_file(), std::chrono::seconds(60));
      worker.emplace(waiting_worker(*rig.journal));
    }
    rig.feed(0, event::RecordNow{});
    const std::string id = rig.local_id();
    rig.record(0, 3'000);
    rig.control(3'000, ControlKind::Pause);
    if (locked_at_start) {
      ASSERT_TRUE(lock->error().empty()) << lock->error();
      ASSERT_TRUE(lock->release()) << "the start waited for the journal";
      worker.reset();
      rig.tick(3'000);
      ASSERT_TRUE(rig.row(id)) << "the meeting is entered once the journal can take it";
      ASSERT_EQ(rig.pieces(id).size(), 1u) << "and so is the piece it refused";
    } else {
      ASSERT_EQ(rig.pieces(id).size(), 1u);
    }
    lock.emplace(rig.journal_file(), std::chrono::seconds(60));
    ASSERT_TRUE(lock->error().empty()) << lock->error();
    worker.emplace(waiting_worker(*rig.journal));

    rig.control(4'000, ControlKind::Resume);
    rig.record(4'000, 7'000);
    rig.control(7'000, ControlKind::Pause);
    rig.control(8'000, ControlKind::Resume);
    rig.record(8'000, 10'000);
    rig.control(10'000, ControlKind::Stop);
    EXPECT_FALSE(machine::status(rig.controller->machine())) << "the recording is over";
    ASSERT_TRUE(lock->held()) << "the stop waited for the journal";
    rig.tick(15'000);
    EXPECT_EQ(rig.row(id)->state, queue::MeetingState::recording) << "nothing got past the lock";
    EXPECT_EQ(rig.controller->finishes_to_store(), std::vector<std::string>{id});
    EXPECT_TRUE(fs::exists(rig.folder() / id / "facts.json")) << "kept for the next start until then";

    ASSERT_TRUE(lock->release()) << "the tick waited for the journal";
    worker.reset();
    rig.tick(20'000);
    EXPECT_EQ(rig.pieces(id),
              (std::vector<Piece>{{"mic", 0, 0, 3'000}, {"mic", 1, 4'000, 3'000}, {"mic", 2, 8'000, 2'000}}));
    EXPECT_EQ(rig.row(id)->state, queue::MeetingState::closed);
    const auto finish = rig.finish_body(id);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->ended_at, kWall0 + std::chrono::milliseconds(10'000));
    EXPECT_TRUE(rig.controller->finishes_to_store().empty());
    EXPECT_FALSE(fs::exists(rig.folder() / id / "facts.json"));
  }
}

// The program ends while another program holds the journal: the end does not wait for it, and
// the next start takes up the pieces and the finish from the meeting's folder.
TEST(RealJournal, AnEndUnderALockedJournalLeavesItsWritesToTheNextStart) {
  JournalRig rig;
  rig.set_busy_timeout(std::chrono::seconds(600));
  rig.feed(0, event::CallStarted{call("k1")});
  const std::string id = rig.local_id();
  rig.record(0, 3'000);
  queue::testing::OtherProgramLock lock(rig.journal_file(), std::chrono::seconds(60));
  ASSERT_TRUE(lock.error().empty()) << lock.error();
  std::jthread worker = waiting_worker(*rig.journal);
  rig.record(3'000, 6'000);
  rig.control(6'000, ControlKind::Stop);
  rig.controller->halt();
  ASSERT_TRUE(lock.held()) << "the end waited for the journal";
  EXPECT_EQ(rig.controller->finishes_to_store(), std::vector<std::string>{id});
  EXPECT_TRUE(fs::exists(rig.folder() / id / "facts.json")) << "kept for the next start";
  ASSERT_TRUE(lock.release());
  worker.join();

  // Later than a continuation could come: the meeting is finished from its folder.
  rig.restart(3'600'000);
  EXPECT_EQ(rig.pieces(id), (std::vector<Piece>{{"call", 0, 0, 6'000}, {"mic", 0, 0, 6'000}}));
  EXPECT_EQ(rig.row(id)->state, queue::MeetingState::closed);
  const auto finish = rig.finish_body(id);
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->ended_at, kWall0 + std::chrono::milliseconds(6'000));
}

}  // namespace
}  // namespace velmor::session::controller
