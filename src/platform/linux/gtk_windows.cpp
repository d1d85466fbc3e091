#include "platform/linux/gtk_windows.h"

#include <algorithm>
#include <cmath>

namespace velmor::platform::gtk {
namespace {

// WebKit zooms every page by the desktop's text scale (a resolution above 96 dpi: Xft.dpi, or
// GDK_DPI_SCALE), so a window kept at its size in the pages' own pixels would show its page shrunk
// to two thirds at 1.5 and its texts cut. Window sizes are given in the pages' pixels and set at
// this factor.
double text_scale(GtkWidget* widget) {
  GdkScreen* screen = widget ? gtk_widget_get_screen(widget) : gdk_screen_get_default();
  const double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
  if (!std::isfinite(dpi) || dpi <= 0) return 1.0;
  return dpi / 96.0;
}

GdkMonitor* monitor_of(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!display) return nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk)) return monitor;
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

Window* window_of(GtkWidget* widget) {
  return static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "velmor-window"));
}

void deliver(Window* w, WindowEvent event) {
  if (!w) return;
  auto handlers = w->handlers;  // a handler may add another
  for (auto& handler : handlers) {
    if (!handler) continue;
    try {
      handler(event);
    } catch (const std::exception& error) {
      log::error(kDesktopLog, "the handler of window {} failed: {}", w->desc.label, error.what());
    }
  }
}

GdkRectangle work_area_of(GdkMonitor* monitor, int scale) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  GdkRectangle whole{};
  gdk_monitor_get_geometry(monitor, &whole);
  if (area.x != whole.x || area.y != whole.y || area.width != whole.width || area.height != whole.height) {
    return area;
  }
  auto ewmh = ewmh_work_area(gdk_monitor_get_display(monitor));
  if (!ewmh) return area;
  const int s = std::max(1, scale);
  GdkRectangle logical{ewmh->x / s, ewmh->y / s, ewmh->width / s, ewmh->height / s};
  GdkRectangle inside{};
  if (gdk_rectangle_intersect(&whole, &logical, &inside)) return inside;
  return area;
}

std::pair<int, int> scaled_size(GtkWidget* widget, double width, double height) {
  const double k = text_scale(widget);
  int w = static_cast<int>(std::lround(width * k));
  int h = static_cast<int>(std::lround(height * k));
  if (k > 1.0) {
    if (GdkMonitor* monitor = monitor_of(widget)) {
      const GdkRectangle area = work_area_of(monitor, std::max(1, gdk_monitor_get_scale_factor(monitor)));
      if (area.width > 0) w = std::min(w, std::max(area.width, static_cast<int>(std::lround(width))));
      if (area.height > 0) h = std::min(h, std::max(area.height, static_cast<int>(std::lround(height))));
    }
  }
  return {std::max(1, w), std::max(1, h)};
}

void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

MonitorInfo describe(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const GdkRectangle area = work_area_of(monitor, scale);
  GdkRectangle whole{};
  gdk_monitor_get_geometry(monitor, &whole);
  return MonitorInfo{{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
                     static_cast<double>(scale),
                     {whole.x * scale, whole.y * scale, whole.width * scale, whole.height * scale}};
}

bool start_drag(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.widget);
  if (!gdk) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The page asks on the press, and a click's release may be in before the ask: a move begun
  // then would wait for a release that has passed, following the pointer until the next click
  // anywhere, which it would swallow.
  GdkModifierType buttons{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &buttons);
  if (!(buttons & GDK_BUTTON1_MASK)) return false;
  gtk_window_begin_move_drag(GTK_WINDOW(w.widget), 1, x, y, GDK_CURRENT_TIME);
  return true;
}

}  // namespace velmor::platform::gtk
