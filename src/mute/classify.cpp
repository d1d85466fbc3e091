#include "mute/classify.h"

#include <array>
#include <cctype>

#include "util/text.h"

namespace velmor::mute {
namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

// The first word of the label, for the state labels that must not be read as actions.
std::string_view first_word(std::string_view s) {
  const auto end = s.find_first_of(" \t\n\r\f\v(");
  return end == std::string_view::npos ? s : s.substr(0, end);
}

}  // namespace

std::optional<MuteState> classify_button_name(std::string_view text) {
  const std::string s = lower_ascii(trim_ascii(text));
  if (s.empty() || code_points(s) > kMaxLabelChars) return std::nullopt;
  constexpr std::array<std::string_view, 6> kOthers = {"mute all",         "mute everyone", "unmute all",
                                                       "mute participant", "'s ",           "\xE2\x80\x99s "};
  for (const auto other : kOthers) {
    if (s.find(other) != std::string::npos) return std::nullopt;
  }
  const auto word = first_word(s);
  if (word == "muted" || word == "unmuted") return std::nullopt;
  if (starts_with_any(s, {"unmute", "turn on microphone", "turn on mic"})) return MuteState::Muted;
  if (starts_with_any(s, {"mute", "turn off microphone", "turn off mic"})) return MuteState::Unmuted;
  return std::nullopt;
}

bool has_shortcut_hint(std::string_view text) {
  return text.find("\xE2\x8C\x98") != std::string_view::npos ||
         lower_ascii(text).find("ctrl") != std::string::npos;
}

std::optional<std::string> element_text(std::optional<std::string> read) {
  if (!read || trim_ascii(*read).empty()) return std::nullopt;
  return read;
}

const char* name_of(MuteState state) {
  switch (state) {
    case MuteState::Muted:
      return "Muted";
    case MuteState::Unmuted:
      return "Unmuted";
    case MuteState::Unknown:
      break;
  }
  return "Unknown";
}

}  // namespace velmor::mute
