#pragma once
#include <string_view>

#include "app/log_target.h"
#include "ipc/dispatcher.h"
#include "util/log.h"

// The codes a command answers when this computer lets it down: the window words each one in the
// user's language, and the system's own text, which may name folders and errno texts in the
// system's language, goes to the log instead.
namespace velmor::app {

// prefs.json, or the data folder it sits in, could not be read or written.
inline constexpr std::string_view kPrefsUnavailable = "prefs_unavailable";
// The login item (the autostart entry) could not be switched.
inline constexpr std::string_view kLoginItemFailed = "login_item_failed";
// The program's own speech model file could not be deleted.
inline constexpr std::string_view kModelNotRemoved = "model_not_removed";

// Logs what failed with the system's text, once, and answers the code in its place.
inline ipc::Answer failure_with_code(std::string_view code, std::string_view what, std::string_view detail) {
  log::warn(kIpcLog, "{}: {}", what, detail);
  return ipc::Answer::failure(code);
}

}  // namespace velmor::app
