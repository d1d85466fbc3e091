#include "session/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "session/controller.h"
#include "session/real_parts.h"
#include "session/testing/fakes.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

namespace velmor::session::controller {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using formats::Track;
using testing::FakeQueue;
using testing::FakeRepair;
using velmor::testing::LogLines;

constexpr std::uint64_t kRecoveryT0 = 50'000'000;
const UtcTime kRecoveryWall0 = UtcTime(std::chrono::seconds(1'800'000'000));

struct Tree {
  fs::path folder =
      fs::temp_directory_path() / ("velmor-recovery-" + std::to_string(::getpid()) + "-" + uuid_v4());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kRecoveryT0, kRecoveryWall0 + 10h);
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<PieceRepair> repair;
  std::shared_ptr<FakeRepair> fake_repair = std::make_shared<FakeRepair>();
  std::unique_ptr<SessionController> controller;

  explicit Tree(std::shared_ptr<PieceRepair> real_repair = nullptr) {
    fs::create_directories(folder);
    repair = real_repair ? real_repair : fake_repair;
    ControllerInputs in;
    in.machine.user_id = "user-1";
    in.machine.app_version = "1.4.0";
    in.queue_folder = folder;
    in.clock = clock;
    in.queue = queue;
    in.mic = std::make_shared<testing::FakeMic>();
    in.call = std::make_shared<testing::FakeCall>();
    in.mute_readers = std::make_shared<testing::FakeMuteReaders>();
    in.ask_window = std::make_shared<testing::FakeAskWindow>();
    in.open_writer = testing::fake_writer_opener(std::make_shared<testing::WriterLog>());
    in.repair = repair;
    in.free_space = [] { return std::optional<std::uint64_t>(1ULL << 40); };
    controller = std::make_unique<SessionController>(std::move(in));
  }
  ~Tree() {
    controller.reset();
    std::error_code error;
    fs::remove_all(folder, error);
  }

  formats::RecordingFacts facts(std::chrono::minutes started, std::vector<Track> tracks = {Track::mic}) {
    formats::RecordingFacts f;
    f.local_id = uuid_v4();
    f.account_user_id = "user-1";
    f.started_at = kRecoveryWall0 + started;
    f.tracks = std::move(tracks);
    f.app_version = "1.4.0";
    return f;
  }
  void write(const formats::RecordingFacts& f) { ASSERT_TRUE(meta::write_facts(folder, f)); }
  void in_journal(const formats::RecordingFacts& f, MeetingState state = MeetingState::recording) {
    auto& m = queue->meetings[f.local_id];
    m.account_user_id = f.account_user_id;
    m.create = meta::create_request(f);
    m.state = state;
    queue->order.push_back(f.local_id);
  }
  void piece_row(const std::string& id, Track track, std::uint32_t n, std::uint64_t start,
                 std::uint64_t duration) {
    queue->meetings[id].pieces.push_back({track, n, start, duration});
  }
  void file(const std::string& id, std::string_view track, std::string_view name,
            std::string_view bytes = "x") {
    fs::create_directories(folder / id / track);
    std::ofstream(folder / id / track / name) << bytes;
  }
  int position_of(const std::string& call) {
    auto it = std::ranges::find(queue->calls, call);
    return it == queue->calls.end() ? -1 : static_cast<int>(it - queue->calls.begin());
  }
  std::vector<JournalPiece> rows(const std::string& id) { return queue->meetings[id].pieces; }
};

TEST(Recovery, OlderMeetingsAreFinishedAndTheNewestIsHandedToTheMachine) {
  Tree tree;
  auto older = tree.facts(0min);
  auto newer = tree.facts(60min);
  tree.write(newer);
  tree.write(older);
  tree.in_journal(older);
  // The journal lost the newer one: it is entered again before anything else happens to it.
  tree.controller->recover_journal();

  EXPECT_EQ(tree.queue->meetings[older.local_id].state, MeetingState::closed);
  EXPECT_FALSE(fs::exists(tree.folder / older.local_id / "facts.json"));
  ASSERT_GE(tree.position_of("add_meeting " + newer.local_id), 0);
  // The newer one goes to the machine last; an in-person meeting cannot continue, so it finishes it.
  const int older_closed = tree.position_of("close_meeting " + older.local_id);
  const int newer_closed = tree.position_of("close_meeting " + newer.local_id);
  ASSERT_GE(older_closed, 0);
  EXPECT_GT(newer_closed, older_closed);
  EXPECT_FALSE(tree.controller->machine().unfinished_facts);
}

TEST(Recovery, JournalMeetingsWithoutFactsAreFinishedFromTheCreateBody) {
  LogLines logs;
  Tree tree;
  auto from_file = tree.facts(0min);
  tree.write(from_file);
  tree.in_journal(from_file);
  auto no_file = tree.facts(120min);  // newer, but rebuilt from the journal: always finished
  tree.in_journal(no_file);
  tree.queue->meetings[no_file.local_id].private_pending = true;
  auto unreadable = tree.facts(130min);
  tree.in_journal(unreadable);
  tree.queue->unreadable_bodies.insert(unreadable.local_id);
  auto closed = tree.facts(10min);
  tree.write(closed);
  tree.in_journal(closed, MeetingState::closed);

  tree.controller->recover_journal();

  const auto& finished = tree.queue->meetings[no_file.local_id];
  EXPECT_EQ(finished.state, MeetingState::closed);
  ASSERT_TRUE(finished.finish);
  EXPECT_EQ(logs.count("a meeting has no usable facts: finished from the journal"), 1);
  EXPECT_EQ(logs.count("a meeting's create body could not be read from the journal"), 1);
  EXPECT_EQ(tree.queue->meetings[unreadable.local_id].state, MeetingState::recording);
  // A stale facts file of a meeting the journal closed is removed and nothing else happens.
  EXPECT_FALSE(fs::exists(tree.folder / closed.local_id / "facts.json"));
  EXPECT_EQ(tree.position_of("close_meeting " + closed.local_id), -1);

  const auto rebuilt = facts_from_create_body("id", "u", meta::create_request(no_file), true);
  EXPECT_TRUE(rebuilt.private_);
  EXPECT_EQ(rebuilt.input_device, "Default microphone");
  EXPECT_EQ(rebuilt.origin_mono_ms, 0u);
}

TEST(Recovery, FactsFileInAnotherMeetingsFolderIsLeftAlone) {
  LogLines logs;
  Tree tree;
  auto facts = tree.facts(0min);
  const std::string elsewhere = uuid_v4();
  fs::create_directories(tree.folder / elsewhere);
  std::ofstream(tree.folder / elsewhere / "facts.json") << formats::write_recording_facts_pretty(facts);
  tree.controller->recover_journal();
  EXPECT_EQ(logs.count("a facts file sits in another meeting's folder: ignored"), 1);
  EXPECT_TRUE(fs::exists(tree.folder / elsewhere / "facts.json"));
  EXPECT_TRUE(tree.queue->calls.empty());
}

// A kill during a meeting's first facts write leaves its folder empty, or holding only the stale
// temporary file; recovery takes the folder away. A folder holding anything else stays.
TEST(Recovery, AMeetingFolderLeftEmptyByTheFirstFactsWriteIsRemoved) {
  Tree tree;
  const std::string empty = uuid_v4();
  const std::string with_temporary = uuid_v4();
  const std::string with_piece = uuid_v4();
  fs::create_directories(tree.folder / empty / "mic");
  fs::create_directories(tree.folder / with_temporary);
  const auto temporary = tree.folder / with_temporary / ".facts.json.tmp-0badc0de";
  std::ofstream(temporary) << "{";
  fs::last_write_time(temporary, fs::file_time_type::clock::now() - 1h);
  tree.file(with_piece, "mic", "000001.ogg");
  fs::create_directories(tree.folder / "not-a-meeting");

  tree.controller->recover_journal();

  EXPECT_FALSE(fs::exists(tree.folder / empty));
  EXPECT_FALSE(fs::exists(tree.folder / with_temporary));
  EXPECT_TRUE(fs::exists(tree.folder / with_piece / "mic" / "000001.ogg"));
  EXPECT_TRUE(fs::exists(tree.folder / "not-a-meeting"));
}

TEST(Recovery, PieceFilesTheJournalLacksAreRepairedAndQueued) {
  LogLines logs;
  Tree tree;
  auto facts = tree.facts(0min);
  tree.in_journal(facts);
  tree.piece_row(facts.local_id, Track::mic, 0, 0, 1000);
  tree.piece_row(facts.local_id, Track::mic, 1, 1000, 1000);
  for (auto name : {"0000.opus", "0001.opus", "0002.opus", "notes.txt", "x.opus", "0007.opus", "+7.opus",
                    "0009.opus", "0010.opus"}) {
    tree.file(facts.local_id, "mic", name);
  }
  tree.fake_repair->not_ogg.insert("0009.opus");
  tree.fake_repair->broken.insert("0010.opus");
  facts.pieces = {{Track::mic, 0, 0, 1000},
                  {Track::mic, 1, 1000, 1000}};  // as the journal's rows were merged

  tree.controller->recover_pieces(facts);

  EXPECT_EQ(tree.fake_repair->scanned.size(), 4u)
      << "2, one of the two 7s, 9 and 10; never notes.txt or x.opus";
  EXPECT_EQ(logs.count("two piece files have the number 7"), 1);
  EXPECT_EQ(logs.count("a piece file is not an Ogg stream: left alone"), 1);
  EXPECT_EQ(logs.count("a piece could not be recovered: piece file: cut off"), 1);
  const auto rows = tree.rows(facts.local_id);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].n, 2u);
  EXPECT_EQ(rows[2].start_offset_ms, 2000u) << "where piece 1 ends";
  EXPECT_EQ(rows[3].n, 7u);
  EXPECT_EQ(rows[3].start_offset_ms, 2700u);
  EXPECT_EQ(facts.pieces.size(), 4u);
}

