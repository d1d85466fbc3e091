#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "paths/paths.h"
#include "platform/dialog.h"
#include "util/clock.h"
#include "util/result.h"

// The last resort of a start that could not bring up the program's windows: one line in the
// log file, written by hand because the logger may be what failed, a message box in the
// user's language, and exit code 1.
namespace velmor::app::startup {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::startup";
inline constexpr std::string_view kSetupFailurePrefix = "Failed to setup app";
// Where the failure box sends a user whose web engine is missing or broken.
inline constexpr std::string_view kWebViewRuntimeUrl =
    "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0";

// velmor.log in the log folder, or nothing when the system gives no log folder.
std::optional<std::filesystem::path> log_file_path(
    const paths::Environment& env = paths::process_environment());

// "[YYYY-MM-DD][HH:MM:SS][velmor_desktop_lib::startup][ERROR] the app could not start its
// window: <message>\n", every line feed of the message turned into a space.
std::string format_log_line(UtcTime now, std::string_view message);

// Appends the line, creating the folder and the file when missing.
Result<void, std::string> append_log_line(const std::filesystem::path& path, std::string_view line);

// Whether the failure was the web view's: "failed to create webview" or "webview2" in any case.
bool is_webview_failure(std::string_view message);

// Whether a failure text comes from a set-up step that returned an error.
bool is_setup_failure(std::string_view message);

// The title and body of the box in the UI language.
platform::ErrorBox failure_texts(bool arabic, std::string_view message);

struct FailureContext {
  paths::Environment env = paths::process_environment();
  std::function<UtcTime()> now;
  bool arabic = false;
  std::function<void(const platform::ErrorBox&)> show;
};

// Everything the failure routine does short of ending the process; answers the exit code, 1.
int report_failure(std::string_view message, const FailureContext& context);

// Writes the line, shows the box in the user's language and ends the process with code 1
// once the user has closed it.
[[noreturn]] void show_failure(std::string_view message);

}  // namespace velmor::app::startup

namespace velmor::app {

// Installed first thing by the entry: an exception that escapes with a set-up failure text
// ends in the failure box; anything else goes to the handler that was there before.
void install_startup_panic_hook();

}  // namespace velmor::app
