#include "app/startup_failure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "locale/locale.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace velmor::app::startup {

std::optional<std::filesystem::path> log_file_path(const paths::Environment& env) {
  auto resolved = paths::resolve(env);
  if (!resolved) return std::nullopt;
  return resolved->log_dir / "velmor.log";
}

std::string format_log_line(UtcTime now, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::seconds>(now)));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = stamp;
  line += '[';
  line += kLogTarget;
  line += "][ERROR] the app could not start its window: ";
  for (char c : message) line.push_back(c == '\n' ? ' ' : c);
  line += '\n';
  return line;
}

Result<void, std::string> append_log_line(const std::filesystem::path& path, std::string_view line) {
  TRY(create_private_dirs(path.parent_path()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected("the log file could not be opened: " + std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return unexpected("the log file could not be written: " + std::string(std::strerror(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    return unexpected("the log file could not be written: " + std::string(std::strerror(errno)));
  return {};
}

bool is_webview_failure(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("failed to create webview") != std::string::npos ||
         lower.find("webview2") != std::string::npos;
}

bool is_setup_failure(std::string_view message) { return message.starts_with(kSetupFailurePrefix); }

platform::ErrorBox failure_texts(bool arabic, std::string_view message) {
  platform::ErrorBox box;
  box.title = locale::text(arabic, "startup.failedTitle");
  if (is_webview_failure(message)) {
    box.body = locale::text(arabic, "startup.failedBody") + "\n\n" +
               locale::text(arabic, "startup.failedWindows", {{"url", kWebViewRuntimeUrl}});
  } else {
    box.body =
        locale::text(arabic, "startup.failedPlain") + "\n\n" + locale::text(arabic, "startup.failedMac");
  }
  box.right_to_left = arabic;
  return box;
}

int report_failure(std::string_view message, const FailureContext& context) {
  if (auto path = log_file_path(context.env)) {
    // Nothing may stop the box from showing: a line that cannot be written is left out.
    (void)append_log_line(*path, format_log_line(context.now ? context.now() : SystemClock().now(), message));
  }
  if (context.show) context.show(failure_texts(context.arabic, message));
  return 1;
}

void show_failure(std::string_view message) {
  FailureContext context;
  context.now = [] { return SystemClock().now(); };
  context.arabic = locale::ui_is_arabic();
  context.show = [](const platform::ErrorBox& box) { platform::show_error_box(box); };
  const int code = report_failure(message, context);
  log::close_file();
  std::fflush(nullptr);
  // Other threads may still be running; leaving without static destructors keeps them from
  // tripping over objects torn down under them.
  std::_Exit(code);
}

}  // namespace velmor::app::startup

namespace velmor::app {
namespace {

std::terminate_handler previous_handler = nullptr;

// The text an escaping exception carries, when it carries one.
std::optional<std::string> escaped_text() {
  auto current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    if (text != nullptr) return std::string(text);
  } catch (...) {
  }
  return std::nullopt;
}

[[noreturn]] void startup_panic_hook() {
  if (auto text = escaped_text(); text && startup::is_setup_failure(*text)) startup::show_failure(*text);
  if (previous_handler != nullptr) previous_handler();
  std::abort();
}

}  // namespace

void install_startup_panic_hook() {
  std::terminate_handler before = std::set_terminate(startup_panic_hook);
  if (before != startup_panic_hook) previous_handler = before;
}

}  // namespace velmor::app