TEST(Recovery, SilentTwinsFillNumbersOnlyTheOtherTrackHas) {
  Tree tree;
  auto facts = tree.facts(0min, {Track::mic, Track::call});
  tree.in_journal(facts);
  tree.piece_row(facts.local_id, Track::call, 0, 0, 1000);
  tree.piece_row(facts.local_id, Track::call, 1, 1000, 1000);
  tree.piece_row(facts.local_id, Track::call, 2, 2000, 1000);
  tree.piece_row(facts.local_id, Track::mic, 0, 0, 1000);
  tree.file(facts.local_id, "mic", "0002.opus");  // its own file: repaired, not replaced
  tree.fake_repair->not_ogg.insert("0002.opus");

  tree.controller->recover_pieces(facts);

  EXPECT_EQ(tree.fake_repair->silent, std::vector<std::string>{"mic/0001.opus"});
  ASSERT_EQ(facts.pieces.size(), 1u);
  EXPECT_EQ(facts.pieces[0].n, 1u);
  EXPECT_EQ(facts.pieces[0].start_offset_ms, 1000u);
  EXPECT_EQ(facts.pieces[0].duration_ms, 20u);

  Tree mic_only;
  auto solo = mic_only.facts(0min, {Track::mic});
  mic_only.in_journal(solo);
  mic_only.piece_row(solo.local_id, Track::call, 0, 0, 1000);
  mic_only.controller->recover_pieces(solo);
  EXPECT_TRUE(mic_only.fake_repair->silent.empty());
}

