// One piece's life in the journal, as the recording side and the upload worker do it: entered
// (the file checked, the meeting and the piece looked up, the piece inserted), claimed (the next
// piece to send, read whole), and confirmed (attempt counted, state changed). Once through the
// journal (its lock, its short transactions, its checks and typed reads) and once through sqlite3
// directly with the same statements, the same reads of every column and the same transactions, on
// the same schema (the journal makes both files). Each on a real file on disk (the temporary
// folder) and on tmpfs (/dev/shm), with synchronous FULL: on disk the flushes dominate the wall
// time, so CPU time and wall time are both printed: CPU judged on both, wall on tmpfs only.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "queue/db.h"
#include "queue/queue.h"
#include "queue/testing/meeting_ids.h"
#include "queue/worker.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using velmor::queue::ClosedPiece;

// The statements one cycle runs through the journal (src/queue/db.cpp and the callers in
// queue.cpp and worker.cpp), in order, each with its transaction. The direct side runs exactly
// these: when the journal's statements change, change them here.
#define BENCH_MEETING_COLUMNS                                                                        \
  "local_id, account_user_id, server_id, state, create_body, finish_body, private_pending, "         \
  "discard_pending, title, attempts, next_attempt_at, last_error, held, create_tried, finish_sent, " \
  "discard_sent"
#define BENCH_PIECE_COLUMNS                                                                   \
  "local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state, link_json, " \
  "link_expires_at, attempts, next_attempt_at, last_error, held"
#define BENCH_PIECE_ORDER " ORDER BY n, CASE track WHEN 'mic' THEN 0 ELSE 1 END"

enum class Binds { meeting, key, insert };
enum class Txn { begin, within, end, alone };  // `alone`: the claim's read runs without a transaction
struct Step {
  const char* sql;
  Binds binds;
  Txn txn;
};
constexpr std::array kCycle = {
    // Entering the piece (Queue::add_piece): one write transaction.
    Step{"SELECT " BENCH_MEETING_COLUMNS " FROM meetings WHERE local_id = ?1", Binds::meeting, Txn::begin},
    Step{"SELECT " BENCH_PIECE_COLUMNS " FROM pieces WHERE local_id = ?1 AND track = ?2 AND n = ?3",
         Binds::key, Txn::within},
    Step{"INSERT INTO pieces (local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'closed')",
         Binds::insert, Txn::end},
    // The worker's claim of the next piece to send (db::next_piece), under the lock alone.
    Step{"SELECT " BENCH_PIECE_COLUMNS
         " FROM pieces WHERE local_id = ?1 AND state = 'closed' AND held IS NULL" BENCH_PIECE_ORDER
         " LIMIT 1",
         Binds::meeting, Txn::alone},
    // The confirmation (the worker's piece_confirmed): one write transaction.
    Step{"UPDATE pieces SET attempts = attempts + 1 WHERE local_id = ?1 AND track = ?2 AND n = ?3",
         Binds::key, Txn::begin},
    Step{"UPDATE pieces SET state = 'confirmed', link_json = NULL, link_expires_at = NULL, last_error = NULL "
         "WHERE local_id = ?1 AND track = ?2 AND n = ?3 AND state = 'closed'",
         Binds::key, Txn::within},
    // The pieces still waiting, against which the server's list of received pieces is matched.
    Step{"SELECT track, n FROM pieces WHERE local_id = ?1 AND state = 'closed' AND held IS NULL",
         Binds::meeting, Txn::end},
};

// Where the files live: the temporary folder (a disk here) and tmpfs.
const char* const kStorageNames[] = {"disk", "tmpfs"};
fs::path storage_root(std::int64_t storage) {
  return storage == 0 ? fs::temp_directory_path() : fs::path("/dev/shm");
}

