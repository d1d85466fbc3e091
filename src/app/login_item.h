#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/login_item.h"
#include "platform/webview.h"
#include "util/clock.h"

namespace velmor::app {

// Brings the login item in line with prefs.json once per start: on or off by `startAtSignIn`,
// and pointed again at the program when it has moved since `autostartPath` was kept.
void sync_login_item(const std::filesystem::path& prefs_file, const Clock& clock, platform::LoginItem& item,
                     const std::optional<std::string>& exe_path);
// The same with the program's own places, for set-up.
void sync_login_item(platform::Desktop& desktop);

}  // namespace velmor::app
