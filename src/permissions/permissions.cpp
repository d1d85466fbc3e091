#include "permissions/permissions.h"

#include <cstdint>

#include "util/log.h"

namespace velmor::permissions {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::permissions"};

// The code point at `i` and its length, or nothing for an ill-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  return std::pair{c, length};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto c = decode_at(text, begin);
    if (!c || !is_white_space(c->first)) break;
    begin += c->second;
  }
  std::size_t end = begin;
  std::size_t kept_end = begin;
  while (end < text.size()) {
    auto c = decode_at(text, end);
    const std::size_t step = c ? c->second : 1;
    end += step;
    if (!c || !is_white_space(c->first)) kept_end = end;
  }
  return text.substr(begin, kept_end - begin);
}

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
    const std::string text = ascii_lower(trim_white_space(**value));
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
  const auto trimmed = trim_white_space(text);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace velmor::permissions
