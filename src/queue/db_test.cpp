#include "queue/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "queue/files.h"
#include "queue/testing/journal_fixture.h"
#include "queue/testing/other_program_lock.h"
#include "util/testing/log_lines.h"

namespace velmor::queue {
namespace {

using capture::Track;
using testing::JournalTest;
using testing::meeting_id;
using testing::TempDir;
using velmor::testing::LogLines;

// Runs SQL on a file through sqlite3 itself, as another program would see it.
void raw_exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything in the journal's folder whose name starts with `prefix`.
std::vector<std::string> names_starting(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kVersion1 =
    "CREATE TABLE meetings (local_id TEXT PRIMARY KEY, account_user_id TEXT NOT NULL, server_id TEXT, state "
    "TEXT "
    "NOT NULL CHECK (state IN ('recording','closed','finished','discarded','done')), create_body TEXT NOT "
    "NULL, "
    "finish_body TEXT, private_pending INTEGER NOT NULL DEFAULT 0, discard_pending INTEGER NOT NULL DEFAULT "
    "0, title "
    "TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL DEFAULT "
    "0, "
    "last_error TEXT, held TEXT, create_tried INTEGER NOT NULL DEFAULT 0, finish_sent INTEGER NOT NULL "
    "DEFAULT 0, "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE pieces (local_id TEXT NOT NULL REFERENCES meetings(local_id) ON DELETE CASCADE, track TEXT "
    "NOT "
    "NULL CHECK (track IN ('mic','call')), n INTEGER NOT NULL, path TEXT NOT NULL, bytes INTEGER NOT NULL, "
    "sha256 "
    "TEXT NOT NULL, start_offset_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL, state TEXT NOT NULL "
    "CHECK (state "
    "IN ('closed','confirmed')), link_json TEXT, link_expires_at INTEGER, attempts INTEGER NOT NULL DEFAULT "
    "0, "
    "next_attempt_at INTEGER NOT NULL DEFAULT 0, last_error TEXT, held TEXT, PRIMARY KEY (local_id, track, "
    "n));"
    "CREATE TABLE accounts (user_id TEXT PRIMARY KEY, email TEXT NOT NULL);"
    "INSERT INTO meetings (local_id, account_user_id, state, create_body, created_at, updated_at) VALUES "
    "('00000000-0000-4000-8000-000000000001', 'u1', 'closed', '{}', 1, 1), "
    "('00000000-0000-4000-8000-000000000002', 'u1', 'recording', '{}', 2, 2);"
    "PRAGMA user_version = 1;";

TEST(Open, NewFileEndsAtVersionTwoWithTheConnectionSettings) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto journal = dir.path() / "data" / "queue.sqlite3";
  auto queue = db::open(journal, dir.path() / "data" / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "queue"));
  (*queue)->with_journal([](sqlite::Connection& c) {
    auto read = [&](const char* sql) {
      auto statement = c.prepare(sql);
      EXPECT_TRUE(statement && statement->step().value_or(false)) << sql;
      auto value = statement->int64(0);
      return value ? *value : -1;
    };
    EXPECT_EQ(read("PRAGMA user_version"), 2);
    EXPECT_EQ(read("PRAGMA synchronous"), 2);  // FULL
    EXPECT_EQ(read("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(read("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(
        read("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('meetings', 'pieces', "
             "'accounts')"),
        3);
    EXPECT_EQ(read("SELECT COUNT(*) FROM pragma_table_info('meetings') WHERE name = 'discard_sent'"), 1);
    auto mode = c.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step().value_or(false));
    EXPECT_EQ(mode->text(0).value_or(""), "wal");
  });
}

// The journal holds signed upload links and e-mail addresses: the file and its -wal and -shm are
// the user's alone whatever the umask, and a file an older build made readable is narrowed.
TEST(Open, TheJournalAndItsSideFilesArePrivateWhateverTheUmask) {
  for (bool older_file : {false, true}) {
    TempDir dir;
    auto journal = dir.path() / "queue.sqlite3";
    if (older_file) {
      raw_exec(journal, "PRAGMA user_version = 0;");
      std::filesystem::permissions(journal, std::filesystem::perms(0644));
    }
    const mode_t before = ::umask(0);
    auto queue =
        db::open(journal, dir.path() / "queue", nullptr, std::make_shared<ManualClock>(), std::nullopt);
    ::umask(before);
    ASSERT_TRUE(queue) << queue.error().text();
    ASSERT_TRUE((*queue)->add_meeting(testing::new_meeting(meeting_id(1))));
    for (const char* name : {"queue.sqlite3", "queue.sqlite3-wal", "queue.sqlite3-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
      EXPECT_EQ(std::filesystem::status(dir.path() / name).permissions(), std::filesystem::perms(0600))
          << name << (older_file ? " of an older journal" : " of a new journal");
    }
  }
}

TEST(Open, VersionOneGainsDiscardSentInEveryRow) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  raw_exec(journal, kVersion1);
  auto queue =
      db::open(journal, dir.path() / "queue", nullptr, std::make_shared<ManualClock>(), std::nullopt);
  ASSERT_TRUE(queue) << queue.error().text();
  auto rows = (*queue)->with_journal([](sqlite::Connection& c) { return db::all_meetings(c); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);
  for (const auto& row : *rows) EXPECT_FALSE(row.discard_sent) << row.local_id;
  EXPECT_EQ((*queue)->with_journal([](sqlite::Connection& c) { return db::user_version(c); }).value_or(-1),
            2);
}

// The indexes over pending rows come with every open, also to a journal made before them, and
// change neither its version nor what a program that knows nothing of them may write into it.
TEST(Open, AnOlderJournalGainsTheIndexesAndStaysReadableWithoutThem) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  raw_exec(journal, kVersion1);
  auto index_count = [](Queue& queue) {
    return queue
        .with_journal([](sqlite::Connection& c) -> QueueResult<std::int64_t> {
          auto s = c.prepare(
              "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('meetings_work_left', "
              "'pieces_closed', 'meetings_held', 'pieces_held')");
          if (!s || !s->step().value_or(false)) return 0;
          return from_sql(s->int64(0));
        })
        .value_or(-1);
  };
  {
    auto queue =
        db::open(journal, dir.path() / "queue", nullptr, std::make_shared<ManualClock>(), std::nullopt);
    ASSERT_TRUE(queue) << queue.error().text();
    EXPECT_EQ(index_count(**queue), 4);
    EXPECT_EQ((*queue)->with_journal([](sqlite::Connection& c) { return db::user_version(c); }).value_or(-1),
              2);
  }
  // Another writer (a build without the indexes) finishes the first meeting and adds a third.
  raw_exec(
      journal,
      "UPDATE meetings SET state = 'done' WHERE local_id = '" + meeting_id(1) +
          "'; INSERT INTO meetings (local_id, account_user_id, state, create_body, created_at, updated_at) "
          "VALUES ('" +
          meeting_id(3) + "', 'u1', 'closed', '{}', 3, 3);");
  auto queue =
      db::open(journal, dir.path() / "queue", nullptr, std::make_shared<ManualClock>(), std::nullopt);
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_EQ((*queue)->pending_meeting_ids().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{meeting_id(2), meeting_id(3)}));
}

// The indexes only make reads quicker: a journal where one cannot be made still opens and works.
TEST(Open, AJournalWhoseIndexCannotBeMadeStillOpens) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  raw_exec(journal, std::string(kVersion1) + "CREATE TABLE pieces_closed (x);");
  LogLines logs;
  auto queue =
      db::open(journal, dir.path() / "queue", nullptr, std::make_shared<ManualClock>(), std::nullopt);
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_EQ((*queue)->pending_meeting_ids().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{meeting_id(1), meeting_id(2)}));
  ASSERT_EQ(logs.entries().size(), 1U);
  EXPECT_TRUE(logs.entries()[0].message.starts_with("the queue journal's indexes could not be made: "));
  EXPECT_EQ(logs.entries()[0].level, log::Level::warn);
}

