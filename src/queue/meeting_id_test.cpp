#include "queue/meeting_id.h"

#include <gtest/gtest.h>

#include <fstream>

#include "queue/files.h"
#include "queue/testing/journal_fixture.h"
#include "queue/worker.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

namespace velmor::queue {
namespace {

using capture::Track;
using testing::JournalTest;
using testing::meeting_id;

TEST(MeetingId, ALowerCaseUuidNamesItsFolderAndTheErrorQuotesWithEscapes) {
  const std::string id = uuid_v4();
  EXPECT_TRUE(check_meeting_id(id));
  EXPECT_EQ(meeting_folder("/q", id).value(), std::filesystem::path("/q") / id);
  EXPECT_EQ(check_meeting_id("a\"b\\c\n").error().text(), R"("a\"b\\c\n" is not a usable meeting id)");
}

// A piece is checked against the queue folder and its meeting's id without the meeting's folder
// built: the answer must be the one for the folder itself, whatever the queue folder's spelling.
TEST(MeetingId, APieceIsInsideItsMeetingsFolderByTheIdAsByTheFolder) {
  const std::string id = meeting_id(1);
  const std::string other = meeting_id(2);
  struct Case {
    std::filesystem::path queue;
    std::filesystem::path piece;
    bool inside;
  };
  const Case cases[] = {
      {"/q", "/q/" + id + "/mic/0000.opus", true},
      {"/q/", "/q/" + id + "/mic/0000.opus", true},
      {"/q", "/q//" + id + "//mic/0000.opus", true},
      {"/q/./", "/q/./" + id + "/mic/0000.opus", true},
      {"q", "q/" + id + "/0000.opus", true},
      {"/q", "/q/" + id, false},
      {"/q", "/q/" + id + "/", true},
      {"/q", "/q/" + other + "/mic/0000.opus", false},
      {"/q", "/q/" + id + "x/mic/0000.opus", false},
      {"/q", "/q/" + id + "/../" + id + "/mic/0000.opus", false},
      {"/q", "/q/" + id + "/mic/../0000.opus", false},
      {"/q/../q", "/q/../q/" + id + "/mic/0000.opus", false},
      {"/q", "/r/" + id + "/mic/0000.opus", false},
      {"/q", "/q", false},
      {"/q", id + "/mic/0000.opus", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker::lies_inside(c.queue, id, c.piece), c.inside) << c.queue << " " << c.piece;
    EXPECT_EQ(worker::lies_inside(c.queue / id, c.piece), c.inside) << c.queue << " " << c.piece;
  }
}

// The folder an id would name if it were taken, holding a piece file and an empty track folder:
// whatever wrongly accepts the id deletes one or the other.
class RefusedIds : public JournalTest {
 protected:
  struct Victim {
    std::filesystem::path piece;
    std::filesystem::path empty_track;
    bool intact() const { return std::filesystem::exists(piece) && std::filesystem::exists(empty_track); }
  };
  Victim plant(const std::string& id) {
    const auto root = folder() / id;
    std::filesystem::create_directories(root / "mic");
    std::filesystem::create_directories(root / "call");
    Victim victim{root / "mic" / "0000.opus", root / "call"};
    std::ofstream(victim.piece) << "piece";
    return victim;
  }
  // A journal row for the id as only a damaged or foreign journal could hold it.
  void insert_row(const std::string& id, const Victim& victim, const std::string& columns) {
    exec(
        "INSERT INTO meetings (local_id, account_user_id, state, create_body, created_at, updated_at) "
        "VALUES ('" +
        id + "', 'u1', 'finished', '{}', 1, 1)");
    exec("UPDATE meetings SET " + columns + " WHERE local_id = '" + id + "'");
    exec(
        "INSERT INTO pieces (local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state) "
        "VALUES ('" +
        id + "', 'mic', 0, '" + victim.piece.string() + "', 5, '" + *worker::file_sha256(victim.piece) +
        "', 0, 0, 'confirmed')");
  }
};

TEST_F(RefusedIds, EveryEntryPointThatJoinsAPathRefusesThemAndTouchesNothing) {
  const std::string upper = "0A1B2C3D-0000-4000-8000-00000000000F";
  for (const std::string& id :
       {upper, std::string("../x"), std::string(), meeting_id(1) + "0", std::string("m1")}) {
    const std::string refusal = "\"" + id + "\" is not a usable meeting id";
    const Victim victim = plant(id);
    velmor::testing::LogLines logs;

    const ClosedPiece piece{Track::mic, 0, victim.piece, 5, "sha", 0, 600'000};
    for (const auto& [entry, answer] :
         {std::pair{"add_meeting", queue_->add_meeting(testing::new_meeting(id))},
          {"add_piece", queue_->add_piece(id, piece)},
          {"discard_meeting", queue_->discard_meeting(id)}}) {
      ASSERT_FALSE(answer) << entry << " took " << id;
      EXPECT_EQ(answer.error().text(), refusal) << entry;
    }
    auto named = queue_->meeting_folder(id);
    ASSERT_FALSE(named) << "meeting_folder took " << id;
    EXPECT_EQ(named.error().text(), refusal);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meetings"), 0) << id;

    worker::delete_piece_files(folder(), id, {victim.piece});
    EXPECT_FALSE(worker::delete_meeting_folder(folder(), id, {victim.piece})) << id;
    worker::remove_track_folder(folder(), id);
    EXPECT_TRUE(victim.intact()) << "a clean-up took " << id;

    // Start-up repairs: a pending discard loses its folder, a confirmed piece its file.
    insert_row(id, victim, "discard_pending = 1, server_id = 's1'");
    open_queue();
    EXPECT_TRUE(victim.intact()) << "the start-up repairs took " << id;
    exec("DELETE FROM meetings");

    // A sent meeting loses its emptied track folders.
    insert_row(id, victim, "finish_sent = 1");
    ASSERT_TRUE(worker::check_meeting_sent(*queue_, id));
    EXPECT_EQ(text("SELECT state FROM meetings"), "done") << id;
    EXPECT_TRUE(victim.intact()) << "the sent check took " << id;
    exec("DELETE FROM meetings");

    // The open's check of confirmed pieces looks only into the folders of usable ids, so it has no
    // refusal of its own to log.
    EXPECT_EQ(logs.count("a meeting's files were left untouched: " + refusal), 5) << id;
  }

  // The same clean-up takes a usable id's folder, so the refusals above are the check's doing.
  const Victim usable = plant(meeting_id(1));
  EXPECT_TRUE(worker::delete_meeting_folder(folder(), meeting_id(1), {usable.piece}));
  EXPECT_FALSE(std::filesystem::exists(usable.piece));
}

}  // namespace
}  // namespace velmor::queue
