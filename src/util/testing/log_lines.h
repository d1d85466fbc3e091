#pragma once
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/log.h"

// What tests need of the log: the lines written while a test runs, and polling for something a
// worker thread does. Lines can come from any thread; every read takes a copy under the lock.
namespace velmor::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Keeps the lines logged at `from` and above while it lives. There is one watcher for the whole
// process: keep one of these at a time.
class LogLines {
 public:
  explicit LogLines(log::Level from = log::Level::debug) {
    log::set_watcher([this, from](log::Level level, std::string_view target, std::string_view message) {
      if (level < from) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogLines() { log::set_watcher({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // With level and target, for tests that check them.
  std::vector<LogLine> entries() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages, in the order they were logged.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& line : entries()) out.push_back(std::move(line.message));
    return out;
  }
  // The messages of one target.
  std::vector<std::string> lines(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& line : entries())
      if (line.target == target) out.push_back(std::move(line.message));
    return out;
  }
  // How many messages contain `text`.
  int count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::ranges::count_if(
        lines_, [&](const LogLine& line) { return line.message.find(text) != std::string::npos; }));
  }
  // Waits until a message contains `text`; false when none did in time.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Polls `condition` until it holds (true) or `timeout` passes (false). The time-out only ends the
// wait for something that never comes; on a busy machine the awaited event may be slow.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool LogLines::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return count(text) > 0; }, timeout);
}

}  // namespace velmor::testing
