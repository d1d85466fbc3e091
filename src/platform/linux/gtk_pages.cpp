#include "platform/linux/gtk_pages.h"

#include <dlfcn.h>

#include <algorithm>

#include "util/memory.h"

namespace velmor::platform::gtk {

bool Pages::ensure_first_view() {
  if (views_tried_) return first_view_ != nullptr;
  views_tried_ = true;
  if (auto loaded = load_webkit(); !loaded) {
    // The tray still works; the windows stay empty.
    log::error(kDesktopLog, "the windows' pages could not be made: {}", loaded.error());
    return false;
  }
  keep_gl_drivers_out();
  // Without buffer sharing: WebKit reads WEBKIT_DISABLE_DMABUF_RENDERER, which the program set as
  // it started (platform/start_variables.h), when the first view is built.
  context_ = create_web_context(host_);
  Window* first = start_window_;
  if (!first && !config_.windows.empty()) first = find(config_.windows.front().label);
  if (first) add_view(*first);
  return first_view_ != nullptr;
}

void Pages::ensure_view(Window& w) {
  // Asked for the first window, ensure_first_view has just built its view.
  if (!w.view && ensure_first_view() && !w.view) add_view(w);
}

// Building the first view opens an EGL display in this process too, although nothing here draws
// with GL (the views never accelerate and share no buffers); on a machine without a GPU that
// loads the software GL driver with its compiler, the largest part of building the first view.
// Without a display WebKit goes on as before here. The EGL loader reads its list of drivers once,
// at its first call, so the list is made empty now, before the view; the web content process,
// started later without the variable, still finds its driver.
void Pages::keep_gl_drivers_out() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"))) {
    constexpr int kExtensions = 0x3055;  // EGL_EXTENSIONS of no display: the loader's own list
    const BriefVariable no_drivers("__EGL_VENDOR_LIBRARY_DIRS", "/dev/null");
    query(nullptr, kExtensions);
  }
  dlclose(egl);
}

void Pages::add_view(Window& w) {
  // Realizing the first window loads the theme and the fonts; that too waits for the tray.
  gtk_widget_realize(w.widget);
  w.view = create_page_view(context_, host_, w.desc.label, first_view_, w.surface);
  if (!first_view_) first_view_ = w.view;
  gtk_container_add(GTK_CONTAINER(w.widget), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
  g_object_set_data(G_OBJECT(w.view), "velmor-desktop", &host_);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), this);
  // A page's window.close() (Esc in settings, the first run or an idle sign-in) asks the same as
  // the title bar's close button: the window hides, the page stays.
  g_signal_connect(w.view, "close", G_CALLBACK(on_page_close), this);
}

void Pages::request_page(Window& w) {
  if (w.requested) return;
  w.requested = true;
  ensure_view(w);
  if (!w.view) return;
  load_page(w.view, page_address(config_, w.desc.page));
}

bool Pages::any_load_first() const {
  return std::any_of(windows_.begin(), windows_.end(),
                     [](const auto& entry) { return entry.second->desc.load_first; });
}

void Pages::load_later_pages() {
  for (auto& [label, w] : windows_) request_page(*w);
}

void Pages::page_called(Window& caller) {
  if (caller.called) return;
  caller.called = true;
  // The last page to come up ends the start; what only starting needed leaves memory.
  if (std::all_of(windows_.begin(), windows_.end(), [](const auto& entry) { return entry.second->called; })) {
    release_start_up_memory();
  }
  // The start window's page has run: the other windows a start can open come next.
  if (&caller == start_window_) {
    for (auto& [label, w] : windows_) {
      if (w->desc.load_first) request_page(*w);
    }
  }
  for (const auto& [label, w] : windows_) {
    if (w->desc.load_first && !w->called) return;
  }
  load_later_pages();
}

bool Pages::loads_at_start(const Window& w) const {
  if (start_window_) return &w == start_window_;
  return w.desc.load_first || !any_load_first();
}

Window* Pages::find(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

void Pages::on_page_close(WebKitWebView* view, gpointer) {
  deliver(window_of(gtk_widget_get_toplevel(GTK_WIDGET(view))), WindowEvent::close_requested);
}

void Pages::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Pages*>(data);
  if (event != WEBKIT_LOAD_FINISHED && event != WEBKIT_LOAD_STARTED) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  Window* w = window_of(toplevel);
  if (!w) return;
  if (event == WEBKIT_LOAD_STARTED) {
    // A page loaded again (after its process ended) asks for the state itself; what was held
    // for the page before it would arrive older than that answer.
    w->held.reset();
    return;
  }
  w->loaded = true;
  if (self->config_.page_probe) {
    const std::string label = w->desc.label;
    run_probe(view, *self->config_.page_probe,
              [label](std::string answer) { log::info(kDesktopLog, "page probe {}: {}", label, answer); });
  }
}

gboolean Pages::on_first_pages(gpointer data) {
  auto* self = static_cast<Pages*>(data);
  if (self->next_view_ == 0) self->view_order_ = self->order_of_views();
  if (self->next_view_ >= self->view_order_.size()) return G_SOURCE_REMOVE;
  Window* w = self->view_order_[self->next_view_++];
  self->ensure_view(*w);
  if (!self->first_view_) return G_SOURCE_REMOVE;
  if (self->loads_at_start(*w)) self->request_page(*w);
  return self->next_view_ < self->view_order_.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

std::vector<Window*> Pages::order_of_views() {
  std::vector<Window*> order;
  if (start_window_) order.push_back(start_window_);
  for (const auto& desc : config_.windows) {
    Window* w = find(desc.label);
    if (w && w != start_window_) order.push_back(w);
  }
  return order;
}

}  // namespace velmor::platform::gtk
