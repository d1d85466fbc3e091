#pragma once
#include <fmt/core.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

// The program's one log: "velmor.log" in the log folder, Info and above, UTC,
// lines "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message".
namespace velmor::log {

struct Target {
  std::string_view name;
};

enum class Level { debug, info, warn, error };

struct FileOptions {
  std::size_t max_bytes = 5'242'880;
  std::size_t set_aside_files = 5;
  std::string file_name = "velmor.log";
};

// Opens (creating the folder, 0700) the rotating log file. Until this succeeds, lines go nowhere.
Result<void, std::string> open_file(const std::filesystem::path& folder, const FileOptions& options = {});
// Flushes and closes the file; later lines go nowhere.
void close_file();

// One line as it is written, without its line feed. A line feed in the message becomes a space.
std::string format_line(UtcTime time, std::string_view target, Level level, std::string_view message);

bool enabled(Level level);
void write(Level level, Target target, std::string_view message);

// Tests watch the lines that pass the level filter; an empty function removes the watcher.
using Watcher = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_watcher(Watcher watcher);

template <class... Args>
void debug(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::debug)) write(Level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::info)) write(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::warn)) write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(Target target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::error)) write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmor::log
