#include "queue/db.h"

#include <fmt/format.h>

#include <limits>

#include "queue/log_target.h"
#include "util/log.h"

namespace velmor::queue::db {

namespace {

using namespace std::string_view_literals;

sqlite::Error out_of_range(int column, std::string_view what) {
  return sqlite::Error{0, fmt::format("column {}: {} out of range", column, what), true};
}

// Reads an unsigned 32-bit count where a negative value means 0.
sqlite::SqlResult<std::uint32_t> count32(const sqlite::Statement& row, int column) {
  const std::int64_t value = TRY(row.int64(column));
  if (value < 0) return 0U;
  if (value > std::numeric_limits<std::uint32_t>::max()) return unexpected(out_of_range(column, "number"));
  return static_cast<std::uint32_t>(value);
}

sqlite::SqlResult<std::uint64_t> count64(const sqlite::Statement& row, int column) {
  const std::int64_t value = TRY(row.int64(column));
  return static_cast<std::uint64_t>(value < 0 ? 0 : value);
}

sqlite::SqlResult<bool> flag(const sqlite::Statement& row, int column) { return TRY(row.int64(column)) != 0; }

sqlite::SqlResult<MeetingRow> read_meeting(const sqlite::Statement& row) {
  MeetingRow m;
  std::string state;
  m.local_id = TRY(row.text(0));
  m.account_user_id = TRY(row.text(1));
  m.server_id = TRY(row.optional_text(2));
  state = TRY(row.text(3));
  m.state = state == "closed"sv      ? MeetingState::closed
            : state == "finished"sv  ? MeetingState::finished
            : state == "discarded"sv ? MeetingState::discarded
            : state == "done"sv      ? MeetingState::done
                                     : MeetingState::recording;
  m.create_body = TRY(row.text(4));
  m.finish_body = TRY(row.optional_text(5));
  m.private_pending = TRY(flag(row, 6));
  m.discard_pending = TRY(flag(row, 7));
  m.title = TRY(row.text(8));
  m.attempts = TRY(count32(row, 9));
  m.next_attempt_at = TRY(row.int64(10));
  m.last_error = TRY(row.optional_text(11));
  m.held = TRY(row.optional_text(12));
  m.create_tried = TRY(flag(row, 13));
  m.finish_sent = TRY(flag(row, 14));
  m.discard_sent = TRY(flag(row, 15));
  return m;
}

sqlite::SqlResult<PieceRow> read_piece(const sqlite::Statement& row) {
  PieceRow p;
  std::string track;
  std::string state;
  std::int64_t n = 0;
  p.local_id = TRY(row.text(0));
  track = TRY(row.text(1));
  p.track = track == "call"sv ? Track::call : Track::mic;
  n = TRY(row.int64(2));
  p.n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & 0xffff'ffffU);
  p.path = TRY(row.text(3));
  p.bytes = TRY(count64(row, 4));
  p.sha256 = TRY(row.text(5));
  p.start_offset_ms = TRY(count64(row, 6));
  p.duration_ms = TRY(count64(row, 7));
  state = TRY(row.text(8));
  p.state = state == "confirmed"sv ? PieceState::confirmed : PieceState::closed;
  p.link_json = TRY(row.optional_text(9));
  p.link_expires_at = TRY(row.optional_int64(10));
  p.attempts = TRY(count32(row, 11));
  p.next_attempt_at = TRY(row.int64(12));
  p.last_error = TRY(row.optional_text(13));
  p.held = TRY(row.optional_text(14));
  return p;
}

// A statement's text, its length known from the literal: in the size-optimised build every call
// measured its statement's text again.
struct Sql {
  template <std::size_t N>
  consteval Sql(const char (&literal)[N]) : text(literal, N - 1) {}  // NOLINT(google-explicit-constructor)
  std::string_view text;
};

// Prepares `sql`, binds the arguments and hands the statement to `body`, whose answer it answers.
// The arguments are bound in place: they outlive the statement, which goes before this returns.
// The statement and its binding are unwrapped by hand and the statement is lent, not returned:
// converted from one Result to another, it moved twice more on every statement the journal runs.
template <class Body, class... Args>
auto with_statement(sqlite::Connection& db, Sql sql, Body body, const Args&... args)
    -> decltype(body(std::declval<sqlite::Statement&>())) {
  auto prepared = db.prepare(sql.text);
  if (!prepared) return unexpected(QueueError::sql(std::move(prepared.error())));
  if (auto bound = prepared->bind_all_in_place(args...); !bound) {
    return unexpected(QueueError::sql(std::move(bound.error())));
  }
  return body(*prepared);
}

// Prepares `sql`, binds the arguments, runs it to the end; answers the rows changed.
template <class... Args>
QueueResult<std::int64_t> write(sqlite::Connection& db, Sql sql, const Args&... args) {
  return with_statement(
      db, sql,
      [&db](sqlite::Statement& statement) -> QueueResult<std::int64_t> {
        TRY(from_sql(statement.run()));
        return db.changes();
      },
      args...);
}

template <class... Args>
QueueResult<void> write_void(sqlite::Connection& db, Sql sql, const Args&... args) {
  TRY(write(db, sql, args...));
  return {};
}

// Runs a query and reads each row with `reader`; `skip_unreadable` logs and skips a row that
// fails to convert instead of failing the whole read.
template <class Reader, class... Args>
auto query(sqlite::Connection& db, Sql sql, Reader reader, bool skip_unreadable, const Args&... args)
    -> QueueResult<
        std::vector<typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type>> {
  using Row = typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type;
  return with_statement(
      db, sql,
      [&reader, skip_unreadable](sqlite::Statement& statement) -> QueueResult<std::vector<Row>> {
        std::vector<Row> rows;
        for (;;) {
          if (!TRY(from_sql(statement.step()))) break;
          auto row = reader(statement);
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
      },
      args...);
}

template <class Reader, class... Args>
auto query_one(sqlite::Connection& db, Sql sql, Reader reader, const Args&... args) -> QueueResult<
    std::optional<typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type>> {
  using Row = typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type;
  return with_statement(
      db, sql,
      [&reader](sqlite::Statement& statement) -> QueueResult<std::optional<Row>> {
        if (!TRY(from_sql(statement.step()))) return std::optional<Row>{};
        // Unwrapped by hand so that the row moves once, straight into the answer: every piece
        // entered and every claim reads one.
        auto row = reader(statement);
        if (!row) return unexpected(QueueError::sql(row.error()));
        return std::optional<Row>(std::move(*row));
      },
      args...);
}

auto first_int = [](const sqlite::Statement& row) { return row.int64(0); };
auto first_text = [](const sqlite::Statement& row) { return row.text(0); };

template <class Reader, class... Args>
auto scalar(sqlite::Connection& db, Sql sql, Reader reader, const Args&... args)
    -> QueueResult<typename decltype(reader(std::declval<const sqlite::Statement&>()))::value_type> {
  auto row = TRY(query_one(db, sql, reader, args...));
  if (!row) return unexpected(QueueError::sql(sqlite::Error{0, "the query answered no row", false}));
  return std::move(*row);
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

QueueResult<void> prepare_connection(sqlite::Connection& db) {
  const std::string answer = TRY(query_one(db, "PRAGMA journal_mode = WAL", first_text)).value_or("");
  std::string lower = answer;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower != "wal") log::warn(kLog, "the queue journal is not in WAL mode ({})", answer);
  return from_sql(
      db.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"));
}

QueueResult<std::int32_t> user_version(sqlite::Connection& db) {
  return static_cast<std::int32_t>(TRY(scalar(db, "PRAGMA user_version", first_int)));
}

QueueResult<std::vector<std::string>> pending_meeting_ids(sqlite::Connection& db) {
  return query(db,
               "SELECT local_id FROM meetings WHERE (state <> 'done' OR private_pending = 1 OR "
               "discard_pending = 1) AND held IS NULL ORDER BY created_at, rowid",
               first_text, false);
}

QueueResult<std::vector<MeetingRow>> select_meetings(sqlite::Connection& db, MeetingFilter filter) {
  switch (filter) {
    case MeetingFilter::work_left:
      return query(db,
                   "SELECT local_id, account_user_id, server_id, state, create_body, finish_body, "
                   "private_pending, discard_pending, title, attempts, next_attempt_at, last_error, held, "
                   "create_tried, finish_sent, discard_sent FROM meetings WHERE (state <> 'done' OR "
                   "private_pending = 1 OR discard_pending = 1) ORDER BY created_at, rowid",
                   read_meeting, true);
    case MeetingFilter::recording:
      return query(
          db,
          "SELECT local_id, account_user_id, server_id, state, create_body, finish_body, private_pending, "
          "discard_pending, title, attempts, next_attempt_at, last_error, held, create_tried, finish_sent, "
          "discard_sent FROM meetings WHERE state = 'recording' ORDER BY created_at, rowid",
          read_meeting, true);
  }
  return std::vector<MeetingRow>{};
}

QueueResult<std::vector<MeetingRow>> all_meetings(sqlite::Connection& db) {
  return query(db,
               "SELECT local_id, account_user_id, server_id, state, create_body, finish_body, "
               "private_pending, discard_pending, title, attempts, next_attempt_at, last_error, held, "
               "create_tried, finish_sent, discard_sent FROM meetings ORDER BY created_at, rowid",
               read_meeting, true);
}

QueueResult<std::optional<MeetingRow>> meeting_by_id(sqlite::Connection& db, std::string_view local_id) {
  return query_one(db,
                   "SELECT local_id, account_user_id, server_id, state, create_body, finish_body, "
                   "private_pending, discard_pending, title, attempts, next_attempt_at, last_error, held, "
                   "create_tried, finish_sent, discard_sent FROM meetings WHERE local_id = ?1",
                   read_meeting, local_id);
}

QueueResult<std::optional<PieceRow>> piece_by_key(sqlite::Connection& db, std::string_view local_id,
                                                  Track track, std::uint32_t n) {
  return query_one(db,
                   "SELECT local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state, "
                   "link_json, link_expires_at, attempts, next_attempt_at, last_error, held FROM pieces "
                   "WHERE local_id = ?1 AND track = ?2 AND n = ?3",
                   read_piece, local_id, track_text(track), n);
}

QueueResult<std::vector<PieceRow>> meeting_pieces(sqlite::Connection& db, std::string_view local_id) {
  return query(db,
               "SELECT local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state, "
               "link_json, link_expires_at, attempts, next_attempt_at, last_error, held FROM pieces WHERE "
               "local_id = ?1 ORDER BY n, CASE track WHEN 'mic' THEN 0 ELSE 1 END",
               read_piece, false, local_id);
}

QueueResult<std::optional<PieceRow>> next_piece(sqlite::Connection& db, std::string_view local_id) {
  return query_one(
      db,
      "SELECT local_id, track, n, path, bytes, sha256, start_offset_ms, duration_ms, state, link_json, "
      "link_expires_at, attempts, next_attempt_at, last_error, held FROM pieces WHERE local_id = ?1 AND "
      "state = 'closed' AND held IS NULL ORDER BY n, CASE track WHEN 'mic' THEN 0 ELSE 1 END LIMIT 1",
      read_piece, local_id);
}

QueueResult<std::vector<PieceKey>> open_piece_keys(sqlite::Connection& db, std::string_view local_id) {
  return query(
      db, "SELECT track, n FROM pieces WHERE local_id = ?1 AND state = 'closed' AND held IS NULL",
      [](const sqlite::Statement& row) -> sqlite::SqlResult<PieceKey> {
        auto track = TRY(row.text(0));
        const std::int64_t n = TRY(row.int64(1));
        return PieceKey{std::move(track), n};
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
                  const std::uint64_t pieces = TRY(count64(row, 0));
                  return QueuedAudio{pieces, TRY(count64(row, 1))};
                });
}

QueueResult<Progress> confirmed_progress(sqlite::Connection& db, std::string_view local_id) {
  return scalar(
      db,
      "SELECT COALESCE(SUM(all_confirmed), 0), COUNT(*), (SELECT COUNT(*) FROM pieces WHERE local_id = ?1 "
      "AND state = 'closed' AND held IS NULL) FROM (SELECT MIN(state = 'confirmed') AS all_confirmed FROM "
      "pieces WHERE local_id = ?1 GROUP BY n)",
      [](const sqlite::Statement& row) -> sqlite::SqlResult<Progress> {
        const std::uint32_t sent = TRY(count32(row, 0));
        const std::uint32_t total = TRY(count32(row, 1));
        return Progress{sent, total, TRY(count32(row, 2))};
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
                "SELECT (SELECT COUNT(*) FROM meetings WHERE (state <> 'done' OR private_pending = 1 OR "
                "discard_pending = 1) AND held IS NOT NULL AND held <> 'closed_remote') + (SELECT COUNT(*) "
                "FROM pieces WHERE "
                "state = 'closed' "
                "AND held IS NOT NULL), COALESCE((SELECT held FROM meetings WHERE (state <> 'done' OR "
                "private_pending = 1 OR discard_pending = 1) AND held IS NOT NULL AND held <> "
                "'closed_remote' ORDER BY created_at, rowid LIMIT 1), "
                "(SELECT held FROM "
                "pieces WHERE state = 'closed' AND held IS NOT NULL LIMIT 1))",
                [](const sqlite::Statement& row) -> sqlite::SqlResult<Holds> {
                  const std::uint64_t rows = TRY(count64(row, 0));
                  return Holds{rows, TRY(row.optional_text(1))};
                });
}

QueueResult<std::uint64_t> retryable_holds(sqlite::Connection& db) {
  return scalar(db,
                "SELECT (SELECT COUNT(*) FROM meetings WHERE (state <> 'done' OR private_pending = 1 OR "
                "discard_pending = 1) AND held IN ('not_permitted', 'not_found', 'unreadable')) + (SELECT "
                "COUNT(*) FROM pieces WHERE "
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
        piece.local_id = TRY(row.text(0));
        piece.path = TRY(row.text(1));
        piece.bytes = TRY(count64(row, 2));
        piece.sha256 = TRY(row.text(3));
        return piece;
      },
      false, local_id);
}
}  // namespace

QueueResult<std::vector<ConfirmedLeftover>> confirmed_pieces(sqlite::Connection& db,
                                                             const std::vector<std::string>& local_ids) {
  std::vector<ConfirmedLeftover> out;
  for (const auto& local_id : local_ids) {
    for (auto& row : TRY(confirmed_pieces_of(db, local_id))) out.push_back(std::move(row));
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
  const std::int64_t meetings =
      TRY(write(db,
                "UPDATE meetings SET held = NULL, attempts = 0, next_attempt_at = 0 "
                "WHERE held IN ('not_permitted', 'not_found', 'unreadable')"));
  const std::int64_t pieces = TRY(write(db,
                                        "UPDATE pieces SET held = NULL, next_attempt_at = 0 WHERE held IN "
                                        "('file_missing', 'file_changed')"));
  return static_cast<std::uint64_t>(meetings + pieces);
}

QueueResult<void> make_all_due(sqlite::Connection& db) {
  TRY(write(db, "UPDATE meetings SET next_attempt_at = 0 WHERE held IS NULL"));
  return write_void(db, "UPDATE pieces SET next_attempt_at = 0 WHERE held IS NULL AND state = 'closed'");
}

QueueResult<void> lift_startup_holds(sqlite::Connection& db) {
  TRY(write(db,
            "UPDATE meetings SET held = NULL WHERE held IN ('not_permitted', 'not_found', 'closed_remote')"));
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
  return TRY(write(
             db,
             "UPDATE pieces SET state = 'confirmed', link_json = NULL, link_expires_at = NULL, last_error = "
             "NULL WHERE local_id = ?1 AND track = ?2 AND n = ?3 AND state = 'closed'",
             local_id, track_text(track), n)) == 1;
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

}  // namespace velmor::queue::db
