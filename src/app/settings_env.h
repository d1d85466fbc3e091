#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/settings_view.h"
#include "platform/login_item.h"
#include "platform/webview.h"
#include "tray/pause.h"
#include "util/clock.h"

// What the settings commands and the login item's start step reach besides the shared objects
// of set-up: prefs.json, the login item, the program's own path, the microphones and the pause
// end. The program's own come from `system_settings_env`; a test puts its own into the state
// store first.
namespace velmor::app {

using tray::pause::PauseChoice;

struct SettingsEnv {
  std::filesystem::path prefs_file;  // empty when the system gives no data folder
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<platform::LoginItem> login_item;
  std::function<std::optional<std::string>()> exe_path;
  // In the order the system lists them; empty when they cannot be listed.
  std::function<std::vector<formats::AudioDeviceView>()> input_devices;
  // The user interface language of the system, for when nobody is signed in.
  std::function<bool()> system_ui_is_arabic;
  std::function<UtcTime(PauseChoice, UtcTime now)> pause_end;
};

SettingsEnv system_settings_env();
// The one in the state store, or the system's, put there at the first call.
std::shared_ptr<SettingsEnv> settings_env(platform::Desktop& desktop);

// The running program's full path, invalid text replaced by U+FFFD; none when the system does
// not tell it.
std::optional<std::string> current_exe_path();

// Whether the user interface is Arabic: the signed-in account's language, else the system's.
bool ui_is_arabic(platform::Desktop& desktop, const SettingsEnv& env);

}  // namespace velmor::app