TEST(Open, NewerFileIsRefusedUntouched) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  raw_exec(journal, "PRAGMA journal_mode = DELETE; CREATE TABLE later (x); PRAGMA user_version = 3;");
  const std::string before = file_bytes(journal);
  auto queue =
      db::open(journal, dir.path() / "queue", nullptr, std::make_shared<ManualClock>(), std::nullopt);
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().kind(), QueueError::Kind::Invalid);
  EXPECT_EQ(queue.error().text(), "the queue journal is version 3, this app reads up to 2");
  EXPECT_TRUE(file_bytes(journal) == before) << "the file changed";
  EXPECT_TRUE(names_starting(dir.path(), "queue.sqlite3.").empty()) << "a newer journal is not set aside";
}

TEST(Open, ADamagedJournalIsSetAsideAndAFreshOneStarted) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& journal)> damage;
  };
  const std::vector<Case> cases = {
      {"garbage",
       [](const std::filesystem::path& journal) { std::ofstream(journal) << std::string(5000, 'x'); }},
      {"truncated",
       [](const std::filesystem::path& journal) {
         raw_exec(
             journal,
             "PRAGMA journal_mode = DELETE; CREATE TABLE t (x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
             "SELECT i + 1 FROM c WHERE i < 2000) INSERT INTO t SELECT randomblob(200) FROM c;");
         std::filesystem::resize_file(journal, 8192);
       }},
      {"a folder", [](const std::filesystem::path& journal) { std::filesystem::create_directory(journal); }},
      {"a link",
       [](const std::filesystem::path& journal) {
         std::filesystem::create_symlink(journal.parent_path() / "elsewhere.sqlite3", journal);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto journal = dir.path() / "queue.sqlite3";
    c.damage(journal);
    auto clock = std::make_shared<ManualClock>(0, UtcTime(std::chrono::milliseconds(1'741'943'702'123)));
    LogLines logs;
    auto queue = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
    ASSERT_TRUE(queue) << c.name << ": " << queue.error().text();
    const std::string aside = "queue.sqlite3.corrupt-20250314T091502123Z";
    EXPECT_EQ((*queue)->set_aside_journal(), aside) << c.name;
    EXPECT_EQ(names_starting(dir.path(), "queue.sqlite3."), (std::vector<std::string>{aside})) << c.name;
    EXPECT_EQ(logs.count("the queue journal could not be read; set aside as " + aside + ", started again"), 1)
        << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(journal))) << c.name;
    EXPECT_TRUE((*queue)->add_meeting(testing::new_meeting(meeting_id(1)))) << c.name;
  }
}

