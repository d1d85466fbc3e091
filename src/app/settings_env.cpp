#include "app/settings_env.h"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "auth/session.h"
#include "capture/mic_stream.h"
#include "locale/locale.h"
#include "paths/paths.h"
#include "platform/linux/pulse_audio.h"
#include "runtime/handle.h"
#include "util/utf8.h"

namespace velmor::app {
namespace {

std::vector<formats::AudioDeviceView> system_input_devices() {
  // One connection to the sound server for every listing of the settings window.
  static auto audio = std::make_shared<platform::PulseAudio>();
  std::vector<formats::AudioDeviceView> out;
  for (auto& device : capture::mic_stream::input_devices(*audio)) {
    out.push_back({std::move(device.id), std::move(device.name), device.is_default});
  }
  return out;
}

}  // namespace

SettingsEnv system_settings_env() {
  SettingsEnv env;
  if (auto paths = paths::resolve()) env.prefs_file = paths->prefs_file;
  env.clock = SystemClock::shared();
  env.login_item =
      platform::xdg_login_item(platform::autostart_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
  env.exe_path = current_exe_path;
  env.input_devices = system_input_devices;
  env.system_ui_is_arabic = [] { return locale::ui_is_arabic(); };
  env.pause_end = tray::pause::paused_until;
  return env;
}

std::shared_ptr<SettingsEnv> settings_env(platform::Desktop& desktop) {
  auto& store = desktop.state();
  if (auto env = store.get<SettingsEnv>()) return env;
  // Two first calls at once both build one; the store keeps the first.
  store.put(std::make_shared<SettingsEnv>(system_settings_env()));
  return store.get<SettingsEnv>();
}

std::optional<std::string> current_exe_path() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return to_utf8_lossy(path.native());
}

bool ui_is_arabic(platform::Desktop& desktop, const SettingsEnv& env) {
  if (auto session = desktop.state().get<auth::session::Session>()) {
    if (auto account = session->current()) return account->language == formats::Language::ar;
  }
  // The last account's language, which a sign-out keeps, as the windows do.
  if (auto handle = desktop.state().get<runtime::RuntimeHandle>())
    return handle->ui_language() == formats::Language::ar;
  return env.system_ui_is_arabic ? env.system_ui_is_arabic() : false;
}

}  // namespace velmor::app
