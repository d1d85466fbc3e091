#include "tests/e2e/lib/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <sstream>

namespace velmor::e2e::x11 {

void ignore_errors() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

Rect absolute(Display* display, Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

Window frame_of(Display* display, Window window) {
  for (Window at = window;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, at, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == root || parent == 0) return at;
    at = parent;
  }
}

std::optional<Window> find_window(Display* display, Window from, const std::function<bool(Window)>& match) {
  if (match(from)) return from;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, from, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], match);
  if (children) XFree(children);
  return found;
}

std::string text_property(Display* display, Window window, const char* name) {
  XTextProperty text{};
  std::string out;
  if (XGetTextProperty(display, window, &text, XInternAtom(display, name, False)) && text.value) {
    out.assign(reinterpret_cast<char*>(text.value), text.nitems);
    XFree(text.value);
  }
  return out;
}

std::optional<Window> window_with_role(Display* display, const std::string& role) {
  return find_window(display, DefaultRootWindow(display),
                     [&](Window w) { return text_property(display, w, "WM_WINDOW_ROLE") == role; });
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

std::optional<Rect> work_area(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False), 0,
                         4, False, XA_CARDINAL, &type, &format, &items, &after, &data) != Success ||
      !data || items < 4) {
    if (data) XFree(data);
    return std::nullopt;
  }
  const auto* values = reinterpret_cast<long*>(data);
  Rect out{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
           static_cast<int>(values[3])};
  XFree(data);
  return out;
}

bool inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string describe(const Rect& r) {
  std::ostringstream out;
  out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  return out.str();
}

}  // namespace velmor::e2e::x11