TEST(Open, AHealthyJournalIsNotSetAside) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  auto clock = std::make_shared<ManualClock>();
  {
    auto first = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->add_meeting(testing::new_meeting(meeting_id(1))));
  }
  auto again = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE((*again)->set_aside_journal());
  EXPECT_TRUE(names_starting(dir.path(), "queue.sqlite3.").empty());
  EXPECT_TRUE((*again)->meeting(meeting_id(1)).value_or(std::nullopt));
}

TEST(Close, ACleanQuitLeavesTheJournalAsOneFileWithEveryRow) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  auto clock = std::make_shared<ManualClock>();
  auto queue = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(queue);
  ASSERT_TRUE((*queue)->add_meeting(testing::new_meeting(meeting_id(1))));
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "queue.sqlite3-wal"));
  auto keeper = *queue;  // other parts still hold the queue on the way out
  (*queue)->close();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "queue.sqlite3-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "queue.sqlite3-shm"));
  auto late = keeper->add_meeting(testing::new_meeting(meeting_id(2)));
  ASSERT_FALSE(late) << "a closed journal takes no more writes";
  EXPECT_EQ(late.error().kind(), QueueError::Kind::Sql);
  keeper->close();  // twice is harmless

  raw_exec(journal, "SELECT 1");  // another program sees the row without any side file
  auto reopened = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->meeting(meeting_id(1)).value_or(std::nullopt));
  EXPECT_FALSE((*reopened)->meeting(meeting_id(2)).value_or(std::nullopt));
}

