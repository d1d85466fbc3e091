#include "queue/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace velmor::queue::sqlite {
namespace {

// What SQLite itself holds as the connection's busy timeout, asked past the wrapper.
std::int64_t sqlite_busy_timeout(Connection& c) {
  std::int64_t value = -1;
  sqlite3_exec(
      c.handle(), "PRAGMA busy_timeout",
      [](void* out, int, char** values, char**) {
        *static_cast<std::int64_t*>(out) = std::stoll(values[0]);
        return 0;
      },
      &value, nullptr);
  return value;
}

// The busy timeout is asked of SQLite once and then remembered; every way this connection can
// change it is seen: the setter, a PRAGMA run whole in any case, a prepared PRAGMA statement.
TEST(Connection, BusyTimeoutFollowsEveryChangeMadeThroughTheConnection) {
  auto opened = Connection::open_in_memory();
  ASSERT_TRUE(opened);
  auto& c = **opened;
  struct Case {
    const char* how;
    void (*change)(Connection&);
    std::int64_t want;
  };
  const Case cases[] = {
      {"at first", [](Connection&) {}, 0},
      {"the setter", [](Connection& c) { c.set_busy_timeout(250); }, 250},
      {"an exec'd PRAGMA", [](Connection& c) { ASSERT_TRUE(c.exec("PRAGMA busy_timeout = 5000")); }, 5000},
      {"the setter again", [](Connection& c) { c.set_busy_timeout(50); }, 50},
      {"a PRAGMA in capitals among others",
       [](Connection& c) { ASSERT_TRUE(c.exec("PRAGMA foreign_keys = ON; PRAGMA BUSY_TIMEOUT = 600000;")); },
       600000},
      {"a prepared PRAGMA",
       [](Connection& c) {
         auto statement = c.prepare("PRAGMA busy_timeout = 1234");
         ASSERT_TRUE(statement);
         ASSERT_TRUE(statement->run());
       },
       1234},
      {"the setter, out of range", [](Connection& c) { c.set_busy_timeout(-5); }, 0},
  };
  for (const auto& row : cases) {
    row.change(c);
    auto known = c.busy_timeout();
    ASSERT_TRUE(known) << row.how;
    EXPECT_EQ(*known, row.want) << row.how;
    EXPECT_EQ(sqlite_busy_timeout(c), row.want) << row.how;
  }
}

// A statement of the cache is handed out once at a time: asked again while in use, the connection
// prepares one of its own; each goes back (or is finalized) when dropped, in any order.
TEST(Connection, CachedStatementsAreLentOneAtATime) {
  auto opened = Connection::open_in_memory();
  ASSERT_TRUE(opened);
  auto& c = **opened;
  ASSERT_TRUE(c.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2)"));
  const std::string sql = "SELECT n FROM t ORDER BY n";
  for (int round = 0; round < 3; ++round) {
    auto first = c.prepare(sql);
    auto second = c.prepare(std::string_view(sql));
    auto other = c.prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(first && second && other) << "round " << round;
    ASSERT_TRUE(first->step().value_or(false));
    ASSERT_TRUE(second->step().value_or(false));
    ASSERT_TRUE(second->step().value_or(false));
    // Each steps on its own.
    EXPECT_EQ(first->int64(0).value_or(-1), 1) << "round " << round;
    EXPECT_EQ(second->int64(0).value_or(-1), 2) << "round " << round;
    ASSERT_TRUE(other->step().value_or(false));
    EXPECT_EQ(other->int64(0).value_or(-1), 2);
    if (round % 2 == 0) {
      auto dropped = std::move(*first);
    }
  }
}

}  // namespace
}  // namespace velmor::queue::sqlite
