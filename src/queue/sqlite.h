#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

// A small wrapper over SQLite's C interface: one connection, prepared statements with
// numbered parameters, and typed column reads that tell a value of the wrong kind apart
// from a failure of the database itself.
namespace velmor::queue::sqlite {

// SQLite's "database is locked": another connection holds the lock that was needed.
inline constexpr int kBusy = 5;

struct Error {
  int code = 0;  // the SQLite result code; 0 for a conversion failure of our own
  std::string message;
  // True when a column held a value that could not be read as asked: another storage class,
  // a number out of range, text that is not UTF-8, or a column that does not exist.
  bool conversion = false;

  std::string text() const { return message; }
  // The primary code is kBusy, whatever the extended code says.
  bool busy() const { return (code & 0xff) == kBusy; }
};

template <class T>
using SqlResult = Result<T, Error>;

class Connection;

// One prepared statement in use. It is reset and its parameters cleared when it goes out of
// scope, so a statement taken from the connection's cache is ready for the next caller.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, std::string_view value);
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind(int index, const std::optional<std::string>& value);
  SqlResult<void> bind(int index, const std::optional<std::int64_t>& value);
  SqlResult<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  SqlResult<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  SqlResult<void> bind(int index, std::uint32_t value) { return bind(index, std::int64_t{value}); }
  SqlResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }

  // Binds the values to ?1, ?2, ... in order.
  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    return bind_each<true>(args...);
  }
  // As `bind_all`, but text is bound where it lies, not copied: every value must stay as it is
  // until this statement goes (its parameters are cleared then). For a caller whose values outlive
  // the statement: a copy of each text cost more than a short statement's own step.
  template <class... Args>
  SqlResult<void> bind_all_in_place(const Args&... args) {
    return bind_each<false>(args...);
  }

  // True while a row is available; false once the statement is done.
  SqlResult<bool> step();
  // Runs to the end, ignoring any rows.
  SqlResult<void> run();

  bool is_null(int column) const;
  // Each read fails with a conversion error when the stored value is not of the asked kind;
  // NULL is refused by the non-optional reads.
  SqlResult<std::string> text(int column) const;
  SqlResult<std::optional<std::string>> optional_text(int column) const;
  SqlResult<std::int64_t> int64(int column) const;
  SqlResult<std::optional<std::int64_t>> optional_int64(int column) const;

 private:
  friend class Connection;
  // `in_use`: the flag of the connection's cache slot that holds the statement, cleared when this
  // one goes; none for a statement of its own, finalized then.
  Statement(sqlite3_stmt* statement, Connection* owner, bool* in_use);
  Error error(int code) const;
  Error conversion(int column, std::string_view why) const;
  bool has_column(int column) const { return column >= 0 && column < columns_; }
  static Error no_column(int column);
  SqlResult<std::string> text_of(int column) const;
  SqlResult<std::int64_t> int64_of(int column) const;

  // SQLite's result codes, so that a run of binds builds an error only when one fails.
  int bind_code(int index, std::int64_t value);
  int bind_code(int index, std::string_view value, bool copy);
  int null_code(int index);
  template <bool kCopy, class T>
  int bind_one(int index, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind_code(index, std::string_view(value), kCopy);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return value ? bind_code(index, std::string_view(*value), kCopy) : null_code(index);
    } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
      return value ? bind_code(index, *value) : null_code(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_code(index, std::int64_t{value ? 1 : 0});
    } else {
      static_assert(std::is_integral_v<T>, "a parameter is text, a whole number, or an optional one");
      return bind_code(index, static_cast<std::int64_t>(value));
    }
  }
  template <bool kCopy, class... Args>
  SqlResult<void> bind_each(const Args&... args) {
    int index = 0;
    int code = 0;
    (void)(((code = bind_one<kCopy>(++index, args)) == 0) && ...);
    if (code != 0) return unexpected(error(code));
    return {};
  }

  sqlite3_stmt* statement_;
  Connection* owner_;
  bool* in_use_;
  // The statement's column count, asked once: every column read checks against it. A statement
  // lives for one use, and the journal's name their columns.
  int columns_;
};

enum class OpenMode { read_write_create };

class Connection {
 public:
  Connection(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Read-write, created when missing, URI names allowed, SQLite's own mutex off: the caller
  // serialises every use of the connection.
  static SqlResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  // An empty database in memory, touching no file.
  static SqlResult<std::unique_ptr<Connection>> open_in_memory();

  // Runs one or more statements without parameters.
  SqlResult<void> exec(std::string_view sql);
  // A statement from the connection's cache, prepared on first use. `sql` must be constant
  // text of the program, never built from outside input.
  SqlResult<Statement> prepare(std::string_view sql);

  std::int64_t changes() const;
  bool in_transaction() const;
  // How long a statement waits for a lock that another connection holds on the file, in ms. Asked
  // of SQLite once, then known from what is set here, until a statement of this connection that
  // names the busy timeout (a PRAGMA) may have changed it.
  SqlResult<std::int64_t> busy_timeout();
  void set_busy_timeout(std::int64_t ms);
  sqlite3* handle() const { return db_; }

  Error last_error(int code) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}

  struct Slot {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
    bool names_busy_timeout = false;  // running it may change the busy timeout
  };
  // The cache is looked up by the statement's text as the caller has it, without a copy, and by
  // its length and a few words of it only (its end, where the program's statements differ most, and
  // its middle): hashing the whole text, or even its last 48 bytes, of each statement cost more than
  // its look-up saved. Statements alike in all of these only share a bucket.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      constexpr std::uint64_t kMix = 0xFF51AFD7ED558CCDULL;
      constexpr std::size_t kWord = sizeof(std::uint64_t);
      std::uint64_t hash = text.size() * 0x9E3779B97F4A7C15ULL;
      if (text.size() < 2 * kWord) {
        for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * kMix;
        return static_cast<std::size_t>(hash ^ (hash >> 32));
      }
      std::uint64_t last = 0, before = 0, middle = 0;
      std::memcpy(&last, text.data() + text.size() - kWord, kWord);
      std::memcpy(&before, text.data() + text.size() - 2 * kWord, kWord);
      std::memcpy(&middle, text.data() + text.size() / 2, kWord);
      hash = (hash ^ last) * kMix;
      hash = (hash ^ (hash >> 32) ^ before) * kMix;
      hash = (hash ^ (hash >> 32) ^ middle) * kMix;
      return static_cast<std::size_t>(hash ^ (hash >> 32));
    }
  };
  sqlite3* db_;
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> cache_;
  // The busy timeout as last set or read; none when it is not known.
  std::optional<std::int64_t> busy_timeout_ms_;
};

}  // namespace velmor::queue::sqlite