TEST(Close, ComesAfterTheStepThatRunsAndNeverUnderIt) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  auto clock = std::make_shared<ManualClock>();
  auto opened = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(opened);
  auto queue = *opened;

  // A step that outlasts the wait: the journal stays open under it.
  {
    std::lock_guard step(queue->pass_lock());
    queue->close(std::chrono::milliseconds(20));
    EXPECT_TRUE(queue->add_meeting(testing::new_meeting(meeting_id(1))));
  }

  // A step that ends meanwhile writes what it learnt before the journal closes. It ends only once
  // the close waits for it, however slowly the close gets there.
  std::promise<void> running;
  std::thread step([&] {
    std::lock_guard pass(queue->pass_lock());
    running.set_value();
    EXPECT_TRUE(velmor::testing::eventually([&] { return queue->close_waiting(); }));
    EXPECT_TRUE(queue->add_meeting(testing::new_meeting(meeting_id(2))));
  });
  running.get_future().wait();
  queue->close(std::chrono::seconds(60));
  step.join();
  EXPECT_FALSE(queue->add_meeting(testing::new_meeting(meeting_id(3)))) << "the journal was not closed";

  auto reopened = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->meeting(meeting_id(1)).value_or(std::nullopt));
  EXPECT_TRUE((*reopened)->meeting(meeting_id(2)).value_or(std::nullopt));
}

// Another program holds the journal at quit: the close does not wait for it (the write-ahead log
// then stays, and the next open takes it up with every row).
TEST(Close, UnderAnotherProgramsLockDoesNotWaitForIt) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  auto clock = std::make_shared<ManualClock>();
  auto opened = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(opened);
  auto queue = *opened;
  ASSERT_TRUE(queue->add_meeting(testing::new_meeting(meeting_id(1))));
  queue->with_journal([](sqlite::Connection& c) { return c.exec("PRAGMA busy_timeout = 600000"); });
  testing::OtherProgramLock lock(journal, std::chrono::seconds(120));
  ASSERT_TRUE(lock.error().empty()) << lock.error();
  queue->close();
  EXPECT_TRUE(lock.held()) << "the close waited for the other program";
  EXPECT_FALSE(queue->add_meeting(testing::new_meeting(meeting_id(2)))) << "the journal was not closed";
  ASSERT_TRUE(lock.release());

  auto reopened = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->meeting(meeting_id(1)).value_or(std::nullopt));
}

// Another program holds the whole journal for a moment as the program starts (as the last run's
// connection does while it folds its write-ahead log on the way out): the open waits for it, as
// every later statement does, rather than failing on its first statement. Closed cleanly after,
// the journal is one file again.
TEST(Open, WaitsForAnotherProgramThatHoldsTheJournalForAMoment) {
  TempDir dir;
  auto journal = dir.path() / "queue.sqlite3";
  auto clock = std::make_shared<ManualClock>();
  {
    auto first = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE((*first)->add_meeting(testing::new_meeting(meeting_id(1))));
    (*first)->close();
  }
  testing::OtherProgramLock lock(journal, std::chrono::seconds(120), testing::Holds::everything);
  ASSERT_TRUE(lock.error().empty()) << lock.error();
  ASSERT_TRUE(lock.held());
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(lock.release());
  });
  auto queue = db::open(journal, dir.path() / "queue", nullptr, clock, std::nullopt);
  let_go.join();
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_TRUE((*queue)->meeting(meeting_id(1)).value_or(std::nullopt));
  ASSERT_TRUE((*queue)->add_meeting(testing::new_meeting(meeting_id(2))));
  (*queue)->close();
  EXPECT_EQ(names_starting(dir.path(), "queue.sqlite3"), std::vector<std::string>{"queue.sqlite3"});
}

