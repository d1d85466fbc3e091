#include "ipc/settings_view.h"

#include <algorithm>

namespace velmor::ipc {

std::vector<formats::OtherAppView> collect_app_choices(const std::vector<formats::SeenApp>& seen,
                                                       const std::optional<formats::ServerSettings>& in_force,
                                                       formats::Platform platform) {
  static const std::vector<formats::ExtraApp> kNone;
  const auto& extra = in_force ? in_force->extra_apps : kNone;
  std::vector<formats::OtherAppView> out;
  for (const auto& app : seen) {
    const bool on = std::any_of(extra.begin(), extra.end(), [&](const formats::ExtraApp& e) {
      return e.platform == platform && e.app_id == app.app_id && e.on;
    });
    out.push_back({app.app_id, app.name, on});
  }
  for (const auto& e : extra) {
    if (e.platform != platform || e.app_id.starts_with(formats::kKnownAppPrefix)) continue;
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const formats::OtherAppView& v) { return v.app_id == e.app_id; });
    if (!listed) out.push_back({e.app_id, e.name, e.on});
  }
  return out;
}

formats::SettingsView settings_view(const SettingsSources& sources) {
  formats::SettingsView view;
  view.known = sources.in_force.has_value();
  if (sources.in_force) {
    view.record_mode = sources.in_force->record_mode;
    view.known_apps = formats::known_apps_from(sources.platform, sources.in_force->extra_apps);
    view.language = sources.in_force->language;
  } else {
    view.record_mode = formats::RecordMode::auto_;
    view.language = sources.ui_is_arabic ? formats::Language::ar : formats::Language::en;
  }
  view.other_apps = collect_app_choices(sources.prefs.seen_apps, sources.in_force, sources.platform);
  view.microphone.selected = sources.prefs.mic_device_id;
  view.microphone.devices = sources.devices;
  view.start_at_sign_in = sources.prefs.start_at_sign_in;
  return view;
}

}  // namespace velmor::ipc
