#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/records.h"
#include "queue/back_off.h"
#include "queue/error.h"
#include "queue/sqlite.h"

namespace velmor {
class Clock;
}
namespace velmor::api {
class DeviceApi;
}

// The upload journal: its schema and versions, the rows as the program reads them, and every
// statement run against it. The functions below take the connection; the caller holds the
// journal lock (the `Queue` does) and, for writes, runs them inside `transaction`.
namespace velmor::queue {
class Queue;
}

namespace velmor::queue::db {

using capture::Track;

inline constexpr int kSchemaVersion = 2;

// "mic" or "call", as the journal stores a track (the enum comes from capture/records.h as a header).
constexpr std::string_view track_text(Track track) {
  return track == Track::call ? std::string_view("call", 4) : std::string_view("mic", 3);
}

enum class MeetingState : std::uint8_t { recording, closed, finished, discarded, done };
std::string_view state_name(MeetingState state);

struct MeetingRow {
  std::string local_id;
  std::string account_user_id;
  std::optional<std::string> server_id;
  MeetingState state = MeetingState::recording;
  std::string create_body;
  std::optional<std::string> finish_body;
  bool private_pending = false;
  bool discard_pending = false;
  std::string title;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> held;
  bool create_tried = false;
  bool finish_sent = false;
  bool discard_sent = false;

  bool operator==(const MeetingRow&) const = default;
};

enum class PieceState : std::uint8_t { closed, confirmed };

struct PieceRow {
  std::string local_id;
  Track track = Track::mic;
  std::uint32_t n = 0;
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t start_offset_ms = 0;
  std::uint64_t duration_ms = 0;
  PieceState state = PieceState::closed;
  std::optional<std::string> link_json;
  std::optional<std::int64_t> link_expires_at;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> held;

  bool operator==(const PieceRow&) const = default;
};

// The only conditions `select_meetings` knows: the text of each is fixed in the program.
enum class MeetingFilter : std::uint8_t {
  work_left,  // state <> 'done' OR private_pending = 1 OR discard_pending = 1
  recording,  // state = 'recording'
};

// Opens (creating and migrating) the journal, repairs what a crash or failed deletion left,
// and builds the `Queue`. Blocks until the repairs are done. A damaged journal is set aside
// under a name that says so and a fresh one started (the `Queue` then names it); a journal of a
// newer version is refused untouched.
QueueResult<std::shared_ptr<Queue>> open(const std::filesystem::path& journal_file,
                                         const std::filesystem::path& queue_folder,
                                         std::shared_ptr<api::DeviceApi> api,
                                         std::shared_ptr<const Clock> clock,
                                         std::optional<std::string> signed_in_user, BackOff back_off = {});

// The journal is from a newer version of the program: it was left as it is.
bool refused_as_newer(const QueueError& error);

// Sets the connection up and brings the schema to version 2; refuses a newer file untouched.
QueueResult<void> prepare_connection(sqlite::Connection& db);
QueueResult<void> migrate(sqlite::Connection& db);
QueueResult<std::int32_t> user_version(sqlite::Connection& db);

// "BEGIN DEFERRED", the body, "COMMIT"; "ROLLBACK" when the body or the commit fails, and
// the first error is the answer.
template <class F>
auto transaction(sqlite::Connection& db, F&& body) -> decltype(body()) {
  TRY(from_sql(db.exec("BEGIN DEFERRED")));
  auto result = body();
  if (!result) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return result;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return unexpected(QueueError::sql(committed.error()));
  }
  return result;
}

// Reads.
QueueResult<std::vector<std::string>> pending_meeting_ids(sqlite::Connection& db);
// Every readable row; an unreadable one is logged and skipped.
QueueResult<std::vector<MeetingRow>> select_meetings(sqlite::Connection& db, MeetingFilter filter);
QueueResult<std::vector<MeetingRow>> all_meetings(sqlite::Connection& db);
QueueResult<std::optional<MeetingRow>> meeting_by_id(sqlite::Connection& db, std::string_view local_id);
QueueResult<std::optional<PieceRow>> piece_by_key(sqlite::Connection& db, std::string_view local_id,
                                                  Track track, std::uint32_t n);
// In piece order: n ascending, "mic" before "call"; one unreadable row fails the read.
QueueResult<std::vector<PieceRow>> meeting_pieces(sqlite::Connection& db, std::string_view local_id);
QueueResult<std::optional<PieceRow>> next_piece(sqlite::Connection& db, std::string_view local_id);
// The track and number of each of the meeting's closed pieces that is not held, as stored: the
// pieces a confirmation's list of what the server received can still change.
struct PieceKey {
  std::string track;
  std::int64_t n = 0;
  auto operator<=>(const PieceKey&) const = default;
};
QueueResult<std::vector<PieceKey>> open_piece_keys(sqlite::Connection& db, std::string_view local_id);
QueueResult<std::optional<std::string>> account_email(sqlite::Connection& db, std::string_view user_id);
QueueResult<std::int64_t> closed_pieces_left(sqlite::Connection& db, std::string_view local_id);
struct QueuedAudio {
  std::uint64_t pieces = 0;
  std::uint64_t bytes = 0;
};
QueueResult<QueuedAudio> queued_audio(sqlite::Connection& db);
struct Progress {
  std::uint32_t sent = 0;
  std::uint32_t total = 0;
  // Pieces not yet confirmed that the worker may still send: none while every one left is held.
  std::uint32_t sendable = 0;
};
QueueResult<Progress> confirmed_progress(sqlite::Connection& db, std::string_view local_id);
// Whether a piece of the meeting that the server does not have yet last failed for want of a
// connection: it waited on this computer through a lost connection.
QueueResult<bool> piece_waited_offline(sqlite::Connection& db, std::string_view local_id);
QueueResult<std::uint64_t> retryable_holds(sqlite::Connection& db);
struct Holds {
  std::uint64_t rows = 0;
  std::optional<std::string> first_reason;
};
// Every held row that waits to be sent, whatever its reason.
QueueResult<Holds> all_holds(sqlite::Connection& db);
// The server ids of the account's meetings no longer recording, the newest `limit` of them.
// The local and server ids of the account's meetings with pieces not yet on the server.
QueueResult<std::vector<std::string>> meetings_holding_pieces(sqlite::Connection& db,
                                                              std::string_view user_id);
