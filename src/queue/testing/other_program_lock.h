#pragma once
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/child.h"

namespace velmor::queue::testing {

// What the other program keeps out: writers only (an exclusive transaction on a journal in WAL
// mode), or readers too (the whole file, as a connection in exclusive locking mode holds it).
enum class Holds { writes, everything };

// Another program with the journal's lock: the sqlite3 tool inside an exclusive transaction,
// until it is let go or `hold_at_most` runs out. The constructor returns once the lock is taken.
class OtherProgramLock {
 public:
  OtherProgramLock(const std::filesystem::path& journal, std::chrono::seconds hold_at_most,
                   Holds holds = Holds::writes)
      : journal_(journal) {
    ChildCommand tool;
    tool.program = "/usr/bin/timeout";
    tool.arguments = {std::to_string(hold_at_most.count()), "/usr/bin/sqlite3", "-batch", "-bail",
                      journal.string()};
    auto started = ChildProcess::start(tool);
    if (!started) {
      error_ = started.error();
      return;
    }
    child_.emplace(std::move(*started));
    // A write of ours in progress is waited for; a failed BEGIN ends the tool before it answers.
    (void)child_->write_input(std::string(".timeout 20000\n") +
                              (holds == Holds::everything ? "PRAGMA locking_mode = EXCLUSIVE;\n" : "") +
                              "BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    const int out = child_->take_output();
    // The locking mode's pragma answers "exclusive" first.
    std::string line;
    do {
      line.clear();
      char c = 0;
      while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    } while (line == "exclusive");
    ::close(out);
    if (line != "locked") error_ = "the sqlite3 tool answered \"" + line + "\"";
  }
  ~OtherProgramLock() { release(); }

  const std::string& error() const { return error_; }
  // Asked of the file through a connection of its own.
  bool held() const {
    sqlite3* probe = nullptr;
    bool locked = false;
    if (sqlite3_open(journal_.c_str(), &probe) == SQLITE_OK) {
      locked = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
      sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(probe);
    return locked;
  }
  // True when the lock went because it was let go here, not because its time ran out.
  bool release() {
    if (!child_) return false;
    (void)child_->write_input("ROLLBACK;\n");
    child_->close_input();
    const int status = child_->wait();
    child_.reset();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::filesystem::path journal_;
  std::optional<ChildProcess> child_;
  std::string error_;
};

}  // namespace velmor::queue::testing
