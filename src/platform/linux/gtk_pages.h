#pragma once
// The pages of the windows: their views, built once the tray is up, and the order their pages
// load in.
#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/linux/gtk_windows.h"

namespace velmor::platform::gtk {

inline constexpr std::chrono::milliseconds kLaterPagesAtMost{5000};

// On the main thread, like the windows whose views it builds.
class Pages {
 public:
  Pages(Windows& windows, const AppConfig& config, PageHost& host)
      : windows_(windows), config_(config), host_(host) {}
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // Whether the views are built or being built; the start window is named before that.
  bool views_tried() const { return views_tried_; }
  // The window the start is about to open, when set-up named one: its view comes first.
  void set_start_window(Window* w) { start_window_ = w; }

  void request_page(Window& w);
  bool any_load_first() const;
  void load_later_pages();
  // A page's first call to the bridge comes once its modules have run; "finished" comes before
  // that, while the page still fetches them.
  void page_called(Window& caller);

  // One view per turn of the main loop, the start window's first when set-up named one, then the
  // others in the configuration's order, each page that loads at the start asked for as soon as
  // its view exists: the first page starts the web content process, whose start is the longest part
  // of a start, while the other views are still being built.
  static gboolean on_first_pages(gpointer data);

 private:
  // WebKit, its context and the first window's view, once; false when WebKit could not be loaded.
  // The start window (else the first window in the configuration's order) gets the first view,
  // whichever window asks: that view's web content process serves the others.
  bool ensure_first_view();
  void ensure_view(Window& w);
  static void keep_gl_drivers_out();
  void add_view(Window& w);
  // Whether the page of `w` is asked for as soon as its view is built at the start.
  bool loads_at_start(const Window& w) const;
  std::vector<Window*> order_of_views();
  Window* find(std::string_view label) const;
  static void on_page_close(WebKitWebView* view, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

  Windows& windows_;
  const AppConfig& config_;
  PageHost& host_;
  bool views_tried_ = false;
  std::vector<Window*> view_order_;  // the order in which on_first_pages builds the views
  std::size_t next_view_ = 0;        // the next of them
  Window* start_window_ = nullptr;   // the window the start is about to open, when set-up named one
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;  // the others are related to it
};

}  // namespace velmor::platform::gtk
