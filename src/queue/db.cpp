#include "queue/db.h"

#include <sqlite3.h>

#include <limits>
#include <system_error>

#include "util/atomic_file.h"

#include "queue/files.h"
#include "queue/meeting_id.h"
#include "queue/queue.h"
#include "util/log.h"
#include "util/utc_stamp.h"

namespace velmor::queue::db {

namespace {

constexpr log::Target kLog{"velmor_desktop_lib::queue::db"};

#define MEETING_COLUMNS                                                                      \
  "local_id, account_user_id, server_id, state, create_body, finish_body, private_pending, " \
  "discard_pending, "                                                                        \
  "title, attempts, next_attempt_at, last_error, held, create_tried, finish_sent, discard_sent"
#define PIECE_COLUMNS                                                                         \
  "local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state, link_json, " \
  "link_expires_at, "                                                                         \
  "attempts, next_attempt_at, last_error, held"
#define WORK_LEFT "(state <> 'done' OR private_pending = 1 OR discard_pending = 1)"
#define PIECE_ORDER " ORDER BY n, CASE track WHEN 'mic' THEN 0 ELSE 1 END"

constexpr std::string_view kCreateV1 =
    "CREATE TABLE meetings ("
    "local_id TEXT PRIMARY KEY, "
    "account_user_id TEXT NOT NULL, "
    "server_id TEXT, "
    "state TEXT NOT NULL CHECK (state IN ('recording','closed','finished','discarded','done')), "
    "create_body TEXT NOT NULL, "
    "finish_body TEXT, "
    "private_pending INTEGER NOT NULL DEFAULT 0, "
    "discard_pending INTEGER NOT NULL DEFAULT 0, "
    "title TEXT NOT NULL DEFAULT '', "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "next_attempt_at INTEGER NOT NULL DEFAULT 0, "
    "last_error TEXT, "
    "held TEXT, "
    "create_tried INTEGER NOT NULL DEFAULT 0, "
    "finish_sent INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);"
    "CREATE TABLE pieces ("
    "local_id TEXT NOT NULL REFERENCES meetings(local_id) ON DELETE CASCADE, "
    "track TEXT NOT NULL CHECK (track IN ('mic','call')), "
    "n INTEGER NOT NULL, "
    "path TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "start_offset_ms INTEGER NOT NULL, "
    "duration_ms INTEGER NOT NULL, "
    "state TEXT NOT NULL CHECK (state IN ('closed','confirmed')), "
    "link_json TEXT, "
    "link_expires_at INTEGER, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "next_attempt_at INTEGER NOT NULL DEFAULT 0, "
    "last_error TEXT, "
    "held TEXT, "
    "PRIMARY KEY (local_id, track, n));"
    "CREATE TABLE accounts (user_id TEXT PRIMARY KEY, email TEXT NOT NULL);"
    "PRAGMA user_version = 1;";

constexpr std::string_view kMigrateV2 =
    "ALTER TABLE meetings ADD COLUMN discard_sent INTEGER NOT NULL DEFAULT 0;"
    "PRAGMA user_version = 2;";

// Indexes over the rows that still have work, so that a worker pass, a confirmation and the
// status numbers read what is pending rather than the whole history of done meetings. The
// closed-piece index is in the order the next piece is claimed (its expression is the claim's
// ORDER BY), so the claim stops at its first row. They change no table: a build without them reads
// and writes the file as before, and SQLite keeps them current for every writer, so the file stays
// at version 2. Made at every open, so a journal from before them gains them.
constexpr std::string_view kWorkIndexes =
    "CREATE INDEX IF NOT EXISTS meetings_work_left ON meetings (created_at) WHERE " WORK_LEFT
    ";"
    "CREATE INDEX IF NOT EXISTS pieces_closed ON pieces (local_id, n, CASE track WHEN 'mic' THEN 0 ELSE 1 "
    "END) WHERE state = 'closed';"
    // The few held rows, which every open frees of the holds a restart may cure.
    "CREATE INDEX IF NOT EXISTS meetings_held ON meetings (held) WHERE held IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS pieces_held ON pieces (held) WHERE held IS NOT NULL;"
    // The account's latest meetings, newest first, for the status of those this computer stopped.
    "CREATE INDEX IF NOT EXISTS meetings_latest ON meetings (account_user_id, created_at);";

sqlite::Error out_of_range(int column, std::string_view what) {
  return sqlite::Error{0, fmt::format("column {}: {} out of range", column, what), true};
}

// Reads an unsigned 32-bit count where a negative value means 0.
sqlite::SqlResult<std::uint32_t> count32(const sqlite::Statement& row, int column) {
  auto value = row.int64(column);
  if (!value) return unexpected(value.error());
  if (*value < 0) return 0U;
  if (*value > std::numeric_limits<std::uint32_t>::max()) return unexpected(out_of_range(column, "number"));
  return static_cast<std::uint32_t>(*value);
}

sqlite::SqlResult<std::uint64_t> count64(const sqlite::Statement& row, int column) {
  auto value = row.int64(column);
  if (!value) return unexpected(value.error());
  return static_cast<std::uint64_t>(*value < 0 ? 0 : *value);
}

sqlite::SqlResult<bool> flag(const sqlite::Statement& row, int column) {
  auto value = row.int64(column);
  if (!value) return unexpected(value.error());
  return *value != 0;
}

// Assigns the read value or answers its error from the enclosing reader.
#define READ_INTO(target, expression)                                    \
  do {                                                                   \
    auto read_value_ = (expression);                                     \
    if (!read_value_) return unexpected(std::move(read_value_.error())); \
    target = std::move(*read_value_);                                    \
  } while (false)

sqlite::SqlResult<MeetingRow> read_meeting(const sqlite::Statement& row) {
  MeetingRow m;
  std::string state;
  READ_INTO(m.local_id, row.text(0));
  READ_INTO(m.account_user_id, row.text(1));
  READ_INTO(m.server_id, row.optional_text(2));
  READ_INTO(state, row.text(3));
  m.state = state == "closed"      ? MeetingState::closed
            : state == "finished"  ? MeetingState::finished
            : state == "discarded" ? MeetingState::discarded
            : state == "done"      ? MeetingState::done
                                   : MeetingState::recording;
  READ_INTO(m.create_body, row.text(4));
  READ_INTO(m.finish_body, row.optional_text(5));
  READ_INTO(m.private_pending, flag(row, 6));
  READ_INTO(m.discard_pending, flag(row, 7));
  READ_INTO(m.title, row.text(8));
  READ_INTO(m.attempts, count32(row, 9));
  READ_INTO(m.next_attempt_at, row.int64(10));
  READ_INTO(m.last_error, row.optional_text(11));
  READ_INTO(m.held, row.optional_text(12));
  READ_INTO(m.create_tried, flag(row, 13));
  READ_INTO(m.finish_sent, flag(row, 14));
  READ_INTO(m.discard_sent, flag(row, 15));
  return m;
}

sqlite::SqlResult<PieceRow> read_piece(const sqlite::Statement& row) {
  PieceRow p;
  std::string track;
  std::string state;
  std::int64_t n = 0;
  READ_INTO(p.local_id, row.text(0));
  READ_INTO(track, row.text(1));
  p.track = track == "call" ? Track::call : Track::mic;
  READ_INTO(n, row.int64(2));
  p.n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & 0xffff'ffffU);
  READ_INTO(p.path, row.text(3));
  READ_INTO(p.bytes, count64(row, 4));
  READ_INTO(p.sha256, row.text(5));
  READ_INTO(p.start_offset_ms, count64(row, 6));
  READ_INTO(p.duration_ms, count64(row, 7));
  READ_INTO(state, row.text(8));
  p.state = state == "confirmed" ? PieceState::confirmed : PieceState::closed;
  READ_INTO(p.link_json, row.optional_text(9));
  READ_INTO(p.link_expires_at, row.optional_int64(10));
  READ_INTO(p.attempts, count32(row, 11));
  READ_INTO(p.next_attempt_at, row.int64(12));
  READ_INTO(p.last_error, row.optional_text(13));
  READ_INTO(p.held, row.optional_text(14));
  return p;
}

#undef READ_INTO

// Prepares `sql`, binds the arguments, runs it to the end; answers the rows changed.
template <class... Args>
QueueResult<std::int64_t> write(sqlite::Connection& db, std::string_view sql, const Args&... args) {
  auto statement = db.prepare(sql);
  if (!statement) return unexpected(QueueError::sql(statement.error()));
  if (auto bound = statement->bind_all(args...); !bound) return unexpected(QueueError::sql(bound.error()));
  if (auto done = statement->run(); !done) return unexpected(QueueError::sql(done.error()));
  return db.changes();
}

template <class... Args>
QueueResult<void> write_void(sqlite::Connection& db, std::string_view sql, const Args&... args) {
  auto changed = write(db, sql, args...);
  if (!changed) return unexpected(changed.error());
  return {};
}

// Runs a query and reads each row with `reader`; `skip_unreadable` logs and skips a row that
// fails to convert instead of failing the whole read.
template <class Reader, class... Args>
auto query(sqlite::Connection& db, std::string_view sql, Reader reader, bool skip_unreadable,
           const Args&... args)
    -> QueueResult<
        std::vector<typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type>> {
  using Row = typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type;
  auto statement = db.prepare(sql);
  if (!statement) return unexpected(QueueError::sql(statement.error()));
  if (auto bound = statement->bind_all(args...); !bound) return unexpected(QueueError::sql(bound.error()));
  std::vector<Row> rows;
  for (;;) {
    auto more = statement->step();
    if (!more) return unexpected(QueueError::sql(more.error()));
    if (!*more) break;
    auto row = reader(*statement);
    if (!row) {
      if (skip_unreadable && row.error().conversion) {
        log::error(kLog, "a meeting row in the queue journal cannot be read: {}", row.error().text());
        continue;
      }
      return unexpected(QueueError::sql(row.error()));
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

template <class Reader, class... Args>
auto query_one(sqlite::Connection& db, std::string_view sql, Reader reader, const Args&... args)
    -> QueueResult<
        std::optional<typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type>> {
  using Row = typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type;
  auto statement = db.prepare(sql);
  if (!statement) return unexpected(QueueError::sql(statement.error()));
  if (auto bound = statement->bind_all(args...); !bound) return unexpected(QueueError::sql(bound.error()));
  auto more = statement->step();
  if (!more) return unexpected(QueueError::sql(more.error()));
  if (!*more) return std::optional<Row>{};
  auto row = reader(*statement);
  if (!row) return unexpected(QueueError::sql(row.error()));
  return std::optional<Row>(std::move(*row));
}

auto first_int = [](const sqlite::Statement& row) { return row.int64(0); };
auto first_text = [](const sqlite::Statement& row) { return row.text(0); };

template <class Reader, class... Args>
auto scalar(sqlite::Connection& db, std::string_view sql, Reader reader, const Args&... args)
    -> QueueResult<typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type> {
  auto row = query_one(db, sql, reader, args...);
  if (!row) return unexpected(row.error());
  if (!*row) return unexpected(QueueError::sql(sqlite::Error{0, "the query answered no row", false}));
  return std::move(**row);
}

constexpr std::string_view kNewerVersionText = "the queue journal is version ";

QueueError newer_version(std::int32_t version) {
  return QueueError::invalid(
      fmt::format("{}{}, this app reads up to {}", kNewerVersionText, version, kSchemaVersion));
}

}  // namespace

std::string_view state_name(MeetingState state) {
  switch (state) {
    case MeetingState::recording:
      return "recording";
    case MeetingState::closed:
      return "closed";
    case MeetingState::finished:
      return "finished";
    case MeetingState::discarded:
      return "discarded";
    case MeetingState::done:
      return "done";
  }
  return "recording";
}

// The wait for another program's lock, as the connection's pragmas set it.
constexpr std::int64_t kBusyTimeoutMs = 5'000;

QueueResult<void> prepare_connection(sqlite::Connection& db) {
  auto mode = query_one(db, "PRAGMA journal_mode = WAL", first_text);
  if (!mode) return unexpected(mode.error());
  std::string answer = mode->value_or("");
  std::string lower = answer;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower != "wal") log::warn(kLog, "the queue journal is not in WAL mode ({})", answer);
  return from_sql(
      db.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"));
}

QueueResult<std::int32_t> user_version(sqlite::Connection& db) {
  auto version = scalar(db, "PRAGMA user_version", first_int);
  if (!version) return unexpected(version.error());
  return static_cast<std::int32_t>(*version);
}

QueueResult<void> migrate(sqlite::Connection& db) {
  auto version = user_version(db);
  if (!version) return unexpected(version.error());
  if (*version > kSchemaVersion) return unexpected(newer_version(*version));
  if (*version <= 0) {
    auto created = transaction(db, [&] { return from_sql(db.exec(kCreateV1)); });
    if (!created) return created;
  }
  if (*version <= 1) {
    auto migrated = transaction(db, [&] { return from_sql(db.exec(kMigrateV2)); });
    if (!migrated) return migrated;
  }
  // Without the indexes every statement still answers the same, only slower: the queue starts anyway.
  if (auto indexed = transaction(db, [&] { return from_sql(db.exec(kWorkIndexes)); }); !indexed) {
    log::warn(kLog, "the queue journal's indexes could not be made: {}", indexed.error().text());
  }
  return {};
}

QueueResult<std::vector<std::string>> pending_meeting_ids(sqlite::Connection& db) {
  return query(
      db, "SELECT local_id FROM meetings WHERE " WORK_LEFT " AND held IS NULL ORDER BY created_at, rowid",
      first_text, false);
}

QueueResult<std::vector<MeetingRow>> select_meetings(sqlite::Connection& db, MeetingFilter filter) {
  switch (filter) {
    case MeetingFilter::work_left:
      return query(db,
                   "SELECT " MEETING_COLUMNS " FROM meetings WHERE " WORK_LEFT " ORDER BY created_at, rowid",
                   read_meeting, true);
    case MeetingFilter::recording:
      return query(
          db, "SELECT " MEETING_COLUMNS " FROM meetings WHERE state = 'recording' ORDER BY created_at, rowid",
          read_meeting, true);
  }
  return std::vector<MeetingRow>{};
}

QueueResult<std::vector<MeetingRow>> all_meetings(sqlite::Connection& db) {
  return query(db, "SELECT " MEETING_COLUMNS " FROM meetings ORDER BY created_at, rowid", read_meeting, true);
}

QueueResult<std::optional<MeetingRow>> meeting_by_id(sqlite::Connection& db, std::string_view local_id) {
  return query_one(db, "SELECT " MEETING_COLUMNS " FROM meetings WHERE local_id = ?1", read_meeting,
                   local_id);
}

QueueResult<std::optional<PieceRow>> piece_by_key(sqlite::Connection& db, std::string_view local_id,
                                                  Track track, std::uint32_t n) {
  return query_one(db, "SELECT " PIECE_COLUMNS " FROM pieces WHERE local_id = ?1 AND track = ?2 AND n = ?3",
                   read_piece, local_id, track_text(track), n);
}

QueueResult<std::vector<PieceRow>> meeting_pieces(sqlite::Connection& db, std::string_view local_id) {
  return query(db, "SELECT " PIECE_COLUMNS " FROM pieces WHERE local_id = ?1" PIECE_ORDER, read_piece, false,
               local_id);
}

QueueResult<std::optional<PieceRow>> next_piece(sqlite::Connection& db, std::string_view local_id) {
  return query_one(db,
                   "SELECT " PIECE_COLUMNS
                   " FROM pieces WHERE local_id = ?1 AND state = 'closed' AND held IS NULL" PIECE_ORDER
                   " LIMIT 1",
                   read_piece, local_id);
}

QueueResult<std::vector<PieceKey>> open_piece_keys(sqlite::Connection& db, std::string_view local_id) {
  return query(
      db, "SELECT track, n FROM pieces WHERE local_id = ?1 AND state = 'closed' AND held IS NULL",
      [](const sqlite::Statement& row) -> sqlite::SqlResult<PieceKey> {
        auto track = row.text(0);
        if (!track) return unexpected(track.error());
        auto n = row.int64(1);
        if (!n) return unexpected(n.error());
        return PieceKey{std::move(*track), *n};
      },
      false, local_id);
}

QueueResult<std::optional<std::string>> account_email(sqlite::Connection& db, std::string_view user_id) {
  return query_one(db, "SELECT email FROM accounts WHERE user_id = ?1", first_text, user_id);
}

QueueResult<std::int64_t> closed_pieces_left(sqlite::Connection& db, std::string_view local_id) {
  return scalar(db, "SELECT COUNT(*) FROM pieces WHERE local_id = ?1 AND state = 'closed'", first_int,
                local_id);
}

QueueResult<QueuedAudio> queued_audio(sqlite::Connection& db) {
  return scalar(db, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM pieces WHERE state = 'closed'",
                [](const sqlite::Statement& row) -> sqlite::SqlResult<QueuedAudio> {
                  auto pieces = count64(row, 0);
                  if (!pieces) return unexpected(pieces.error());
                  auto bytes = count64(row, 1);
                  if (!bytes) return unexpected(bytes.error());
                  return QueuedAudio{*pieces, *bytes};
                });
}

QueueResult<Progress> confirmed_progress(sqlite::Connection& db, std::string_view local_id) {
  return scalar(
      db,
      "SELECT COALESCE(SUM(all_confirmed), 0), COUNT(*), (SELECT COUNT(*) FROM pieces WHERE local_id = ?1 "
      "AND state = 'closed' AND held IS NULL) FROM (SELECT MIN(state = 'confirmed') AS all_confirmed FROM "
      "pieces WHERE local_id = ?1 GROUP BY n)",
      [](const sqlite::Statement& row) -> sqlite::SqlResult<Progress> {
        auto sent = count32(row, 0);
        if (!sent) return unexpected(sent.error());
        auto total = count32(row, 1);
        if (!total) return unexpected(total.error());
        auto sendable = count32(row, 2);
        if (!sendable) return unexpected(sendable.error());
        return Progress{*sent, *total, *sendable};
      },
      local_id);
}

QueueResult<bool> piece_waited_offline(sqlite::Connection& db, std::string_view local_id) {
  return scalar(
      db,
      "SELECT EXISTS (SELECT 1 FROM pieces WHERE local_id = ?1 AND state = 'closed' AND last_error = "
      "'network')",
      [](const sqlite::Statement& row) { return flag(row, 0); }, local_id);
}

QueueResult<std::vector<std::string>> meetings_holding_pieces(sqlite::Connection& db,
                                                              std::string_view user_id) {
  return query(
      db,
      "SELECT local_id FROM meetings WHERE account_user_id = ?1 AND EXISTS (SELECT 1 FROM pieces WHERE "
      "pieces.local_id = meetings.local_id AND pieces.state = 'closed') UNION ALL SELECT server_id FROM "
      "meetings WHERE account_user_id = ?1 AND server_id IS NOT NULL AND EXISTS (SELECT 1 FROM pieces "
      "WHERE pieces.local_id = meetings.local_id AND pieces.state = 'closed')",
      first_text, false, user_id);
}

QueueResult<std::vector<std::string>> stopped_server_ids(sqlite::Connection& db, std::string_view user_id,
                                                         std::int64_t limit) {
  return query(
      db,
      "SELECT server_id FROM meetings WHERE account_user_id = ?1 AND server_id IS NOT NULL AND state <> "
      "'recording' ORDER BY created_at DESC, rowid DESC LIMIT ?2",
      first_text, false, user_id, limit);
}

QueueResult<Holds> all_holds(sqlite::Connection& db) {
  // A meeting held while its recording, deleted on the server, stops is not waiting to be sent.
  return scalar(db,
                "SELECT (SELECT COUNT(*) FROM meetings WHERE " WORK_LEFT
                " AND held IS NOT NULL AND held <> 'closed_remote') + (SELECT COUNT(*) FROM pieces WHERE "
                "state = 'closed' "
                "AND held IS NOT NULL), COALESCE((SELECT held FROM meetings WHERE " WORK_LEFT
                " AND held IS NOT NULL AND held <> 'closed_remote' ORDER BY created_at, rowid LIMIT 1), "
                "(SELECT held FROM "
                "pieces WHERE state = 'closed' AND held IS NOT NULL LIMIT 1))",
                [](const sqlite::Statement& row) -> sqlite::SqlResult<Holds> {
                  auto rows = count64(row, 0);
                  if (!rows) return unexpected(rows.error());
                  auto reason = row.optional_text(1);
                  if (!reason) return unexpected(reason.error());
                  return Holds{*rows, std::move(*reason)};
                });
}

QueueResult<std::uint64_t> retryable_holds(sqlite::Connection& db) {
  return scalar(
      db,
      "SELECT (SELECT COUNT(*) FROM meetings WHERE " WORK_LEFT
      " AND held IN ('not_permitted', 'not_found', 'unreadable')) + (SELECT COUNT(*) FROM pieces WHERE "
      "state = 'closed' AND held IN ('file_missing', 'file_changed'))",
      [](const sqlite::Statement& row) { return count64(row, 0); });
}

QueueResult<std::vector<std::string>> discard_pending_ids(sqlite::Connection& db) {
  return query(db, "SELECT local_id FROM meetings WHERE discard_pending = 1", first_text, false);
}

namespace {
QueueResult<std::vector<ConfirmedLeftover>> confirmed_pieces_of(sqlite::Connection& db,
                                                                std::string_view local_id) {
  return query(
      db, "SELECT local_id, path, bytes, sha256 FROM pieces WHERE local_id = ?1 AND state = 'confirmed'",
      [](const sqlite::Statement& row) -> sqlite::SqlResult<ConfirmedLeftover> {
        ConfirmedLeftover piece;
        auto local_id = row.text(0);
        if (!local_id) return unexpected(local_id.error());
        auto path = row.text(1);
        if (!path) return unexpected(path.error());
        auto bytes = count64(row, 2);
        if (!bytes) return unexpected(bytes.error());
        auto sha256 = row.text(3);
        if (!sha256) return unexpected(sha256.error());
        return ConfirmedLeftover{std::move(*local_id), std::move(*path), *bytes, std::move(*sha256)};
      },
      false, local_id);
}
}  // namespace

QueueResult<std::vector<ConfirmedLeftover>> confirmed_pieces(sqlite::Connection& db,
                                                             const std::vector<std::string>& local_ids) {
  std::vector<ConfirmedLeftover> out;
  for (const auto& local_id : local_ids) {
    auto rows = confirmed_pieces_of(db, local_id);
    if (!rows) return unexpected(rows.error());
    for (auto& row : *rows) out.push_back(std::move(row));
  }
  return out;
}

QueueResult<void> insert_meeting(sqlite::Connection& db, std::string_view local_id,
                                 std::string_view account_user_id, std::string_view create_body,
                                 std::string_view title, std::int64_t now) {
  return write_void(
      db,
      "INSERT INTO meetings (local_id, account_user_id, state, create_body, title, created_at, "
      "updated_at) VALUES (?1, ?2, 'recording', ?3, ?4, ?5, ?5) ON CONFLICT(local_id) DO NOTHING",
      local_id, account_user_id, create_body, title, now);
}

QueueResult<void> close_meeting(sqlite::Connection& db, std::string_view local_id,
                                std::string_view finish_body, std::int64_t now) {
  return write_void(
      db, "UPDATE meetings SET finish_body = ?2, state = 'closed', updated_at = ?3 WHERE local_id = ?1",
      local_id, finish_body, now);
}

QueueResult<std::int64_t> mark_private(sqlite::Connection& db, std::string_view local_id, std::int64_t now) {
  return write(db, "UPDATE meetings SET private_pending = 1, updated_at = ?2 WHERE local_id = ?1", local_id,
               now);
}

QueueResult<void> delete_pieces(sqlite::Connection& db, std::string_view local_id) {
  return write_void(db, "DELETE FROM pieces WHERE local_id = ?1", local_id);
}

QueueResult<void> mark_discarded(sqlite::Connection& db, std::string_view local_id, std::int64_t now) {
  return write_void(
      db,
      "UPDATE meetings SET discard_pending = 1, state = 'discarded', held = NULL, attempts = 0, "
      "next_attempt_at = 0, last_error = NULL, updated_at = ?2 WHERE local_id = ?1",
      local_id, now);
}

QueueResult<void> delete_never_created(sqlite::Connection& db, std::string_view local_id) {
  return write_void(db, "DELETE FROM meetings WHERE local_id = ?1 AND create_tried = 0 AND server_id IS NULL",
                    local_id);
}

QueueResult<std::int64_t> mark_create_tried(sqlite::Connection& db, std::string_view local_id) {
  return write(db,
               "UPDATE meetings SET create_tried = 1 WHERE local_id = ?1 AND (discard_pending = 0 OR "
               "create_tried = 1)",
               local_id);
}

QueueResult<void> set_create_body(sqlite::Connection& db, std::string_view local_id, std::string_view body,
                                  std::int64_t now) {
  return write_void(
      db,
      "UPDATE meetings SET create_body = ?2, private_pending = 0, attempts = 0, next_attempt_at = 0, "
      "updated_at = ?3 WHERE local_id = ?1",
      local_id, body, now);
}

QueueResult<void> set_server_id(sqlite::Connection& db, std::string_view local_id,
                                std::string_view server_id) {
  return write_void(db, "UPDATE meetings SET server_id = ?2 WHERE local_id = ?1", local_id, server_id);
}

QueueResult<void> clear_private_pending(sqlite::Connection& db, std::string_view local_id) {
  return write_void(db, "UPDATE meetings SET private_pending = 0 WHERE local_id = ?1", local_id);
}

QueueResult<void> mark_finish_sent(sqlite::Connection& db, std::string_view local_id) {
  return write_void(db, "UPDATE meetings SET finish_sent = 1, state = 'finished' WHERE local_id = ?1",
                    local_id);
}

QueueResult<void> mark_discard_sent(sqlite::Connection& db, std::string_view local_id) {
  return write_void(db, "UPDATE meetings SET discard_sent = 1 WHERE local_id = ?1", local_id);
}

QueueResult<void> reset_meeting_attempts(sqlite::Connection& db, std::string_view local_id,
                                         std::int64_t now) {
  return write_void(
      db,
      "UPDATE meetings SET attempts = 0, next_attempt_at = 0, last_error = NULL, updated_at = ?2 WHERE "
      "local_id = ?1",
      local_id, now);
}

QueueResult<void> meeting_attempt_failed(sqlite::Connection& db, std::string_view local_id,
                                         std::int64_t next_attempt_at, std::string_view last_error,
                                         std::int64_t now) {
  return write_void(
      db,
      "UPDATE meetings SET attempts = attempts + 1, next_attempt_at = ?2, last_error = ?3, updated_at = "
      "?4 WHERE local_id = ?1",
      local_id, next_attempt_at, last_error, now);
}

QueueResult<void> hold_meeting(sqlite::Connection& db, std::string_view local_id, std::string_view held,
                               std::string_view last_error, std::int64_t now) {
  return write_void(db, "UPDATE meetings SET held = ?2, last_error = ?3, updated_at = ?4 WHERE local_id = ?1",
                    local_id, held, last_error, now);
}

QueueResult<void> hold_unreadable(sqlite::Connection& db, std::string_view local_id,
                                  std::string_view last_error, std::int64_t now) {
  return write_void(
      db, "UPDATE meetings SET held = 'unreadable', last_error = ?2, updated_at = ?3 WHERE local_id = ?1",
      local_id, last_error, now);
}

QueueResult<void> set_meeting_state(sqlite::Connection& db, std::string_view local_id, MeetingState state,
                                    std::int64_t now) {
  return write_void(db, "UPDATE meetings SET state = ?2, updated_at = ?3 WHERE local_id = ?1", local_id,
                    state_name(state), now);
}

QueueResult<void> delete_meeting(sqlite::Connection& db, std::string_view local_id) {
  return write_void(db, "DELETE FROM meetings WHERE local_id = ?1", local_id);
}

QueueResult<void> gone_on_server(sqlite::Connection& db, std::string_view local_id,
                                 std::optional<std::string_view> held, std::int64_t now) {
  if (held) {
    return write_void(
        db,
        "UPDATE meetings SET discard_pending = 1, discard_sent = 1, state = 'discarded', held = ?2, "
        "attempts = 0, next_attempt_at = 0, updated_at = ?3 WHERE local_id = ?1",
        local_id, *held, now);
  }
  return write_void(
      db,
      "UPDATE meetings SET discard_pending = 1, discard_sent = 1, state = 'discarded', held = NULL, "
      "attempts = 0, next_attempt_at = 0, updated_at = ?2 WHERE local_id = ?1",
      local_id, now);
}

QueueResult<void> upsert_account(sqlite::Connection& db, std::string_view user_id, std::string_view email) {
  return write_void(
      db,
      "INSERT INTO accounts (user_id, email) VALUES (?1, ?2) ON CONFLICT(user_id) DO UPDATE SET email = "
      "excluded.email",
      user_id, email);
}

QueueResult<std::uint64_t> lift_retryable_holds(sqlite::Connection& db) {
  auto meetings = write(db,
                        "UPDATE meetings SET held = NULL, attempts = 0, next_attempt_at = 0 WHERE held IN "
                        "('not_permitted', 'not_found', 'unreadable')");
  if (!meetings) return unexpected(meetings.error());
  auto pieces = write(db,
                      "UPDATE pieces SET held = NULL, next_attempt_at = 0 WHERE held IN ('file_missing', "
                      "'file_changed')");
  if (!pieces) return unexpected(pieces.error());
  return static_cast<std::uint64_t>(*meetings + *pieces);
}

QueueResult<void> make_all_due(sqlite::Connection& db) {
  if (auto m = write(db, "UPDATE meetings SET next_attempt_at = 0 WHERE held IS NULL"); !m) {
    return unexpected(m.error());
  }
  return write_void(db, "UPDATE pieces SET next_attempt_at = 0 WHERE held IS NULL AND state = 'closed'");
}

QueueResult<void> lift_startup_holds(sqlite::Connection& db) {
  if (auto m = write(
          db,
          "UPDATE meetings SET held = NULL WHERE held IN ('not_permitted', 'not_found', 'closed_remote')");
      !m) {
    return unexpected(m.error());
  }
  return write_void(db, "UPDATE pieces SET held = NULL WHERE held IN ('file_missing', 'file_changed')");
}

QueueResult<void> insert_piece(sqlite::Connection& db, std::string_view local_id, Track track,
                               std::uint32_t n, std::string_view path, std::uint64_t bytes,
                               std::string_view sha256, std::uint64_t start_offset_ms,
                               std::uint64_t duration_ms) {
  auto fits = [](std::uint64_t v) {
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  };
  if (!fits(bytes) || !fits(start_offset_ms) || !fits(duration_ms)) {
    return unexpected(QueueError::invalid("a piece's size or times are out of range"));
  }
  return write_void(
      db,
      "INSERT INTO pieces (local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, "
      "state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'closed')",
      local_id, track_text(track), n, path, static_cast<std::int64_t>(bytes), sha256,
      static_cast<std::int64_t>(start_offset_ms), static_cast<std::int64_t>(duration_ms));
}

QueueResult<bool> mark_piece_confirmed(sqlite::Connection& db, std::string_view local_id, Track track,
                                       std::uint32_t n) {
  auto changed =
      write(db,
            "UPDATE pieces SET state = 'confirmed', link_json = NULL, link_expires_at = NULL, last_error = "
            "NULL WHERE local_id = ?1 AND track = ?2 AND n = ?3 AND state = 'closed'",
            local_id, track_text(track), n);
  if (!changed) return unexpected(changed.error());
  return *changed == 1;
}

QueueResult<void> count_piece_attempt(sqlite::Connection& db, std::string_view local_id, Track track,
                                      std::uint32_t n) {
  return write_void(db,
                    "UPDATE pieces SET attempts = attempts + 1 WHERE local_id = ?1 AND track = ?2 AND n = ?3",
                    local_id, track_text(track), n);
}

QueueResult<void> store_piece_link(sqlite::Connection& db, std::string_view local_id, Track track,
                                   std::uint32_t n, std::string_view link_json, std::int64_t expires_at) {
  return write_void(
      db,
      "UPDATE pieces SET link_json = ?4, link_expires_at = ?5 WHERE local_id = ?1 AND track = ?2 AND n "
      "= ?3",
      local_id, track_text(track), n, link_json, expires_at);
}

QueueResult<void> piece_attempt_failed(sqlite::Connection& db, std::string_view local_id, Track track,
                                       std::uint32_t n, std::int64_t next_attempt_at,
                                       std::string_view last_error, bool drop_link) {
  return write_void(
      db,
      "UPDATE pieces SET attempts = attempts + 1, next_attempt_at = ?4, last_error = ?5, link_json = "
      "CASE WHEN ?6 THEN NULL ELSE link_json END, link_expires_at = CASE WHEN ?6 THEN NULL ELSE "
      "link_expires_at END WHERE local_id = ?1 AND track = ?2 AND n = ?3",
      local_id, track_text(track), n, next_attempt_at, last_error, drop_link);
}

QueueResult<void> hold_piece(sqlite::Connection& db, std::string_view local_id, Track track, std::uint32_t n,
                             std::string_view held, std::string_view last_error) {
  return write_void(
      db,
      "UPDATE pieces SET held = ?4, last_error = ?5, attempts = attempts + 1 WHERE local_id = ?1 AND "
      "track = ?2 AND n = ?3",
      local_id, track_text(track), n, held, last_error);
}

namespace {

// A journal that SQLite cannot read as a database, or something that is not a journal file at
// all (a folder, a link), is damaged: no later start could open it either.
bool is_damage(const QueueError& error) {
  if (error.kind() != QueueError::Kind::Sql) return false;
  const int primary = error.sql_code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool is_foreign_entry(const std::filesystem::path& journal_file) {
  std::error_code error;
  const auto type = std::filesystem::symlink_status(journal_file, error).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none &&
         type != std::filesystem::file_type::regular;
}

// Moves the journal and its side files to "<journal>.corrupt-<UTC time>" (and "-wal", "-shm"
// after it, so SQLite can still read the copy); answers the new name.
Result<std::string, std::string> set_aside(const std::filesystem::path& journal_file, UtcTime now) {
  const std::string name = journal_file.filename().string() + ".corrupt-" + utc_stamp(now);
  const auto aside = journal_file.parent_path() / name;
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(aside, error))) {
    return unexpected("the name " + name + " is taken");
  }
  std::filesystem::rename(journal_file, aside, error);
  if (error) return unexpected(error.message());
  for (const char* side : {"-wal", "-shm"}) {
    const std::filesystem::path from = journal_file.string() + side;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, error))) continue;
    std::filesystem::rename(from, aside.string() + side, error);
    // A side file left behind would be read into the fresh journal: it goes, whatever it holds.
    if (error) std::filesystem::remove(from, error);
  }
  return name;
}

// The meetings whose folders are in the queue folder: a confirmed piece's file lies in its meeting's
// folder, so only theirs can have been left behind. Read from the folder, not from the journal,
// whose confirmed pieces are the whole history of sent meetings whose folders went long ago.
std::vector<std::string> meeting_folders(const std::filesystem::path& queue_folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(queue_folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (check_meeting_id(name)) out.push_back(std::move(name));
  }
  return out;
}

QueueResult<std::shared_ptr<Queue>> open_journal(const std::filesystem::path& journal_file,
                                                 const std::filesystem::path& queue_folder,
                                                 std::shared_ptr<api::DeviceApi> api,
                                                 std::shared_ptr<const Clock> clock,
                                                 std::optional<std::string> signed_in_user,
                                                 BackOff back_off) {
  if (auto made = create_private_dirs(queue_folder); !made)
    return unexpected(QueueError::files(made.error()));
  if (journal_file.has_parent_path()) {
    if (auto made = create_private_dirs(journal_file.parent_path()); !made) {
      return unexpected(QueueError::files(made.error()));
    }
  }
  auto connection = sqlite::Connection::open(journal_file);
  if (!connection) return unexpected(QueueError::sql(connection.error()));
  sqlite::Connection& db = **connection;
  // The wait comes before the first statement, so a journal that another program (the last run on
  // its way out, folding its write-ahead log) holds for a moment is waited for here as it is by
  // every later statement, rather than failing the open.
  db.set_busy_timeout(kBusyTimeoutMs);
  // A newer journal is refused before anything can write to it: even turning on WAL rewrites
  // the file's header.
  auto version = user_version(db);
  if (!version) return unexpected(version.error());
  if (*version > kSchemaVersion) return unexpected(newer_version(*version));
  if (auto ready = prepare_connection(db); !ready) return unexpected(ready.error());
  if (auto migrated = migrate(db); !migrated) return unexpected(migrated.error());

  auto queue = std::make_shared<Queue>(queue_folder, std::move(api), std::move(clock), std::move(*connection),
                                       std::move(signed_in_user), back_off);

  // Holds that a restart may cure: the server may have changed its mind, the file may be back.
  if (auto lifted = queue->write([](sqlite::Connection& c) { return lift_startup_holds(c); }); !lifted) {
    return unexpected(lifted.error());
  }
  struct Repairs {
    std::vector<std::string> discarded;
    std::vector<ConfirmedLeftover> confirmed;
  };
  const auto folders = meeting_folders(queue_folder);
  auto repairs = queue->with_journal([&folders](sqlite::Connection& c) -> QueueResult<Repairs> {
    auto discarded = discard_pending_ids(c);
    if (!discarded) return unexpected(discarded.error());
    auto confirmed = confirmed_pieces(c, folders);
    if (!confirmed) return unexpected(confirmed.error());
    return Repairs{std::move(*discarded), std::move(*confirmed)};
  });
  if (!repairs) return unexpected(repairs.error());

  for (const auto& local_id : repairs->discarded)
    (void)worker::delete_meeting_folder(queue_folder, local_id, {});
  for (const auto& piece : repairs->confirmed) {
    std::error_code error;
    auto size = std::filesystem::file_size(piece.path, error);
    if (error) continue;
    auto hash = size == piece.bytes ? worker::file_sha256(piece.path) : Result<std::string, std::string>{};
    if (size == piece.bytes && hash && *hash == piece.sha256) {
      worker::delete_piece_files(queue_folder, piece.local_id, {piece.path});
    } else {
      log::warn(log::Target{"velmor_desktop_lib::queue::worker"},
                "a file left over from a confirmed piece is not that piece's file; it is kept");
    }
  }
  return queue;
}

}  // namespace