TEST(Open, FolderThatCannotBeMadeIsAFilesError) {
  TempDir dir;
  std::ofstream(dir.path() / "blocker") << "x";
  auto queue = db::open(dir.path() / "queue.sqlite3", dir.path() / "blocker" / "queue", nullptr,
                        std::make_shared<ManualClock>(), std::nullopt);
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().kind(), QueueError::Kind::Files);
  EXPECT_TRUE(queue.error().text().starts_with("queue files: "));
}

class Repairs : public JournalTest {};

TEST_F(Repairs, RestartFreesCurableHoldsAndKeepsAttempts) {
  const auto not_permitted = meeting_id(1), not_found = meeting_id(2), closed_remote = meeting_id(3),
             unreadable = meeting_id(4);
  for (const auto& id : {not_permitted, not_found, closed_remote, unreadable})
    ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(id)));
  exec("UPDATE meetings SET held = 'not_permitted', attempts = 3 WHERE local_id = '" + not_permitted + "'");
  exec("UPDATE meetings SET held = 'not_found', attempts = 4 WHERE local_id = '" + not_found + "'");
  exec("UPDATE meetings SET held = 'closed_remote' WHERE local_id = '" + closed_remote + "'");
  exec("UPDATE meetings SET held = 'unreadable' WHERE local_id = '" + unreadable + "'");
  auto a = write_piece(not_permitted, Track::mic, 0);
  auto b = write_piece(not_permitted, Track::mic, 1);
  ASSERT_TRUE(queue_->add_piece(not_permitted, a));
  ASSERT_TRUE(queue_->add_piece(not_permitted, b));
  exec("UPDATE pieces SET held = 'file_missing', attempts = 2 WHERE n = 0");
  exec("UPDATE pieces SET held = 'file_changed' WHERE n = 1");

  open_queue();
  EXPECT_EQ(number("SELECT COUNT(*) FROM meetings WHERE held IS NOT NULL"), 1);
  EXPECT_EQ(text("SELECT held FROM meetings WHERE local_id = '" + unreadable + "'"), "unreadable");
  EXPECT_EQ(number("SELECT attempts FROM meetings WHERE local_id = '" + not_found + "'"), 4);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pieces WHERE held IS NOT NULL"), 0);
  EXPECT_EQ(number("SELECT attempts FROM pieces WHERE n = 0"), 2);
}

TEST_F(Repairs, LeftOverConfirmedFilesGoOnlyWhenTheyMatch) {
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
  auto same = write_piece(meeting_id(1), Track::mic, 0, 50);
  auto changed = write_piece(meeting_id(1), Track::mic, 1, 50);
  auto gone = write_piece(meeting_id(1), Track::mic, 2, 50);
  same.sha256 = *worker::file_sha256(same.path);
  changed.sha256 = *worker::file_sha256(changed.path);
  gone.sha256 = *worker::file_sha256(gone.path);
  for (const auto& piece : {same, changed, gone}) ASSERT_TRUE(queue_->add_piece(meeting_id(1), piece));
  exec("UPDATE pieces SET state = 'confirmed'");
  std::ofstream(changed.path, std::ios::app) << "more";
  std::filesystem::remove(gone.path);

  LogLines logs;
  open_queue();
  EXPECT_FALSE(std::filesystem::exists(same.path));
  EXPECT_TRUE(std::filesystem::exists(changed.path));
  EXPECT_EQ(logs.count("a file left over from a confirmed piece is not that piece's file; it is kept"), 1);
  EXPECT_EQ(logs.lines().size(), 1U);
}