fs::path fresh_folder(std::int64_t storage, const char* name) {
  std::random_device random;
  auto dir = storage_root(storage) / (std::string("velmor-queue-bench-") + name + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// A usable meeting id, so the journal takes the meeting and its pieces.
const std::string kMeeting = velmor::queue::testing::meeting_id(1);
constexpr std::size_t kPieceBytes = 4096;
constexpr const char* kSha = "c2hhLTI1Ng==";

fs::path piece_file(const fs::path& queue_folder) {
  auto path = queue_folder / kMeeting / "mic" / "0000.opus";
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(kPieceBytes, 'p');
  return path;
}

// The journal on `dir` (made there on its first opening) as the program opens it at a start.
std::shared_ptr<velmor::queue::Queue> open_queue(const fs::path& dir, std::string& error) {
  auto clock =
      std::make_shared<velmor::ManualClock>(0, velmor::UtcTime(std::chrono::milliseconds(1'700'000'000'000)));
  auto opened =
      velmor::queue::db::open(dir / "queue.sqlite3", dir / "queue", nullptr, clock, std::string("u1"));
  if (!opened) {
    error = opened.error().text();
    return nullptr;
  }
  return *opened;
}

// A journal on `dir` with the bench's meeting in it, as the program opens it.
std::shared_ptr<velmor::queue::Queue> open_journal(const fs::path& dir, std::string& error) {
  auto opened = open_queue(dir, error);
  if (!opened) return nullptr;
  velmor::formats::CreateMeetingRequest create;
  create.client_meeting_id = kMeeting;
  if (auto added = opened->add_meeting({kMeeting, "u1", create}); !added) {
    error = added.error().text();
    return nullptr;
  }
  return opened;
}

void BM_Journal(benchmark::State& state) {
  namespace db = velmor::queue::db;
  auto dir = fresh_folder(state.range(0), "journal");
  std::string error;
  auto queue = open_journal(dir, error);
  if (!queue) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string id = kMeeting;
  const auto path = piece_file(dir / "queue");
  std::uint32_t n = 0;
  for (auto _ : state) {
    ClosedPiece piece{velmor::capture::Track::mic, n, path, kPieceBytes, kSha, n * 600'000ULL, 600'000};
    if (!queue->add_piece(id, piece)) state.SkipWithError("add_piece failed");
    auto claimed =
        queue->with_journal([&](velmor::queue::sqlite::Connection& c) { return db::next_piece(c, id); });
    if (!claimed || !*claimed || (*claimed)->n != n) state.SkipWithError("the claim failed");
    auto confirmed =
        queue->write([&](velmor::queue::sqlite::Connection& c) -> velmor::queue::QueueResult<bool> {
          TRY(db::count_piece_attempt(c, id, piece.track, n));
          const bool marked = TRY(db::mark_piece_confirmed(c, id, piece.track, n));
          TRY(db::open_piece_keys(c, id));
          return marked;
        });
    if (!confirmed || !*confirmed) state.SkipWithError("confirm failed");
    ++n;
  }
  queue.reset();
  fs::remove_all(dir);
}

// Every column of a row copied out, as a program with plain structs for its rows would.
struct RowCopy {
  std::vector<std::string> texts;
  std::vector<std::int64_t> numbers;
  void read(sqlite3_stmt* s) {
    texts.clear();
    numbers.clear();
    for (int c = 0, count = sqlite3_column_count(s); c < count; ++c) {
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          numbers.push_back(sqlite3_column_int64(s, c));
          break;
        case SQLITE_NULL:
          break;
        default:
          texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                             static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
      }
    }
  }
};

// The same cycle straight through sqlite3: the statements prepared once, the same pragmas, the same
// transactions, the same file checks before the insert.
void BM_Sqlite(benchmark::State& state) {
  auto dir = fresh_folder(state.range(0), "sqlite");
  {
    // The journal makes the file, so both sides run on the same schema and indexes.
    std::string error;
    if (!open_journal(dir, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "queue.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; "
               "PRAGMA busy_timeout = 5000;",
               nullptr, nullptr, nullptr);
  const auto path = piece_file(dir / "queue");
  std::vector<sqlite3_stmt*> statements;
  for (const auto& step : kCycle) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, step.sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_close(db);
      return;
    }
    statements.push_back(s);
  }
  const std::string path_text = path.string();
  RowCopy row;
  std::int64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    std::error_code error;
    benchmark::DoNotOptimize(fs::status(path, error));
    benchmark::DoNotOptimize(fs::file_size(path, error));
    for (std::size_t i = 0; i < kCycle.size(); ++i) {
      const Step& step = kCycle[i];
      sqlite3_stmt* s = statements[i];
      if (step.txn == Txn::begin) sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
      sqlite3_bind_text(s, 1, kMeeting.c_str(), -1, SQLITE_STATIC);
      if (step.binds != Binds::meeting) {
        sqlite3_bind_text(s, 2, "mic", -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, n);
      }
      if (step.binds == Binds::insert) {
        sqlite3_bind_text(s, 4, path_text.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 5, kPieceBytes);
        sqlite3_bind_text(s, 6, kSha, -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 7, n * 600'000);
        sqlite3_bind_int64(s, 8, 600'000);
      }
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) row.read(s);
      failed = failed || rc != SQLITE_DONE;
      sqlite3_reset(s);
      if (step.txn == Txn::end)
        failed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK || failed;
    }
    ++n;
  }
  if (failed) state.SkipWithError("a statement failed");
  for (auto* s : statements) sqlite3_finalize(s);
  sqlite3_close(db);
  fs::remove_all(dir);
}

// Both sides run the same number of cycles (QUEUE_CYCLES, default 2000), so their journals grow
// alike and stay comparable.
std::int64_t cycles() {
  const char* text = std::getenv("QUEUE_CYCLES");
  const std::int64_t n = text ? std::atoll(text) : 0;
  return n > 0 ? n : 2000;
}
// Half of a cycle is the kernel's, and one run's luck moved the ratio by a third: each side runs
// QUEUE_ROUNDS times (default 7), the rounds of both taking turns in a random order, and the
// medians are judged.
std::int64_t rounds() {
  const char* text = std::getenv("QUEUE_ROUNDS");
  const std::int64_t n = text ? std::atoll(text) : 0;
  return n > 0 ? n : 7;
}
void storages(benchmark::internal::Benchmark* b) {
  b->ArgName("storage")->Arg(0)->Arg(1)->Iterations(cycles())->Repetitions(rounds())->Unit(
      benchmark::kMicrosecond);
}
BENCHMARK(BM_Journal)->Apply(storages);
BENCHMARK(BM_Sqlite)->Apply(storages);

// A journal with a long history: done meetings whose pieces are all confirmed (each an hour in six
// pieces a track: its row and twelve piece rows), then the work of now: the signed-in account's
// meeting half sent (finish out, three pieces a track confirmed, three closed) and one closed
// meeting of another account. `rows` counts the history's meeting and piece rows together. The piece
// rows name their files in the queue folder as the program's do; only the two meetings of now still
// have their folders there, with the files of their pieces still waiting.
constexpr int kPiecesPerTrack = 6;
constexpr int kRowsPerMeeting = 1 + 2 * kPiecesPerTrack;

bool fill_history(const fs::path& file, const fs::path& queue_folder, std::int64_t rows, std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* meeting = nullptr;
  sqlite3_stmt* piece = nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(
      db,
      "INSERT INTO meetings (local_id, account_user_id, server_id, state, create_body, finish_body, "
      "title, create_tried, finish_sent, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, "
      "?8, ?9, ?9)",
      -1, &meeting, nullptr);
  sqlite3_prepare_v2(
      db,
      "INSERT INTO pieces (local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, "
      "state, attempts) VALUES (?1, ?2, ?3, ?4, 4700000, 'c2hhLTI1Ng==', ?5, 600000, ?6, 1)",
      -1, &piece, nullptr);
  bool ok = meeting && piece;
  auto add = [&](unsigned number, const char* user, const char* state, bool finish_sent, int confirmed,
                 bool folder) {
    const std::string id = velmor::queue::testing::meeting_id(number);
    const std::string server = "srv-" + std::to_string(number);
    const std::string create =
        R"({"clientMeetingId":")" + id +
        R"(","title":"Weekly planning","startedAt":"2026-03-02T09:00:00Z","app":"meet"})";
    const std::string finish = R"({"endedAt":"2026-03-02T10:00:00Z","durationMs":3600000,"pieces":6})";
    sqlite3_bind_text(meeting, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 2, user, -1, SQLITE_STATIC);
    sqlite3_bind_text(meeting, 3, server.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 4, state, -1, SQLITE_STATIC);
    sqlite3_bind_text(meeting, 5, create.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 6, finish.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 7, "Weekly planning", -1, SQLITE_STATIC);
    sqlite3_bind_int(meeting, 8, finish_sent ? 1 : 0);
    sqlite3_bind_int64(meeting, 9, 1'600'000'000'000LL + number * 3'600'000LL);
    ok = sqlite3_step(meeting) == SQLITE_DONE && ok;
    sqlite3_reset(meeting);
    for (const char* track : {"mic", "call"}) {
      for (int n = 0; n < kPiecesPerTrack; ++n) {
        const fs::path file = queue_folder / id / track / (std::to_string(n) + ".opus");
        const std::string path = file.string();
        if (folder && n >= confirmed) {
          fs::create_directories(file.parent_path());
          std::ofstream(file, std::ios::binary) << std::string(kPieceBytes, 'p');
        }
        sqlite3_bind_text(piece, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(piece, 2, track, -1, SQLITE_STATIC);
        sqlite3_bind_int(piece, 3, n);
        sqlite3_bind_text(piece, 4, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(piece, 5, n * 600'000LL);
        sqlite3_bind_text(piece, 6, n < confirmed ? "confirmed" : "closed", -1, SQLITE_STATIC);
        ok = sqlite3_step(piece) == SQLITE_DONE && ok;
        sqlite3_reset(piece);
      }
    }
  };
  const unsigned meetings = static_cast<unsigned>(rows / kRowsPerMeeting);
  for (unsigned i = 1; i <= meetings; ++i) add(i, "u1", "done", true, kPiecesPerTrack, false);
  add(meetings + 1, "u1", "finished", true, kPiecesPerTrack / 2, true);
  add(meetings + 2, "u2", "closed", false, 0, true);
  sqlite3_exec(
      db, "INSERT INTO accounts (user_id, email) VALUES ('u1', 'one@example.com'), ('u2', 'two@example.com')",
      nullptr, nullptr, nullptr);
  ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  if (!ok) error = sqlite3_errmsg(db);
  sqlite3_finalize(meeting);
  sqlite3_finalize(piece);
  sqlite3_close(db);
  return ok;
}

// The journal made by the program, filled with the history, and opened again as at a start. Made
// once per length and kept for every run of it (the benchmark library calls a function more than
// once while it settles the iterations); `drop_histories` deletes them at the end.
struct History {
  fs::path dir;
  std::shared_ptr<velmor::queue::Queue> queue;
};
std::map<std::int64_t, History>& histories_made() {
  static std::map<std::int64_t, History> made;
  return made;
}
void drop_histories() {
  for (auto& [rows, history] : histories_made()) {
    history.queue.reset();
    fs::remove_all(history.dir);
  }
  histories_made().clear();
}
velmor::queue::Queue* history_queue(std::int64_t rows, std::string& error) {
  if (auto found = histories_made().find(rows); found != histories_made().end()) {
    if (!found->second.queue) found->second.queue = open_queue(found->second.dir, error);
    return found->second.queue.get();
  }
  History history{fresh_folder(1, "history"), nullptr};
  // Made by the program and closed again before the history's rows go in beside it.
  open_queue(history.dir, error);
  if (error.empty() && fill_history(history.dir / "queue.sqlite3", history.dir / "queue", rows, error)) {
    history.queue = open_queue(history.dir, error);
  }
  if (!history.queue) {
    fs::remove_all(history.dir);
    return nullptr;
  }
  return histories_made().emplace(rows, std::move(history)).first->second.queue.get();
}

// The history of the benchmark's length; nothing, and the benchmark skipped, when it cannot be made.
velmor::queue::Queue* history_for(benchmark::State& state) {
  std::string error;
  auto* journal = history_queue(state.range(0), error);
  if (!journal) state.SkipWithError(error.c_str());
  return journal;
}

// One worker pass over the history: the sweep, the pending list, the half-sent meeting's next
// piece claimed and handed to a step that leaves the journal as it is, so every pass is the same.
void BM_HistoryPass(benchmark::State& state) {
  auto* journal = history_for(state);
  if (!journal) return;
  auto& queue = *journal;
  const velmor::queue::worker::CurrentAccount current = [] {
    return std::optional<velmor::queue::Account>(velmor::queue::Account{"u1", "one@example.com"});
  };
  bool claimed = true;
  const velmor::queue::worker::StepRunner step = [&](const velmor::queue::worker::WorkStep& work,
                                                     const velmor::queue::MeetingRow&) {
    claimed = claimed && work.kind == velmor::queue::worker::WorkStep::Kind::UploadPiece && work.piece &&
              work.piece->n == kPiecesPerTrack / 2 && work.piece->track == velmor::capture::Track::mic;
    return velmor::queue::QueueResult<velmor::queue::StepOutcome>(velmor::queue::StepOutcome::cont());
  };
  for (auto _ : state) benchmark::DoNotOptimize(velmor::queue::worker::run_pass(queue, current, step));
  if (!claimed) state.SkipWithError("the pass did not claim the half-sent meeting's next piece");
}

// The status numbers over the same history.
void BM_HistoryCounts(benchmark::State& state) {
  auto* journal = history_for(state);
  if (!journal) return;
  auto& queue = *journal;
  bool right = true;
  for (auto _ : state) {
    const auto counts = queue.counts();
    right = right && counts.pieces == 3 * 2 + 2 * kPiecesPerTrack && counts.meetings == 2 && counts.sending &&
            counts.sending->sent == kPiecesPerTrack / 2 && counts.other_account_meetings == 1;
  }
  if (!right) state.SkipWithError("counts() answered other numbers than the history holds");
}

// The journal opened as the program opens it at a start: no other connection to it in the process,
// the file as the last run's quit left it (folded into one file and closed). Each open is closed
// again the same way outside the timing. Its repairs look only at what may still be on disk, so its
// cost does not grow with the history.
void BM_HistoryOpen(benchmark::State& state) {
  if (!history_for(state)) return;
  auto& history = histories_made().at(state.range(0));
  history.queue->close();
  history.queue.reset();
  bool opened_all = true;
  for (auto _ : state) {
    std::string error;
    auto opened = open_queue(history.dir, error);
    state.PauseTiming();
    opened_all = opened_all && opened;
    if (opened) opened->close();
    opened.reset();
    state.ResumeTiming();
  }
  if (!opened_all) state.SkipWithError("the journal did not open");
}

constexpr std::int64_t kShortHistory = 1'000;
constexpr std::int64_t kLongHistory = 100'000;
void histories(benchmark::internal::Benchmark* b) {
  b->ArgName("rows")->Arg(kShortHistory)->Arg(kLongHistory)->MinTime(0.5)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_HistoryPass)->Apply(histories);
BENCHMARK(BM_HistoryCounts)->Apply(histories);
BENCHMARK(BM_HistoryOpen)->Apply(histories);

// Keeps each benchmark's wall and CPU time per cycle beside the normal console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double wall = 0, cpu = 0;
  };
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // A benchmark run in rounds counts by its median; one run once, by itself.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type == Run::RT_Aggregate || run.repetitions > 1)) continue;
      times_[run.run_name.function_name + "/" + run.run_name.args] = {run.GetAdjustedRealTime(),
                                                                      run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The rounds of the journal and of sqlite3 take turns.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  drop_histories();
  // The journal's checks and typed reads may cost at most 10% over the bare statements, judged on
  // the processor's time on tmpfs, where no flush of a disk hides it; the other figures are printed.
  constexpr double kGoal = 1.1;
  bool met = true;
  auto judge = [&](const char* what, const char* storage, double ours, double theirs, bool judged) {
    const double ratio = ours / theirs;
    std::printf("  %-5s %-5s journal %8.1f us, sqlite3 %8.1f us, ratio %.2f", storage, what, ours, theirs,
                ratio);
    if (judged) {
      met = met && ratio <= kGoal;
      std::printf(" (goal <= %.2f) %s", kGoal, ratio <= kGoal ? "met" : "MISSED");
    } else {
      std::printf(" (not judged)");
    }
    std::printf("\n");
  };
  std::printf("per enter/claim/confirm cycle:\n");
  for (int storage = 0; storage < 2; ++storage) {
    const std::string arg = "/storage:" + std::to_string(storage);
    auto journal = reporter.times_.find("BM_Journal" + arg);
    auto direct = reporter.times_.find("BM_Sqlite" + arg);
    if (journal == reporter.times_.end() || direct == reporter.times_.end()) {
      std::printf("  %s: no figures\n", kStorageNames[storage]);
      met = false;
      continue;
    }
    judge("CPU", kStorageNames[storage], journal->second.cpu, direct->second.cpu, storage == 1);
    judge("wall", kStorageNames[storage], journal->second.wall, direct->second.wall, false);
  }
  // A pass, the status numbers and an open cost about the same however long the journal's history
  // grows.
  constexpr double kHistoryGoal = 2.0;
  std::printf("over the journal's history (CPU per call, %lld and %lld rows):\n",
              static_cast<long long>(kShortHistory), static_cast<long long>(kLongHistory));
  for (const char* name : {"BM_HistoryPass", "BM_HistoryCounts", "BM_HistoryOpen"}) {
    auto short_run = reporter.times_.find(std::string(name) + "/rows:" + std::to_string(kShortHistory));
    auto long_run = reporter.times_.find(std::string(name) + "/rows:" + std::to_string(kLongHistory));
    const std::string_view function(name);
    const char* what = function == "BM_HistoryPass"     ? "pass"
                       : function == "BM_HistoryCounts" ? "counts()"
                                                        : "open";
    if (short_run == reporter.times_.end() || long_run == reporter.times_.end()) {
      std::printf("  %-8s no figures\n", what);
      met = false;
      continue;
    }
    const double ratio = long_run->second.cpu / short_run->second.cpu;
    met = met && ratio <= kHistoryGoal;
    std::printf("  %-8s %9.1f us at %lld rows, %9.1f us at %lld rows, ratio %.2f (goal <= %.2f) %s\n", what,
                long_run->second.cpu, static_cast<long long>(kLongHistory), short_run->second.cpu,
                static_cast<long long>(kShortHistory), ratio, kHistoryGoal,
                ratio <= kHistoryGoal ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}