QueueResult<std::vector<std::string>> stopped_server_ids(sqlite::Connection& db, std::string_view user_id,
                                                         std::int64_t limit);
struct ConfirmedLeftover {
  std::string local_id;
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};
QueueResult<std::vector<std::string>> discard_pending_ids(sqlite::Connection& db);
// The confirmed pieces of the given meetings (those whose folders are still in the queue folder).
QueueResult<std::vector<ConfirmedLeftover>> confirmed_pieces(sqlite::Connection& db,
                                                             const std::vector<std::string>& local_ids);

// Writes; each answers the number of rows it changed where callers need it.
QueueResult<void> insert_meeting(sqlite::Connection& db, std::string_view local_id,
                                 std::string_view account_user_id, std::string_view create_body,
                                 std::string_view title, std::int64_t now);
QueueResult<void> close_meeting(sqlite::Connection& db, std::string_view local_id,
                                std::string_view finish_body, std::int64_t now);
QueueResult<std::int64_t> mark_private(sqlite::Connection& db, std::string_view local_id, std::int64_t now);
QueueResult<void> delete_pieces(sqlite::Connection& db, std::string_view local_id);
QueueResult<void> mark_discarded(sqlite::Connection& db, std::string_view local_id, std::int64_t now);
QueueResult<void> delete_never_created(sqlite::Connection& db, std::string_view local_id);
QueueResult<std::int64_t> mark_create_tried(sqlite::Connection& db, std::string_view local_id);
QueueResult<void> set_create_body(sqlite::Connection& db, std::string_view local_id, std::string_view body,
                                  std::int64_t now);
QueueResult<void> set_server_id(sqlite::Connection& db, std::string_view local_id,
                                std::string_view server_id);
QueueResult<void> clear_private_pending(sqlite::Connection& db, std::string_view local_id);
QueueResult<void> mark_finish_sent(sqlite::Connection& db, std::string_view local_id);
QueueResult<void> mark_discard_sent(sqlite::Connection& db, std::string_view local_id);
QueueResult<void> reset_meeting_attempts(sqlite::Connection& db, std::string_view local_id, std::int64_t now);
QueueResult<void> meeting_attempt_failed(sqlite::Connection& db, std::string_view local_id,
                                         std::int64_t next_attempt_at, std::string_view last_error,
                                         std::int64_t now);
QueueResult<void> hold_meeting(sqlite::Connection& db, std::string_view local_id, std::string_view held,
                               std::string_view last_error, std::int64_t now);
QueueResult<void> hold_unreadable(sqlite::Connection& db, std::string_view local_id,
                                  std::string_view last_error, std::int64_t now);
QueueResult<void> set_meeting_state(sqlite::Connection& db, std::string_view local_id, MeetingState state,
                                    std::int64_t now);
QueueResult<void> delete_meeting(sqlite::Connection& db, std::string_view local_id);
// The server no longer has the meeting: a removal, or held "closed_remote" while it records.
QueueResult<void> gone_on_server(sqlite::Connection& db, std::string_view local_id,
                                 std::optional<std::string_view> held, std::int64_t now);
QueueResult<void> upsert_account(sqlite::Connection& db, std::string_view user_id, std::string_view email);
QueueResult<std::uint64_t> lift_retryable_holds(sqlite::Connection& db);
QueueResult<void> make_all_due(sqlite::Connection& db);
QueueResult<void> lift_startup_holds(sqlite::Connection& db);
QueueResult<void> insert_piece(sqlite::Connection& db, std::string_view local_id, Track track,
                               std::uint32_t n, std::string_view path, std::uint64_t bytes,
                               std::string_view sha256, std::uint64_t start_offset_ms,
                               std::uint64_t duration_ms);
// True when exactly one closed piece became confirmed.
QueueResult<bool> mark_piece_confirmed(sqlite::Connection& db, std::string_view local_id, Track track,
                                       std::uint32_t n);
QueueResult<void> count_piece_attempt(sqlite::Connection& db, std::string_view local_id, Track track,
                                      std::uint32_t n);
QueueResult<void> store_piece_link(sqlite::Connection& db, std::string_view local_id, Track track,
                                   std::uint32_t n, std::string_view link_json, std::int64_t expires_at);
QueueResult<void> piece_attempt_failed(sqlite::Connection& db, std::string_view local_id, Track track,
                                       std::uint32_t n, std::int64_t next_attempt_at,
                                       std::string_view last_error, bool drop_link);
QueueResult<void> hold_piece(sqlite::Connection& db, std::string_view local_id, Track track, std::uint32_t n,
                             std::string_view held, std::string_view last_error);

}  // namespace velmor::queue::db
