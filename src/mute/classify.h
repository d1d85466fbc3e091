#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "session/ports.h"

// What a control's label says about the user's own microphone in the meeting app.
namespace velmor::mute {

using session::MuteState;

inline constexpr std::size_t kMaxLabelChars = 60;

// "Unmute …" means the user is muted, "Mute …" that they are not. Labels for other people's
// microphones, and the state labels "Muted" and "Unmuted" (which name no action), give nothing.
std::optional<MuteState> classify_button_name(std::string_view text);

// A keyboard shortcut in the label marks the app's main mute button.
bool has_shortcut_hint(std::string_view text);

// A text property: nothing when it could not be read or holds only white space.
std::optional<std::string> element_text(std::optional<std::string> read);

const char* name_of(MuteState state);

}  // namespace velmor::mute
