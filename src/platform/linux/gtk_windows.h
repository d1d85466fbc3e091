#pragma once
// The windows of the framework on GTK 3: what is kept of each, how their sizes meet the screen,
// and how their events reach the program's handlers. Shared by the GTK parts; never included
// outside src/platform/linux.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gtk_internal.h"
#include "util/log.h"

namespace velmor::platform::gtk {

inline constexpr log::Target kDesktopLog{"velmor_desktop_lib::platform::desktop"};

struct Window {
  WindowSpec desc;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<WindowHandler> handlers;
  // The last top-left corner sent as a move, so that a resize alone sends none.
  std::optional<std::pair<int, int>> position;
  PageSurface surface = PageSurface::plain;
  bool requested = false;  // its page was asked for
  bool loaded = false;
  bool called = false;  // its page has called the bridge, so its script runs
  // The latest snapshot sent while the window was hidden and not yet delivered (its JSON).
  std::optional<std::string> held;
};

// The windows by label.
using Windows = std::map<std::string, std::unique_ptr<Window>, std::less<>>;

// The window a toplevel of ours stands for; nothing for any other widget.
Window* window_of(GtkWidget* widget);

// Hands `event` to the window's handlers; a handler that throws is logged and the others still run.
void deliver(Window* w, WindowEvent event);

// GDK keeps the window manager's work area only for a monitor marked primary, and most X11
// set-ups mark none: the panel's strut is then taken from the window manager itself, so a
// popover never opens over the panel.
GdkRectangle work_area_of(GdkMonitor* monitor, int scale);

// The window's size for a size in page pixels: grown with the text scale as far as its monitor's
// work area allows (the page scrolls what still does not fit), never below the size asked for.
std::pair<int, int> scaled_size(GtkWidget* widget, double width, double height);

// Neither the user nor the window manager changes this size; only the program does, by a new call.
void fix_size(GtkWindow* window, int width, int height);

// The monitor in physical pixels, its work area as work_area_of finds it.
MonitorInfo describe(GdkMonitor* monitor);

// Begins moving the window with the pointer, while its first button is still down; false when
// nothing was begun.
bool start_drag(Window& w);

}  // namespace velmor::platform::gtk
