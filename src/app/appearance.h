#pragma once
#include <optional>

#include "formats/enums.h"
#include "platform/webview.h"
#include "tray/tray.h"

// The look of every window: light or dark as the user fixed it, or the desktop's colour scheme.
namespace velmor::app {

// Keeps how the desktop's scheme is read (a failure counts as dark); set-up calls it first.
void install_appearance(platform::Desktop& desktop, tray::ThemeReader read_theme);
// Applies the choice to every window. GTK's own default does not follow the desktop's colour
// scheme, so "system" sets the scheme's light or dark itself and keeps following it.
void apply_appearance(platform::Desktop& desktop, formats::Appearance appearance);
// Has the tray's theme thread carry every change of the desktop's scheme to the windows while
// "system" is chosen.
void follow_desktop_theme(platform::Desktop& desktop);

// "light" and "dark"; anything else, like an unreadable file, is "system".
formats::Appearance appearance_from_text(std::optional<std::string_view> text);

}  // namespace velmor::app
