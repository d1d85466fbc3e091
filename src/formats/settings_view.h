#pragma once
// What the settings window shows (written only, compact) and the one change of an account setting
// that it sends back (read only, from the command's argument).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/device_api.h"
#include "formats/enums.h"
#include "formats/json/record.h"

namespace velmor::formats {

// The built-in meeting apps whose watching the account switches. In the account's extra apps each
// is the entry "known:" followed by its text; only such an entry with `on` false switches it off.
enum class KnownAppKind : std::uint8_t { teams = 0, zoom = 1, webex = 2, slack = 3, browser = 4 };
template <>
struct EnumOf<KnownAppKind> {
  static constexpr std::string_view names[] = {"teams", "zoom", "webex", "slack", "browser"};
};
inline constexpr std::string_view kKnownAppPrefix = "known:";
// "Microsoft Teams", "Zoom", "Webex", "Slack", "Browser": the name of an entry added for it.
std::string_view known_app_display_name(KnownAppKind app);
// "known:zoom".
std::string known_app_id(KnownAppKind app);

struct KnownApps {
  bool teams = true;
  bool zoom = true;
  bool webex = true;
  bool slack = true;
  bool browser = true;
  friend bool operator==(const KnownApps&, const KnownApps&) = default;
};
template <>
struct RecordOf<KnownApps> {
  static constexpr auto name = "KnownApps";
  static constexpr auto keys =
      Keys{required("teams", &KnownApps::teams), required("zoom", &KnownApps::zoom),
           required("webex", &KnownApps::webex), required("slack", &KnownApps::slack),
           required("browser", &KnownApps::browser)};
};

struct OtherAppView {
  std::string app_id;
  std::string name;
  bool on = false;
  friend bool operator==(const OtherAppView&, const OtherAppView&) = default;
};
template <>
struct RecordOf<OtherAppView> {
  static constexpr auto name = "OtherAppView";
  static constexpr auto keys = Keys{required("appId", &OtherAppView::app_id),
                                    required("name", &OtherAppView::name), required("on", &OtherAppView::on)};
};

struct AudioDeviceView {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const AudioDeviceView&, const AudioDeviceView&) = default;
};
template <>
struct RecordOf<AudioDeviceView> {
  static constexpr auto name = "AudioDeviceView";
  static constexpr auto keys =
      Keys{required("id", &AudioDeviceView::id), required("name", &AudioDeviceView::name),
           required("isDefault", &AudioDeviceView::is_default)};
};

// `selected` keeps a stored device that is no longer plugged in; null is the system default.
struct MicrophoneView {
  std::optional<std::string> selected;
  std::vector<AudioDeviceView> devices;
  friend bool operator==(const MicrophoneView&, const MicrophoneView&) = default;
};
template <>
struct RecordOf<MicrophoneView> {
  static constexpr auto name = "MicrophoneView";
  static constexpr auto keys =
      Keys{optional("selected", &MicrophoneView::selected), required("devices", &MicrophoneView::devices)};
};

struct SettingsView {
  bool known = false;
  RecordMode record_mode = RecordMode::auto_;
  KnownApps known_apps;
  std::vector<OtherAppView> other_apps;
  MicrophoneView microphone;
  bool start_at_sign_in = true;
  Language language = Language::en;
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};
template <>
struct RecordOf<SettingsView> {
  static constexpr auto name = "SettingsView";
  static constexpr auto keys = Keys{
      required("known", &SettingsView::known),
      required("recordMode", &SettingsView::record_mode),
      required("knownApps", &SettingsView::known_apps),
      required("otherApps", &SettingsView::other_apps),
      required("microphone", &SettingsView::microphone),
      required("startAtSignIn", &SettingsView::start_at_sign_in),
      required("language", &SettingsView::language),
  };
};

// The `change` argument of change_setting: {"kind": ..., fields}, the kind anywhere among the keys.
namespace settings_change {
struct RecordMode {
  formats::RecordMode mode = formats::RecordMode::auto_;
  friend bool operator==(const RecordMode&, const RecordMode&) = default;
};
struct KnownApp {
  KnownAppKind app = KnownAppKind::teams;
  bool on = false;
  friend bool operator==(const KnownApp&, const KnownApp&) = default;
};
struct OtherApp {
  std::string app_id;
  std::string name;
  bool on = false;
  friend bool operator==(const OtherApp&, const OtherApp&) = default;
};
struct Language {
  formats::Language language = formats::Language::en;
  friend bool operator==(const Language&, const Language&) = default;
};
}  // namespace settings_change

using SettingsChange = std::variant<settings_change::RecordMode, settings_change::KnownApp,
                                    settings_change::OtherApp, settings_change::Language>;

template <>
struct RecordOf<settings_change::RecordMode> {
  static constexpr auto name = "RecordMode";
  static constexpr auto keys = Keys{required("mode", &settings_change::RecordMode::mode)};
};
template <>
struct RecordOf<settings_change::KnownApp> {
  static constexpr auto name = "KnownApp";
  static constexpr auto keys =
      Keys{required("app", &settings_change::KnownApp::app), required("on", &settings_change::KnownApp::on)};
};
template <>
struct RecordOf<settings_change::OtherApp> {
  static constexpr auto name = "OtherApp";
  static constexpr auto keys = Keys{required("appId", &settings_change::OtherApp::app_id),
                                    required("name", &settings_change::OtherApp::name),
                                    required("on", &settings_change::OtherApp::on)};
};
template <>
struct RecordOf<settings_change::Language> {
  static constexpr auto name = "Language";
  static constexpr auto keys = Keys{required("language", &settings_change::Language::language)};
};
template <>
struct RecordOf<SettingsChange> {
  static constexpr auto name = "SettingsChange";
  static constexpr auto tag = "kind";
  static constexpr auto forms =
      Forms{form<settings_change::RecordMode>("record_mode"), form<settings_change::KnownApp>("known_app"),
            form<settings_change::OtherApp>("other_app"), form<settings_change::Language>("language")};
};

// Which built-in apps the account's extra apps leave on, for this computer's platform.
KnownApps known_apps_from(Platform platform, const std::vector<ExtraApp>& extra_apps);

}  // namespace velmor::formats
