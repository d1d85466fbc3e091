#include "app/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace velmor::app::startup {

std::string format_log_line(UtcTime now, std::string_view message) {
  std::string text(message);
  std::replace(text.begin(), text.end(), '\n', ' ');
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return fmt::format("[{:%Y-%m-%d][%H:%M:%S}][velmor_desktop_lib::startup][ERROR] the app could not start its window: {}\n",
                     seconds, text);
}

Result<void, std::string> append_log_line(const std::filesystem::path& file, std::string_view line) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return unexpected(error.message());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return unexpected(reason);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return unexpected(std::string(std::strerror(errno)));
  return {};
}

bool is_webview_failure(std::string_view message) {
  std::string lower(message);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("failed to create webview") != std::string::npos || lower.find("webview2") != std::string::npos;
}

bool is_setup_failure(std::string_view message) {
  return message.size() >= kSetupFailurePrefix.size() && message.substr(0, kSetupFailurePrefix.size()) == kSetupFailurePrefix;
}

Texts failure_texts(bool arabic, std::string_view message) {
  (void)arabic;  // the Arabic catalogue comes with the native message catalogue
  Texts texts;
  texts.title = "Velmor could not start";
  if (is_webview_failure(message)) {
    // There is no separate web view runtime to repair here; restarting is the advice that holds.
    texts.body = "Velmor could not start its window.\n\nRestarting the computer and opening Velmor again usually fixes this.";
  } else {
    texts.body = "Velmor could not start.\n\nRestarting the computer and opening Velmor again usually fixes this.";
  }
  return texts;
}

int show_failure(std::string_view message, platform::Shell& shell, const std::optional<std::filesystem::path>& log_file,
                 const Clock& clock) {
  if (log_file) (void)append_log_line(*log_file, format_log_line(clock.now(), message));
  const auto texts = failure_texts(false, message);
  shell.show_error(texts.title, texts.body, false);
  return kFailureExitCode;
}

}  // namespace velmor::app::startup
