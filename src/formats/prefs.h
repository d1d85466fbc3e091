#pragma once
// prefs.json: the preferences of this computer. Every key has a default, so an old or partial
// file still reads; `appearance` takes any value and falls back to "system".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/device_api.h"
#include "formats/enums.h"
#include "formats/json/record.h"

namespace velmor::formats {

struct SeenApp {
  std::string app_id;
  std::string name;
  friend bool operator==(const SeenApp&, const SeenApp&) = default;
};

struct StoredAccount {
  std::string user_id;
  std::string name;
  std::string email;
  std::string locale;
  std::string workspace_id;
  std::string workspace_name;
  std::string role;
  std::string device_id;
  friend bool operator==(const StoredAccount&, const StoredAccount&) = default;
};

struct CachedSettings {
  std::string user_id;
  ServerSettings settings;
  friend bool operator==(const CachedSettings&, const CachedSettings&) = default;
};

// The stored look of the windows. Reading is lenient: "light" and "dark" are taken, anything
// else (another text, another kind of value, null) means "system".
struct StoredAppearance {
  Appearance value = Appearance::system;
  friend bool operator==(const StoredAppearance&, const StoredAppearance&) = default;
};

struct LocalPrefs {
  std::string install_id;
  std::optional<std::string> mic_device_id;
  bool start_at_sign_in = true;
  std::optional<std::string> autostart_path;
  bool badge_visible = false;
  std::optional<std::array<std::int32_t, 2>> badge_position;
  std::vector<SeenApp> seen_apps;
  bool first_run_done = false;
  bool call_audio_failed = false;
  std::optional<StoredAccount> last_account;
  std::optional<CachedSettings> last_settings;
  StoredAppearance appearance;
  friend bool operator==(const LocalPrefs&, const LocalPrefs&) = default;
};

template <>
struct Codec<StoredAppearance> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, StoredAppearance v) { w.string(enum_text(v.value)); }
  static void read(Reader& r, StoredAppearance& out) {
    const Value value = r.read_value();
    out.value = Appearance::system;
    if (value.is_string()) {
      if (value.as_string() == "light") out.value = Appearance::light;
      if (value.as_string() == "dark") out.value = Appearance::dark;
    }
  }
};

template <>
struct RecordOf<SeenApp> {
  static constexpr auto name = "SeenApp";
  static constexpr auto keys = Keys{
      required("appId", &SeenApp::app_id),
      required("name", &SeenApp::name),
  };
};

template <>
struct RecordOf<StoredAccount> {
  static constexpr auto name = "StoredAccount";
  static constexpr auto keys = Keys{
      required("userId", &StoredAccount::user_id),
      required("name", &StoredAccount::name),
      required("email", &StoredAccount::email),
      required("locale", &StoredAccount::locale),
      required("workspaceId", &StoredAccount::workspace_id),
      required("workspaceName", &StoredAccount::workspace_name),
      required("role", &StoredAccount::role),
      required("deviceId", &StoredAccount::device_id),
  };
};

template <>
struct RecordOf<CachedSettings> {
  static constexpr auto name = "CachedSettings";
  static constexpr auto keys = Keys{
      required("userId", &CachedSettings::user_id),
      required("settings", &CachedSettings::settings),
  };
};

// Every key may be missing: the member's initializer is its default.
template <>
struct RecordOf<LocalPrefs> {
  static constexpr auto name = "LocalPrefs";
  static constexpr auto keys = Keys{
      defaulted("installId", &LocalPrefs::install_id),
      defaulted("micDeviceId", &LocalPrefs::mic_device_id),
      defaulted("startAtSignIn", &LocalPrefs::start_at_sign_in),
      defaulted("autostartPath", &LocalPrefs::autostart_path),
      defaulted("badgeVisible", &LocalPrefs::badge_visible),
      defaulted("badgePosition", &LocalPrefs::badge_position),
      defaulted("seenApps", &LocalPrefs::seen_apps),
      defaulted("firstRunDone", &LocalPrefs::first_run_done),
      defaulted("callAudioFailed", &LocalPrefs::call_audio_failed),
      defaulted("lastAccount", &LocalPrefs::last_account),
      defaulted("lastSettings", &LocalPrefs::last_settings),
      defaulted("appearance", &LocalPrefs::appearance),
  };
};

}  // namespace velmor::formats
