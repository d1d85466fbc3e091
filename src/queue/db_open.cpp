// Opening the journal file: its schema and versions, the repairs a start makes, and a damaged
// journal set aside so a fresh one can start.
#include "queue/db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>

#include "queue/files.h"
#include "queue/log_target.h"
#include "queue/meeting_id.h"
#include "queue/queue.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/utc_stamp.h"

namespace velmor::queue::db {

namespace {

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
    "CREATE INDEX IF NOT EXISTS meetings_work_left ON meetings (created_at) WHERE (state <> 'done' OR "
    "private_pending = 1 OR discard_pending = 1);"
    "CREATE INDEX IF NOT EXISTS pieces_closed ON pieces (local_id, n, CASE track WHEN 'mic' THEN 0 ELSE 1 "
    "END) WHERE state = 'closed';"
    // The few held rows, which every open frees of the holds a restart may cure.
    "CREATE INDEX IF NOT EXISTS meetings_held ON meetings (held) WHERE held IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS pieces_held ON pieces (held) WHERE held IS NOT NULL;"
    // The account's latest meetings, newest first, for the status of those this computer stopped.
    "CREATE INDEX IF NOT EXISTS meetings_latest ON meetings (account_user_id, created_at);";

constexpr std::string_view kNewerVersionText = "the queue journal is version ";

QueueError newer_version(std::int32_t version) {
  return QueueError::invalid(
      fmt::format("{}{}, this app reads up to {}", kNewerVersionText, version, kSchemaVersion));
}

}  // namespace

// The wait for another program's lock, as the connection's pragmas set it.
constexpr std::int64_t kBusyTimeoutMs = 5'000;

QueueResult<void> migrate(sqlite::Connection& db) {
  const std::int32_t version = TRY(user_version(db));
  if (version > kSchemaVersion) return unexpected(newer_version(version));
  if (version <= 0) TRY(transaction(db, [&] { return from_sql(db.exec(kCreateV1)); }));
  if (version <= 1) TRY(transaction(db, [&] { return from_sql(db.exec(kMigrateV2)); }));
  // Without the indexes every statement still answers the same, only slower: the queue starts anyway.
  if (auto indexed = transaction(db, [&] { return from_sql(db.exec(kWorkIndexes)); }); !indexed) {
    log::warn(kLog, "the queue journal's indexes could not be made: {}", indexed.error().text());
  }
  return {};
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
  auto connection = TRY(from_sql(sqlite::Connection::open(journal_file)));
  sqlite::Connection& db = *connection;
  // The wait comes before the first statement, so a journal that another program (the last run on
  // its way out, folding its write-ahead log) holds for a moment is waited for here as it is by
  // every later statement, rather than failing the open.
  db.set_busy_timeout(kBusyTimeoutMs);
  // A newer journal is refused before anything can write to it: even turning on WAL rewrites
  // the file's header.
  if (const std::int32_t version = TRY(user_version(db)); version > kSchemaVersion) {
    return unexpected(newer_version(version));
  }
  TRY(prepare_connection(db));
  TRY(migrate(db));

  auto queue = std::make_shared<Queue>(queue_folder, std::move(api), std::move(clock), std::move(connection),
                                       std::move(signed_in_user), back_off);

  // Holds that a restart may cure: the server may have changed its mind, the file may be back.
  TRY(queue->write([](sqlite::Connection& c) { return lift_startup_holds(c); }));
  struct Repairs {
    std::vector<std::string> discarded;
    std::vector<ConfirmedLeftover> confirmed;
  };
  const auto folders = meeting_folders(queue_folder);
  const Repairs repairs = TRY(queue->with_journal([&folders](sqlite::Connection& c) -> QueueResult<Repairs> {
    auto discarded = TRY(discard_pending_ids(c));
    auto confirmed = TRY(confirmed_pieces(c, folders));
    return Repairs{std::move(discarded), std::move(confirmed)};
  }));

  for (const auto& local_id : repairs.discarded)
    (void)worker::delete_meeting_folder(queue_folder, local_id, {});
  for (const auto& piece : repairs.confirmed) {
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
