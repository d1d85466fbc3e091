#include "util/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "util/atomic_file.h"

namespace velmor::log {
namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    case spdlog::level::info: return Level::info;
    default: return Level::debug;
  }
}

// Formats spdlog records in our own layout; the record's logger name carries the target.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = format_line(UtcTime(std::chrono::duration_cast<UtcTicks>(msg.time.time_since_epoch())),
                            std::string_view(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
                            std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

struct Log {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_st> sink;
  Watcher watcher;
};

Log& the_log() {
  static Log log;
  return log;
}

}  // namespace

Result<void, std::string> open_file(const std::filesystem::path& folder, const FileOptions& options) {
  TRY(create_private_dirs(folder));
  try {
    // The log names meetings and accounts, so every file of it, the first and each one a rotation
    // starts, is the user's alone whatever the umask: made 0600 before spdlog opens it, and an older
    // file narrowed once open.
    spdlog::file_event_handlers private_files;
    private_files.before_open = [](const spdlog::filename_t& name) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    };
    private_files.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      if (file) (void)::fchmod(::fileno(file), 0600);
    };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
        (folder / options.file_name).string(), options.max_bytes, options.set_aside_files, false,
        private_files);
    sink->set_formatter(std::make_unique<LineFormatter>());
    auto& log = the_log();
    std::lock_guard lock(log.mutex);
    log.sink = std::move(sink);
    return {};
  } catch (const std::exception& error) {
    return unexpected(std::string("the log file could not be opened: ") + error.what());
  }
}

void close_file() {
  auto& log = the_log();
  std::lock_guard lock(log.mutex);
  if (log.sink) log.sink->flush();
  log.sink.reset();
}

std::string format_line(UtcTime time, std::string_view target, Level level, std::string_view message) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(message.size() + target.size() + 40);
  line += stamp;
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return line;
}

bool enabled(Level level) { return level >= Level::info; }

void write(Level level, Target target, std::string_view message) {
  if (!enabled(level)) return;
  auto& log = the_log();
  std::lock_guard lock(log.mutex);
  if (log.watcher) log.watcher(level, target.name, message);
  if (!log.sink) return;
  try {
    spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{},
                                 spdlog::string_view_t(target.name.data(), target.name.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    log.sink->log(msg);
    log.sink->flush();
  } catch (...) {
    // A log that cannot be written must never take the program down.
  }
}

void set_watcher(Watcher watcher) {
  auto& log = the_log();
  std::lock_guard lock(log.mutex);
  log.watcher = std::move(watcher);
}

}  // namespace velmor::log
