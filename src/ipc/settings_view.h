#pragma once
#include <optional>
#include <vector>

#include "formats/device_api.h"
#include "formats/prefs.h"
#include "formats/settings_view.h"

// The settings window's view, built afresh for every answer from what the caller gathered: the
// account's settings in force, prefs.json and the microphones.
namespace velmor::ipc {

struct SettingsSources {
  std::optional<formats::ServerSettings> in_force;
  formats::LocalPrefs prefs;
  std::vector<formats::AudioDeviceView> devices;
  bool ui_is_arabic = false;
  formats::Platform platform = formats::Platform::windows;
};

formats::SettingsView settings_view(const SettingsSources& sources);

// The other apps the user can switch: every seen app in its stored order (on only when the
// account lists it on for this platform), then the account's own apps of this platform that are
// neither built-in ("known:") nor listed yet.
std::vector<formats::OtherAppView> collect_app_choices(const std::vector<formats::SeenApp>& seen,
                                                       const std::optional<formats::ServerSettings>& in_force,
                                                       formats::Platform platform);

}  // namespace velmor::ipc