// A piece cut off in the middle of a page, as a crash leaves it, is repaired by the real scan.
TEST(Recovery, TruncatedPieceIsRepairedFromDisk) {
  Tree tree(piece_file_repair());
  auto facts = tree.facts(0min);
  tree.in_journal(facts);
  const fs::path meeting = tree.folder / facts.local_id;
  {
    auto writer = piece_writer_opener()(meeting, {Track::mic}, 0, WriterConfig{}, 0);
    ASSERT_TRUE(writer) << writer.error().text();
    std::vector<float> tone(48'000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
    for (std::uint64_t s = 0; s < 3; ++s) {
      ASSERT_TRUE((*writer)->write_chunk(capture::AudioChunk{tone, s * 1000, 48'000, capture::Track::mic}));
    }
    ASSERT_TRUE((*writer)->finish(3000));
  }
  const fs::path piece = meeting / "mic" / "0000.opus";
  ASSERT_TRUE(fs::exists(piece));
  fs::resize_file(piece, fs::file_size(piece) - 37);

  tree.controller->recover_pieces(facts);

  const auto rows = tree.rows(facts.local_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].duration_ms, 0u);
  EXPECT_LE(rows[0].duration_ms, 3000u);
  EXPECT_EQ(rows[0].start_offset_ms, 0u);
}

}  // namespace
}  // namespace velmor::session::controller