// The history's confirmed pieces, whose meetings' folders went when they were sent, are not looked
// for; a meeting folder still there has its left-overs checked as before.
TEST_F(Repairs, OnlyConfirmedPiecesWhoseMeetingFolderIsStillThereAreChecked) {
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(2))));
  auto left = write_piece(meeting_id(1), Track::call, 0, 50);
  left.sha256 = *worker::file_sha256(left.path);
  ASSERT_TRUE(queue_->add_piece(meeting_id(1), left));
  // Meeting 2 was sent long ago: its folder is gone, and so are the files its rows name.
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto piece = write_piece(meeting_id(2), Track::mic, n, 50);
    ASSERT_TRUE(queue_->add_piece(meeting_id(2), piece));
  }
  std::filesystem::remove_all(folder() / meeting_id(2));
  exec("UPDATE pieces SET state = 'confirmed'");

  LogLines logs;
  open_queue();
  EXPECT_FALSE(std::filesystem::exists(left.path)) << "the left-over of a folder still there goes";
  EXPECT_EQ(logs.lines().size(), 0U);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pieces WHERE state = 'confirmed'"), 4);
}

TEST_F(Repairs, PendingDiscardLosesItsFolderAtEveryStartWhileTheRowStays) {
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
  exec("UPDATE meetings SET discard_pending = 1, server_id = 's1'");
  for (int start = 0; start < 2; ++start) {
    write_piece(meeting_id(1), Track::call, 0);
    open_queue();
    EXPECT_FALSE(std::filesystem::exists(folder() / meeting_id(1))) << "start " << start;
    EXPECT_EQ(number("SELECT COUNT(*) FROM meetings"), 1);
  }
}

class Rows : public JournalTest {};

TEST_F(Rows, ReadRulesOfStoredValues) {
  exec("PRAGMA ignore_check_constraints = ON");
  exec(
      "INSERT INTO meetings (local_id, account_user_id, state, create_body, attempts, created_at, "
      "updated_at) "
      "VALUES ('" +
      meeting_id(1) + "', 'u1', 'paused', '{}', -3, 1, 1)");
  exec(
      "INSERT INTO pieces (local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state) "
      "VALUES "
      "('" +
      meeting_id(1) + "', 'speaker', 4294967301, '/x', -5, 's', -1, 7, 'odd')");
  exec("PRAGMA ignore_check_constraints = OFF");
  auto row = queue_->meeting_for_worker(meeting_id(1));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, MeetingState::recording);
  EXPECT_EQ((*row)->attempts, 0U);
  auto pieces = queue_->meeting_pieces(meeting_id(1));
  ASSERT_EQ(pieces.size(), 1U);
  EXPECT_EQ(pieces[0].track, Track::mic);
  EXPECT_EQ(pieces[0].n, 5U);  // the low 32 bits
  EXPECT_EQ(pieces[0].bytes, 0U);
  EXPECT_EQ(pieces[0].start_offset_ms, 0U);
  EXPECT_EQ(pieces[0].state, db::PieceState::closed);
}

TEST_F(Rows, ConversionFailuresAreToldApartFromDatabaseFailures) {
  struct Case {
    const char* update;
    const char* what;
  };
  for (auto [update, what] : {Case{"UPDATE meetings SET attempts = 'many'", "text in a number"},
                              {"UPDATE meetings SET attempts = 5000000000", "out of range"},
                              {"UPDATE meetings SET title = CAST(X'C328' AS TEXT)", "not UTF-8"},
                              {"UPDATE meetings SET private_pending = 1.5", "real in a flag"}}) {
    exec("DELETE FROM meetings");
    ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
    exec(update);
    auto row = queue_->meeting_for_worker(meeting_id(1));
    ASSERT_FALSE(row) << what;
    EXPECT_EQ(row.error().kind(), QueueError::Kind::Sql) << what;
    EXPECT_TRUE(row.error().conversion()) << what;
  }
  auto statement = queue_->with_journal([](sqlite::Connection& c) {
    auto s = c.prepare("SELECT 1");
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->text(3).error().conversion;  // a column that does not exist
  });
  EXPECT_TRUE(statement);
  auto broken = queue_->with_journal(
      [](sqlite::Connection& c) { return from_sql(c.prepare("SELECT nothing FROM x")); });
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().conversion());
}

