#include "queue/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"

namespace velmor::queue::sqlite {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Whether `sql` may change the connection's busy timeout: SQLite's names are not case-sensitive.
bool names_busy_timeout(std::string_view sql) {
  constexpr std::string_view kName = "busy_timeout";
  for (std::size_t at = 0; at + kName.size() <= sql.size(); ++at) {
    std::size_t i = 0;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    while (i < kName.size() && lower(sql[at + i]) == kName[i]) ++i;
    if (i == kName.size()) return true;
  }
  return false;
}

}  // namespace

Statement::Statement(sqlite3_stmt* statement, Connection* owner, bool* in_use)
    : statement_(statement), owner_(owner), in_use_(in_use), columns_(sqlite3_column_count(statement)) {}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      owner_(other.owner_),
      in_use_(other.in_use_),
      columns_(other.columns_) {}

Statement::~Statement() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  if (in_use_) {
    *in_use_ = false;
  } else {
    sqlite3_finalize(statement_);
  }
}

Error Statement::error(int code) const { return owner_->last_error(code); }

Error Statement::conversion(int column, std::string_view why) const {
  const char* name = sqlite3_column_name(statement_, column);
  return Error{0, fmt::format("column {} ({}): {}", column, name ? name : "?", why), true};
}

int Statement::bind_code(int index, std::int64_t value) {
  return sqlite3_bind_int64(statement_, index, value);
}

int Statement::bind_code(int index, std::string_view value, bool copy) {
  return sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                             copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
}

int Statement::null_code(int index) { return sqlite3_bind_null(statement_, index); }

SqlResult<void> Statement::bind(int index, std::int64_t value) {
  int rc = bind_code(index, value);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::string_view value) {
  int rc = bind_code(index, value, true);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_null(int index) {
  int rc = null_code(index);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

SqlResult<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(error(rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    if (!TRY(step())) return {};
  }
}

Error Statement::no_column(int column) {
  return Error{0, fmt::format("column index {} out of range", column), true};
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// The reads below check the column once: the optional reads went through the plain ones, which
// checked it again, on every column of every row the journal reads.
SqlResult<std::string> Statement::text_of(int column) const {
  int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT) {
    return unexpected(conversion(column, fmt::format("expected text, found {}", type_name(type))));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const std::string_view value(bytes ? bytes : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  if (!is_valid_utf8(value)) return unexpected(conversion(column, "text is not valid UTF-8"));
  return std::string(value);
}

SqlResult<std::int64_t> Statement::int64_of(int column) const {
  int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER) {
    return unexpected(conversion(column, fmt::format("expected integer, found {}", type_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

SqlResult<std::string> Statement::text(int column) const {
  if (!has_column(column)) return unexpected(no_column(column));
  return text_of(column);
}

SqlResult<std::optional<std::string>> Statement::optional_text(int column) const {
  if (!has_column(column)) return unexpected(no_column(column));
  if (is_null(column)) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(text_of(column)));
}

SqlResult<std::int64_t> Statement::int64(int column) const {
  if (!has_column(column)) return unexpected(no_column(column));
  return int64_of(column);
}

SqlResult<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (!has_column(column)) return unexpected(no_column(column));
  if (is_null(column)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(int64_of(column)));
}

Connection::~Connection() {
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.statement);
  sqlite3_close_v2(db_);
}

namespace {

// The journal holds signed upload links and e-mail addresses, so its file is the user's alone
// whatever the umask: SQLite creates a new database with 0644, and its -wal and -shm files take the
// database's mode. An existing file made by an older build is narrowed too.
SqlResult<void> make_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return unexpected(
        Error{SQLITE_CANTOPEN, fmt::format("could not open the journal: {}", std::strerror(errno)), false});
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  const int error = errno;
  ::close(fd);
  if (!narrowed)
    return unexpected(Error{
        SQLITE_CANTOPEN, fmt::format("could not make the journal private: {}", std::strerror(error)), false});
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path.string() + suffix;
    const int side_fd = ::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (side_fd < 0) continue;
    (void)::fchmod(side_fd, 0600);
    ::close(side_fd);
  }
  return {};
}

}  // namespace

namespace {

SqlResult<sqlite3*> open_handle(const char* name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), false};
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

SqlResult<std::unique_ptr<Connection>> Connection::open_in_memory() {
  sqlite3* db =
      TRY(open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  return std::unique_ptr<Connection>(new Connection(db));
}

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  TRY(make_private(path));
  sqlite3* db = TRY(open_handle(
      path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  return std::unique_ptr<Connection>(new Connection(db));
}

Error Connection::last_error(int code) const {
  const char* message = sqlite3_errmsg(db_);
  if (message == nullptr || sqlite3_errcode(db_) != code) message = sqlite3_errstr(code);
  return Error{code, message, false};
}

SqlResult<void> Connection::exec(std::string_view sql) {
  if (names_busy_timeout(sql)) busy_timeout_ms_.reset();
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{rc, message ? message : sqlite3_errstr(rc), false};
    sqlite3_free(message);
    return unexpected(std::move(error));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  auto found = cache_.find(sql);
  const bool names = found != cache_.end() ? found->second.names_busy_timeout : names_busy_timeout(sql);
  if (names) busy_timeout_ms_.reset();
  if (found != cache_.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(found->second.statement, this, &found->second.in_use);
  }
  sqlite3_stmt* statement = nullptr;
  bool cache = found == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return unexpected(last_error(rc));
  }
  if (!cache) return Statement(statement, this, nullptr);
  // The map's nodes stay where they are, so the statement can hold its slot's flag.
  auto& slot = cache_.emplace(std::string(sql), Slot{statement, true, names}).first->second;
  return Statement(statement, this, &slot.in_use);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

static_assert(kBusy == SQLITE_BUSY);

SqlResult<std::int64_t> Connection::busy_timeout() {
  // Asked around every write of the journal: a statement each time cost more than the checks of
  // the write itself.
  if (busy_timeout_ms_) return *busy_timeout_ms_;
  std::int64_t ms = 0;
  {
    auto statement = TRY(prepare("PRAGMA busy_timeout"));
    if (TRY(statement.step())) ms = TRY(statement.int64(0));
  }
  busy_timeout_ms_ = ms;
  return ms;
}

void Connection::set_busy_timeout(std::int64_t ms) {
  const int clamped = static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
  sqlite3_busy_timeout(db_, clamped);
  busy_timeout_ms_ = clamped;
}

}  // namespace velmor::queue::sqlite
