#include "formats/settings_view.h"

namespace velmor::formats {

std::string_view known_app_display_name(KnownAppKind app) {
  switch (app) {
    case KnownAppKind::teams:
      return "Microsoft Teams";
    case KnownAppKind::zoom:
      return "Zoom";
    case KnownAppKind::webex:
      return "Webex";
    case KnownAppKind::slack:
      return "Slack";
    case KnownAppKind::browser:
      return "Browser";
  }
  return "Browser";
}

std::string known_app_id(KnownAppKind app) {
  return std::string(kKnownAppPrefix) + std::string(enum_text(app));
}

KnownApps known_apps_from(Platform platform, const std::vector<ExtraApp>& extra_apps) {
  KnownApps apps;
  bool* flags[] = {&apps.teams, &apps.zoom, &apps.webex, &apps.slack, &apps.browser};
  for (const auto& entry : extra_apps) {
    if (entry.platform != platform || entry.on || !entry.app_id.starts_with(kKnownAppPrefix)) continue;
    const std::string_view rest = std::string_view(entry.app_id).substr(kKnownAppPrefix.size());
    if (auto kind = enum_from_text<KnownAppKind>(rest)) *flags[static_cast<std::size_t>(*kind)] = false;
  }
  return apps;
}

}  // namespace velmor::formats
