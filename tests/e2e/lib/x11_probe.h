#pragma once
// What a scenario reads of the windows on its X display, from outside the program: where a window
// is, whether it shows, what it is called, and the work area the window manager publishes. Include
// it after GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>

#include <functional>
#include <optional>
#include <string>

namespace velmor::e2e::x11 {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window may go between listing it and asking about it: such a request fails and the answer
// reads as absent, never ending the test. Call once before asking.
void ignore_errors();

// Where the window is on the screen and its size.
Rect absolute(Display* display, Window window);
// The window manager's frame around a client window (the top-level child of the root); the window
// itself when it has none.
Window frame_of(Display* display, Window window);
// The first window below `from` (itself included) that `match` accepts, depth first.
std::optional<Window> find_window(Display* display, Window from, const std::function<bool(Window)>& match);
std::string text_property(Display* display, Window window, const char* name);
// The window whose WM_WINDOW_ROLE is `role`.
std::optional<Window> window_with_role(Display* display, const std::string& role);
bool viewable(Display* display, Window window);
// The work area the window manager publishes for the first desktop.
std::optional<Rect> work_area(Display* display);

bool inside(const Rect& inner, const Rect& outer);
std::string describe(const Rect& r);

}  // namespace velmor::e2e::x11