TEST_F(Rows, ListReadSkipsAnUnreadableRowWithOneLogLine) {
  for (const auto& id : {meeting_id(1), meeting_id(2), meeting_id(3)}) {
    ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(id)));
    clock_->advance(std::chrono::milliseconds(1));
  }
  exec("UPDATE meetings SET next_attempt_at = 'soon' WHERE local_id = '" + meeting_id(2) + "'");
  LogLines logs;
  EXPECT_EQ(queue_->all_meetings(), (std::vector<std::string>{meeting_id(1), meeting_id(3)}));
  ASSERT_EQ(logs.entries().size(), 1U);
  EXPECT_TRUE(logs.entries()[0].message.starts_with("a meeting row in the queue journal cannot be read: "));
  EXPECT_EQ(logs.entries()[0].target, "velmor_desktop_lib::queue::db");
  EXPECT_EQ(logs.entries()[0].level, log::Level::error);
}

TEST_F(Rows, NextPieceOrderAndConfirmOnce) {
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
  for (auto [track, n] : {std::pair{Track::mic, 3U}, {Track::call, 3U}, {Track::call, 2U}}) {
    ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), track, n)));
  }
  std::vector<std::pair<Track, std::uint32_t>> order;
  for (int i = 0; i < 3; ++i) {
    auto next = queue_->with_journal([](sqlite::Connection& c) { return db::next_piece(c, meeting_id(1)); });
    ASSERT_TRUE(next && *next);
    order.emplace_back((*next)->track, (*next)->n);
    auto once = queue_->write([&](sqlite::Connection& c) {
      return db::mark_piece_confirmed(c, meeting_id(1), (*next)->track, (*next)->n);
    });
    EXPECT_TRUE(once && *once);
    auto twice = queue_->write([&](sqlite::Connection& c) {
      return db::mark_piece_confirmed(c, meeting_id(1), (*next)->track, (*next)->n);
    });
    EXPECT_TRUE(twice && !*twice);
  }
  EXPECT_EQ(order, (std::vector<std::pair<Track, std::uint32_t>>{
                       {Track::call, 2}, {Track::mic, 3}, {Track::call, 3}}));
}

// The claim takes only this meeting's closed pieces that are not held, lowest number first and
// mic before call, however they were entered and whatever other meetings hold.
TEST_F(Rows, TheClaimSkipsHeldConfirmedAndOtherMeetingsPieces) {
  for (unsigned m : {1U, 2U}) ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(m))));
  ASSERT_TRUE(queue_->add_piece(meeting_id(2), write_piece(meeting_id(2), Track::mic, 0)));
  for (auto [track, n] : {std::pair{Track::call, 4U},
                          {Track::mic, 4U},
                          {Track::mic, 1U},
                          {Track::call, 1U},
                          {Track::mic, 2U},
                          {Track::call, 3U},
                          {Track::mic, 0U}}) {
    ASSERT_TRUE(queue_->add_piece(meeting_id(1), write_piece(meeting_id(1), track, n)));
  }
  exec("UPDATE pieces SET held = 'file_missing' WHERE local_id = '" + meeting_id(1) + "' AND n = 1");
  exec("UPDATE pieces SET state = 'confirmed' WHERE local_id = '" + meeting_id(1) + "' AND n = 0");
  std::vector<std::pair<Track, std::uint32_t>> order;
  for (;;) {
    auto next = queue_->with_journal([](sqlite::Connection& c) { return db::next_piece(c, meeting_id(1)); });
    ASSERT_TRUE(next);
    if (!*next) break;
    order.emplace_back((*next)->track, (*next)->n);
    ASSERT_TRUE(queue_
                    ->write([&](sqlite::Connection& c) {
                      return db::mark_piece_confirmed(c, meeting_id(1), (*next)->track, (*next)->n);
                    })
                    .value_or(false));
  }
  EXPECT_EQ(order, (std::vector<std::pair<Track, std::uint32_t>>{
                       {Track::mic, 2}, {Track::call, 3}, {Track::mic, 4}, {Track::call, 4}}));
  EXPECT_EQ(
      queue_->with_journal([](sqlite::Connection& c) { return db::closed_pieces_left(c, meeting_id(1)); })
          .value_or(-1),
      2)
      << "the held pieces are still closed";
}

