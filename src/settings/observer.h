#pragma once
#include <optional>
#include <string>
#include <vector>

#include "formats/device_api.h"
#include "util/clock.h"

namespace velmor::settings {

// The account's settings as settings sync applied them, with this platform's minimum version
// and the consent line already taken out.
struct AppliedSettings {
  formats::RecordMode record_mode = formats::RecordMode::manual;
  std::vector<formats::ExtraApp> extra_apps;
  std::optional<UtcTime> paused_until;
  std::optional<formats::ConsentLine> consent_line;
  bool private_allowed = true;
  formats::Language language = formats::Language::en;
  std::optional<std::string> min_app_version;
  // For on-device transcription: whether the account allows it, and the languages it expects.
  bool device_transcription = false;
  std::vector<formats::Language> expected_languages{formats::Language::ar, formats::Language::en};
};

// How settings sync hands the account's settings to the recording runtime, which implements it.
class SettingsObserver {
 public:
  virtual ~SettingsObserver() = default;
  virtual void settings_applied(const AppliedSettings& settings) = 0;
  virtual void paused_until_changed(std::optional<UtcTime> paused_until) = 0;
  virtual void settings_cleared() = 0;
};

}  // namespace velmor::settings
