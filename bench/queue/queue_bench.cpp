// One piece entered and confirmed, as the recording side and the worker do it: through the
// journal (its lock, its short transactions, its checks and typed reads) and through sqlite3
// directly with the same statements and pragmas. Both write to a real file in a temporary
// folder with synchronous FULL, so the numbers include the disk's flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "queue/db.h"
#include "queue/queue.h"
#include "queue/testing/meeting_ids.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using velmor::queue::ClosedPiece;

fs::path fresh_folder(const char* name) {
  std::random_device random;
  auto dir =
      fs::temp_directory_path() / (std::string("velmor-queue-bench-") + name + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// A usable meeting id, so the journal takes the meeting and its pieces.
const std::string kMeeting = velmor::queue::testing::meeting_id(1);
constexpr std::size_t kPieceBytes = 4096;

fs::path piece_file(const fs::path& queue_folder) {
  auto path = queue_folder / kMeeting / "mic" / "0000.opus";
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(kPieceBytes, 'p');
  return path;
}

void BM_Journal(benchmark::State& state) {
  auto dir = fresh_folder("journal");
  auto clock =
      std::make_shared<velmor::ManualClock>(0, velmor::UtcTime(std::chrono::milliseconds(1'700'000'000'000)));
  auto opened =
      velmor::queue::db::open(dir / "queue.sqlite3", dir / "queue", nullptr, clock, std::string("u1"));
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  auto queue = *opened;
  const std::string id = kMeeting;
  velmor::formats::CreateMeetingRequest create;
  create.client_meeting_id = id;
  if (auto added = queue->add_meeting({id, "u1", create}); !added) {
    state.SkipWithError(added.error().text().c_str());
    return;
  }
  const auto path = piece_file(dir / "queue");
  std::uint32_t n = 0;
  for (auto _ : state) {
    ClosedPiece piece{
        velmor::capture::Track::mic, n, path, kPieceBytes, "c2hhLTI1Ng==", n * 600'000ULL, 600'000};
    if (!queue->add_piece(id, piece)) state.SkipWithError("add_piece failed");
    auto confirmed =
        queue->write([&](velmor::queue::sqlite::Connection& c) -> velmor::queue::QueueResult<bool> {
          if (auto counted = velmor::queue::db::count_piece_attempt(c, id, piece.track, n); !counted) {
            return velmor::unexpected(counted.error());
          }
          return velmor::queue::db::mark_piece_confirmed(c, id, piece.track, n);
        });
    if (!confirmed || !*confirmed) state.SkipWithError("confirm failed");
    ++n;
  }
  queue.reset();
  fs::remove_all(dir);
}

// The same statements, prepared once, with the same pragmas and transactions.
void BM_Sqlite(benchmark::State& state) {
  auto dir = fresh_folder("sqlite");
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "queue.sqlite3").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(
      db,
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = "
      "5000;",
      nullptr, nullptr, nullptr);
  sqlite3_exec(
      db,
      "CREATE TABLE meetings (local_id TEXT PRIMARY KEY, account_user_id TEXT NOT NULL, server_id TEXT, "
      "state "
      "TEXT NOT NULL, create_body TEXT NOT NULL, finish_body TEXT, private_pending INTEGER NOT NULL DEFAULT "
      "0, "
      "discard_pending INTEGER NOT NULL DEFAULT 0, title TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL "
      "DEFAULT 0, next_attempt_at INTEGER NOT NULL DEFAULT 0, last_error TEXT, held TEXT, create_tried "
      "INTEGER NOT NULL DEFAULT 0, finish_sent INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL, discard_sent INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE pieces (local_id TEXT NOT NULL REFERENCES meetings(local_id) ON DELETE CASCADE, track "
      "TEXT NOT NULL, n INTEGER NOT NULL, path TEXT NOT NULL, bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, "
      "start_offset_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL, state TEXT NOT NULL, link_json TEXT, "
      "link_expires_at INTEGER, attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL "
      "DEFAULT "
      "0, last_error TEXT, held TEXT, PRIMARY KEY (local_id, track, n));",
      nullptr, nullptr, nullptr);
  const std::string add_meeting =
      "INSERT INTO meetings (local_id, account_user_id, state, create_body, created_at, updated_at) VALUES "
      "('" +
      kMeeting + "', 'u1', 'recording', '{}', 1, 1);";
  sqlite3_exec(db, add_meeting.c_str(), nullptr, nullptr, nullptr);
  const auto path = piece_file(dir / "queue");
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
  };
  sqlite3_stmt* meeting = prepare("SELECT state FROM meetings WHERE local_id = ?1");
  sqlite3_stmt* known = prepare("SELECT sha256 FROM pieces WHERE local_id = ?1 AND track = ?2 AND n = ?3");
  sqlite3_stmt* insert = prepare(
      "INSERT INTO pieces (local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state) "
      "VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, 'closed')");
  sqlite3_stmt* count =
      prepare("UPDATE pieces SET attempts = attempts + 1 WHERE local_id = ?1 AND track = ?2 AND n = ?3");
  sqlite3_stmt* confirm = prepare(
      "UPDATE pieces SET state = 'confirmed', link_json = NULL, link_expires_at = NULL, last_error = NULL "
      "WHERE "
      "local_id = ?1 AND track = ?2 AND n = ?3 AND state = 'closed'");
  auto key = [&](sqlite3_stmt* s, int n) {
    sqlite3_bind_text(s, 1, kMeeting.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "mic", -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, n);
  };
  auto run = [](sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  };
  std::int64_t n = 0;
  const std::string path_text = path.string();
  for (auto _ : state) {
    std::error_code error;
    benchmark::DoNotOptimize(fs::file_size(path, error));
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_bind_text(meeting, 1, kMeeting.c_str(), -1, SQLITE_STATIC);
    run(meeting);
    key(known, static_cast<int>(n));
    run(known);
    key(insert, static_cast<int>(n));
    sqlite3_bind_text(insert, 4, path_text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, kPieceBytes);
    sqlite3_bind_text(insert, 6, "c2hhLTI1Ng==", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 7, n * 600'000);
    sqlite3_bind_int64(insert, 8, 600'000);
    run(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    key(count, static_cast<int>(n));
    run(count);
    key(confirm, static_cast<int>(n));
    run(confirm);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    ++n;
  }
  for (auto* s : {meeting, known, insert, count, confirm}) sqlite3_finalize(s);
  sqlite3_close(db);
  fs::remove_all(dir);
}

BENCHMARK(BM_Journal)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Sqlite)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Keeps each benchmark's time per cycle beside the normal console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      times_[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto journal = reporter.times_.find("BM_Journal");
  auto direct = reporter.times_.find("BM_Sqlite");
  // The journal's checks and typed reads may cost at most 30% over the bare statements.
  constexpr double kGoal = 1.3;
  bool met = false;
  if (journal != reporter.times_.end() && direct != reporter.times_.end() && direct->second > 0) {
    const double ratio = journal->second / direct->second;
    met = ratio <= kGoal;
    std::printf("journal / sqlite3 per add-piece/confirm cycle: %.2f (goal <= %.2f) %s\n", ratio, kGoal,
                met ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}