// Which meetings have work left follows every change of the row, in created_at then rowid order.
TEST_F(Rows, MeetingsWithWorkLeftFollowEveryChangeOfTheirRow) {
  for (unsigned m = 1; m <= 5; ++m) ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(m))));
  exec("UPDATE meetings SET created_at = 7");  // all at one time: the order of entry decides
  auto pending = [&] { return queue_->pending_meeting_ids().value_or(std::vector<std::string>{"failed"}); };
  auto set = [&](unsigned m, const std::string& columns) {
    exec("UPDATE meetings SET " + columns + " WHERE local_id = '" + meeting_id(m) + "'");
  };
  struct Case {
    unsigned meeting;
    const char* columns;
    std::vector<unsigned> want;
  };
  for (const auto& [meeting, columns, want] : std::vector<Case>{
           {2, "state = 'done'", {1, 3, 4, 5}},
           {2, "private_pending = 1", {1, 2, 3, 4, 5}},
           {2, "private_pending = 0, discard_pending = 1", {1, 2, 3, 4, 5}},
           {2, "discard_pending = 0", {1, 3, 4, 5}},
           {4, "state = 'finished', held = 'not_found'", {1, 3, 5}},
           {4, "held = NULL", {1, 3, 4, 5}},
           {1, "created_at = 9", {3, 4, 5, 1}},
           {5, "held = 'unreadable'", {3, 4, 1}},
       }) {
    set(meeting, columns);
    std::vector<std::string> ids;
    for (unsigned m : want) ids.push_back(meeting_id(m));
    EXPECT_EQ(pending(), ids) << "after meeting " << meeting << ": " << columns;
  }
  auto listed = queue_->with_journal(
      [](sqlite::Connection& c) { return db::select_meetings(c, db::MeetingFilter::work_left); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 4U) << "held meetings have work left too";
}

TEST_F(Rows, CreateTriedIsRefusedOnlyForADiscardBeforeTheFirstTry) {
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
  exec("UPDATE meetings SET discard_pending = 1");
  EXPECT_EQ(queue_->mark_create_tried(meeting_id(1)).value_or(-1), 0);
  EXPECT_EQ(number("SELECT create_tried FROM meetings"), 0);
  exec("UPDATE meetings SET create_tried = 1");
  EXPECT_EQ(queue_->mark_create_tried(meeting_id(1)).value_or(-1), 1);
}

TEST_F(Rows, ProgressUpdatesResetAttempts) {
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
  exec("UPDATE meetings SET attempts = 4, next_attempt_at = 99, last_error = 'x'");
  ASSERT_TRUE(queue_->set_server_id(meeting_id(1), "srv-1"));
  auto row = *queue_->meeting_for_worker(meeting_id(1));
  EXPECT_EQ(row->server_id, "srv-1");
  EXPECT_EQ(row->attempts, 0U);
  EXPECT_EQ(row->next_attempt_at, 0);
  EXPECT_EQ(row->last_error, std::nullopt);
}

TEST_F(Rows, FailedStatementRollsTheWholeTransactionBack) {
  ASSERT_TRUE(queue_->add_meeting(testing::new_meeting(meeting_id(1))));
  auto result = queue_->write([](sqlite::Connection& c) -> QueueResult<void> {
    if (auto ok = db::hold_meeting(c, meeting_id(1), "invalid", "invalid (400)", 5); !ok) return ok;
    return db::insert_piece(c, "absent", Track::mic, 0, "/p", 1, "s", 0, 0);  // foreign key fails
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(text("SELECT held FROM meetings"), std::nullopt);
  EXPECT_TRUE(queue_->with_journal([](sqlite::Connection& c) { return !c.in_transaction(); }));
}

}  // namespace
}  // namespace velmor::queue
