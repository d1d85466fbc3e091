#include "permissions/permissions.h"

#include <cstdint>

#include "util/log.h"
#include "util/unicode.h"

namespace velmor::permissions {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::permissions"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

PermissionState consent_from_values(const std::optional<std::string>& machine,
                                    const std::optional<std::string>& user,
                                    const std::optional<std::string>& unpackaged) {
  PermissionState answer = PermissionState::granted;
  for (const auto* value : {&machine, &user, &unpackaged}) {
    if (!*value) continue;
    const std::string text = ascii_lower(unicode::trim(**value));
    if (text == "deny") return PermissionState::denied;
    if (text != "allow") answer = PermissionState::unknown;
  }
  return answer;
}

ConsentValues no_consent_store() { return {}; }

PermissionState Permissions::microphone_consent(PermissionKind kind) const {
  if (kind != PermissionKind::microphone) return PermissionState::granted;
  const ConsentValues values = read_ ? read_() : ConsentValues{};
  return consent_from_values(values[0], values[1], values[2]);
}

std::vector<formats::PermissionStateView> Permissions::states(const std::vector<PermissionKind>& kinds) const {
  std::vector<formats::PermissionStateView> out;
  out.reserve(kinds.size());
  for (auto kind : kinds) out.push_back({kind, microphone_consent(kind)});
  return out;
}

std::vector<formats::AttentionCode> Permissions::read_microphone_consent(bool first_run_done,
                                                                        bool signed_in) const {
  if (first_run_done) {
    if (microphone_consent(PermissionKind::microphone) == PermissionState::denied)
      return {formats::AttentionCode::mic_denied};
    return {};
  }
  if (signed_in) return {formats::AttentionCode::first_run_pending};
  return {};
}

std::string_view debug_name(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone:
      return "Microphone";
    case PermissionKind::system_audio:
      return "CallAudio";
    case PermissionKind::accessibility:
      return "Accessibility";
  }
  return "Microphone";
}

void open_microphone_settings(PermissionKind kind) {
  log::info(kLog, "there is no settings pane for {} on this system", debug_name(kind));
}

std::string text_or_default(std::string_view text, std::string_view fallback) {
  const auto trimmed = unicode::trim(text);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace velmor::permissions
