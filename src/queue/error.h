#pragma once
#include <string>
#include <type_traits>
#include <utility>

#include "queue/sqlite.h"
#include "util/result.h"

namespace velmor::queue {

// The error of every queue operation; text() is what logs and the journal's last_error show.
class QueueError {
 public:
  enum class Kind { Sql, Files, Record, NoMeeting, Closed, Invalid };

  static QueueError sql(sqlite::Error error) {
    QueueError made(Kind::Sql, error.message, error.conversion);
    made.sql_code_ = error.code;
    return made;
  }
  static QueueError files(std::string cause) { return QueueError(Kind::Files, std::move(cause)); }
  static QueueError record(std::string cause) { return QueueError(Kind::Record, std::move(cause)); }
  static QueueError no_meeting(std::string local_id) {
    return QueueError(Kind::NoMeeting, std::move(local_id));
  }
  static QueueError closed(std::string local_id) { return QueueError(Kind::Closed, std::move(local_id)); }
  static QueueError invalid(std::string message) { return QueueError(Kind::Invalid, std::move(message)); }

  Kind kind() const { return kind_; }
  // The SQLite error, file error, JSON error, local id or message the error carries.
  const std::string& detail() const { return detail_; }
  // For Sql: the failure came from converting a column, not from the database.
  bool conversion() const { return conversion_; }
  // For Sql: SQLite's result code (extended), 0 when the failure was our own.
  int sql_code() const { return sql_code_; }
  // For Sql: the journal was locked (by another program, or by a wait in progress here).
  bool busy() const { return kind_ == Kind::Sql && (sql_code_ & 0xff) == sqlite::kBusy; }
  std::string text() const;

  bool operator==(const QueueError&) const = default;

 private:
  QueueError(Kind kind, std::string detail, bool conversion = false)
      : kind_(kind), detail_(std::move(detail)), conversion_(conversion) {}

  Kind kind_;
  std::string detail_;
  bool conversion_ = false;
  int sql_code_ = 0;
};

template <class T>
using QueueResult = Result<T, QueueError>;

// Turns an SQLite result into a queue result.
template <class T>
QueueResult<T> from_sql(sqlite::SqlResult<T> result) {
  if (!result) return unexpected(QueueError::sql(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace velmor::queue
