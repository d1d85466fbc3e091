// The window manager's own work area, read from the root window, and the end of the program when its X
// connection is lost. Kept apart from the GTK files: Xlib's macros would collide with their names.
#include <unistd.h>

#include <vector>

#include "platform/linux/gtk_internal.h"
// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace velmor::platform::gtk {

std::optional<GdkRectangle> ewmh_work_area(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(x);
  auto cardinals = [&](const char* name) {
    std::vector<long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, root, XInternAtom(x, name, False), 0, 1024, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<const long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  };
  const auto areas = cardinals("_NET_WORKAREA");
  const auto current = cardinals("_NET_CURRENT_DESKTOP");
  std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current.front());
  if (areas.size() < 4 * (desktop + 1)) desktop = 0;
  if (areas.size() < 4) return std::nullopt;
  const long* a = &areas[4 * desktop];
  return GdkRectangle{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]),
                      static_cast<int>(a[3])};
}

namespace {

void (*display_lost)(const char*) = nullptr;

int on_io_error(Display* display) {
  const char* name = display ? DisplayString(display) : nullptr;
  if (display_lost) display_lost(name ? name : "");
  ::_exit(1);
}

}  // namespace

void on_display_lost(void (*lost)(const char* display)) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  display_lost = lost;
  XSetIOErrorHandler(on_io_error);
}

}  // namespace velmor::platform::gtk
