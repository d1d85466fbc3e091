#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "util/clock.h"
#include "util/result.h"

// The last resort when the program cannot bring up its windows: one line appended to the log
// file directly, a message box, exit code 1.
namespace velmor::app::startup {

inline constexpr int kFailureExitCode = 1;
inline constexpr std::string_view kSetupFailurePrefix = "Failed to setup app";

std::string format_log_line(UtcTime now, std::string_view message);
Result<void, std::string> append_log_line(const std::filesystem::path& file, std::string_view line);
bool is_webview_failure(std::string_view message);
// The panic hook's rule: at least 19 bytes beginning with "Failed to setup app".
bool is_setup_failure(std::string_view message);

struct Texts {
  std::string title;
  std::string body;
};
Texts failure_texts(bool arabic, std::string_view message);

// Writes the line (when there is a log file), shows the box and answers the exit code 1.
int show_failure(std::string_view message, platform::Shell& shell, const std::optional<std::filesystem::path>& log_file,
                 const Clock& clock);

}  // namespace velmor::app::startup