bool refused_as_newer(const QueueError& error) {
  return error.kind() == QueueError::Kind::Invalid && error.detail().starts_with(kNewerVersionText);
}

QueueResult<std::shared_ptr<Queue>> open(const std::filesystem::path& journal_file,
                                         const std::filesystem::path& queue_folder,
                                         std::shared_ptr<api::DeviceApi> api,
                                         std::shared_ptr<const Clock> clock,
                                         std::optional<std::string> signed_in_user, BackOff back_off) {
  if (!is_foreign_entry(journal_file)) {
    auto opened = open_journal(journal_file, queue_folder, api, clock, signed_in_user, back_off);
    if (opened || !is_damage(opened.error())) return opened;
  }
  // A newer journal never gets here: its version is read before anything else and refused.
  auto aside = set_aside(journal_file, clock->now());
  if (!aside) {
    log::error(kLog, "the queue journal could not be read and could not be set aside: {}", aside.error());
    return unexpected(QueueError::files("the journal could not be set aside: " + aside.error()));
  }
  log::error(kLog, "the queue journal could not be read; set aside as {}, started again", *aside);
  auto fresh = open_journal(journal_file, queue_folder, std::move(api), std::move(clock),
                            std::move(signed_in_user), back_off);
  if (fresh) (*fresh)->note_set_aside(*aside);
  return fresh;
}

}  // namespace velmor::queue::db
