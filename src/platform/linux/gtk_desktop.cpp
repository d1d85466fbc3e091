// The framework on GTK 3: windows by label, each holding one webview, the main loop, the hop
// to the main thread, events to pages, the access list of the bridge, and the exit path.
#include "platform/linux/gtk_desktop.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/linux/gtk_internal.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/text.h"

namespace velmor::platform::gtk {
namespace {

constexpr log::Target kDesktopLog{"velmor_desktop_lib::platform::desktop"};
// How long a caller on another thread waits for the main thread to carry out a window operation.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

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

// A hidden window's page only keeps the latest snapshot, so that is all it is given: the one sent
// last, this often, and at once when the window shows or another event comes for it (which then
// finds the page as up to date as it would have been). Delivered one by one, the recording's
// snapshot of every second woke the web content process six times over, for six pages that draw
// nothing.
constexpr guint kHiddenSnapshotsEverySeconds = 10;
constexpr std::string_view kGatheredEvent = "snapshot";

// Every event reaches a page through this one function body, with the event's name and its JSON as
// arguments. Written into a script of its own instead, each event was a program never seen before,
// which the page's JavaScript engine compiled and kept: the web content process grew through every
// recording, about 12 MiB every 10 minutes.
constexpr const char* kDispatchBody =
    "if (window.velmor) window.velmor.__dispatch(event, JSON.parse(payload));";

constexpr std::chrono::milliseconds kLaterPagesAtMost{5000};

// GDK keeps the window manager's work area only for a monitor marked primary, and most X11
// set-ups mark none: the panel's strut is then taken from the window manager itself, so a
// popover never opens over the panel.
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

// The window's size for a size in page pixels: grown with the text scale as far as its monitor's
// work area allows (the page scrolls what still does not fit), never below the size asked for.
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

// Neither the user nor the window manager changes this size; only the program does, by a new call.
void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  try {
    (*job)();
  } catch (const std::exception& error) {
    log::error(kDesktopLog, "a job of the main thread failed: {}", error.what());
  } catch (...) {
    log::error(kDesktopLog, "a job of the main thread failed");
  }
  return G_SOURCE_REMOVE;
}

class GtkDesktop final : public Desktop, public PageHost {
 public:
  GtkDesktop(AppConfig config, AppHooks hooks)
      : config_(std::move(config)),
        hooks_(std::move(hooks)),
        shell_(make_system_shell()),
        main_thread_(std::this_thread::get_id()) {}

  ~GtkDesktop() override {
    alive_.store(false);
    // A main loop that runs after this one must not deliver held snapshots into a desktop gone.
    if (held_delivery_ != 0) g_source_remove(held_delivery_);
    // Windows and their views live as long as the program; nothing is torn down here on purpose,
    // because GTK may still deliver events while the process ends.
  }

  Result<int, RunFailure> run() {
    set_default_icon();
    // The windows exist, hidden, before set-up; their views come once the tray is up (see
    // on_first_pages).
    for (const auto& desc : config_.windows) build_window(desc);
    tray_ = make_tray_host(*this);
    alive_.store(true);
    // The pages that wait for the first ones still load when one of those never comes up.
    if (any_load_first()) run_later(kLaterPagesAtMost, [this] { load_later_pages(); });

    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGHUP, on_signal, this);

    if (hooks_.single_instance) {
      hooks_.single_instance->listen([this](SecondStart start) {
        run_on_main([this, start = std::move(start)]() mutable {
          if (hooks_.on_second_instance)
            hooks_.on_second_instance(*this, std::move(start.args), std::move(start.cwd));
        });
      });
    }

    g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
    // The views and the first pages come once set-up has put up the tray: the first view starts
    // the web content process and sets up WebKit's drawing in this process (EGL, with the software
    // GL driver and its compiler), the slowest part of a start, which then runs while the start
    // window waits for its delay.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_first_pages, this, nullptr);
    gtk_main();
    alive_.store(false);
    if (setup_failure_) return unexpected(RunFailure{RunFailure::Kind::setup, *setup_failure_});
    return exit_code_;
  }

  // Desktop
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  bool run_on_main(std::function<void()> job) override {
    if (!alive_.load()) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                    [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }

  bool run_later(std::chrono::milliseconds delay, std::function<void()> job) override {
    if (!alive_.load()) return false;
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
                       run_job, new std::function<void()>(std::move(job)),
                       [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Result<void, std::string> show_window(std::string_view label) override {
    return on_main<void>(label, [this](Window& w) -> Result<void, std::string> {
      request_page(w);
      gtk_widget_show(w.widget);
      return {};
    });
  }

  Result<void, std::string> hide_window(std::string_view label) override {
    return on_main<void>(label, [](Window& w) -> Result<void, std::string> {
      gtk_widget_hide(w.widget);
      return {};
    });
  }

  Result<void, std::string> focus_window(std::string_view label) override {
    return on_main<void>(label, [](Window& w) -> Result<void, std::string> {
      if (!w.desc.focusable) return unexpected(std::string("the window cannot take the focus"));
      gtk_window_present(GTK_WINDOW(w.widget));
      if (w.view) gtk_widget_grab_focus(GTK_WIDGET(w.view));
      return {};
    });
  }

  Result<void, std::string> set_title(std::string_view label, std::string title) override {
    return on_main<void>(label, [title = std::move(title)](Window& w) -> Result<void, std::string> {
      gtk_window_set_title(GTK_WINDOW(w.widget), title.c_str());
      w.desc.title = title;
      return {};
    });
  }

  Result<bool, std::string> is_visible(std::string_view label) override {
    return on_main<bool>(
        label, [](Window& w) -> Result<bool, std::string> { return gtk_widget_get_visible(w.widget) != 0; });
  }

  Result<void, std::string> set_size(std::string_view label, double width, double height) override {
    return on_main<void>(label, [width, height](Window& w) -> Result<void, std::string> {
      if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) {
        return unexpected(std::string("not a window size"));
      }
      double h = height;
      if (w.desc.max_height) h = std::min<double>(h, *w.desc.max_height);
      const auto [iw, ih] = scaled_size(w.widget, width, h);
      gtk_widget_set_size_request(w.widget, iw, ih);
      if (!w.desc.resizable) fix_size(GTK_WINDOW(w.widget), iw, ih);
      gtk_window_resize(GTK_WINDOW(w.widget), iw, ih);
      return {};
    });
  }

  Result<void, std::string> move_window(std::string_view label, int x, int y) override {
    return on_main<void>(label, [x, y](Window& w) -> Result<void, std::string> {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.widget));
      gtk_window_move(GTK_WINDOW(w.widget), x / scale, y / scale);
      return {};
    });
  }

  Result<PhysicalSize, std::string> outer_size(std::string_view label) override {
    auto rect = outer_rect(label);
    if (!rect) return unexpected(rect.error());
    if (!*rect) return unexpected(std::string("the window has no size yet"));
    return PhysicalSize{(*rect)->width, (*rect)->height};
  }

  Result<std::optional<PhysicalRect>, std::string> outer_rect(std::string_view label) override {
    return on_main<std::optional<PhysicalRect>>(
        label, [](Window& w) -> Result<std::optional<PhysicalRect>, std::string> {
          const int scale = std::max(1, gtk_widget_get_scale_factor(w.widget));
          GdkWindow* gdk = gtk_widget_get_window(w.widget);
          GdkRectangle frame{};
          if (gdk && gtk_widget_get_visible(w.widget)) {
            gdk_window_get_frame_extents(gdk, &frame);
          } else {
            gtk_window_get_position(GTK_WINDOW(w.widget), &frame.x, &frame.y);
            gtk_window_get_size(GTK_WINDOW(w.widget), &frame.width, &frame.height);
          }
          return PhysicalRect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
        });
  }

  Result<std::optional<MonitorInfo>, std::string> primary_monitor() override {
    return on_main_any<std::optional<MonitorInfo>>([]() -> Result<std::optional<MonitorInfo>, std::string> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return unexpected(std::string("no display"));
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      // Most X11 set-ups never mark a primary output; the first one is then the primary.
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return std::optional<MonitorInfo>{};
      return std::optional<MonitorInfo>{describe(monitor)};
    });
  }

  Result<std::vector<MonitorInfo>, std::string> monitors() override {
    return on_main_any<std::vector<MonitorInfo>>([]() -> Result<std::vector<MonitorInfo>, std::string> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return unexpected(std::string("no display"));
      std::vector<MonitorInfo> out;
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        out.push_back(describe(gdk_display_get_monitor(display, i)));
      return out;
    });
  }

  void set_theme(std::optional<bool> dark) override {
    run_on_main([dark] {
      GtkSettings* settings = gtk_settings_get_default();
      if (!settings) return;
      if (dark) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
      } else {
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
      }
    });
  }

  void add_window_handler(std::string_view label, WindowHandler handler) override {
    auto job = [this, label = std::string(label), handler = std::move(handler)]() mutable {
      if (auto* w = find(label)) w->handlers.push_back(std::move(handler));
    };
    if (on_main_thread()) {
      job();
    } else {
      run_on_main(std::move(job));
    }
  }

  Result<void, std::string> emit(std::string_view event, std::string payload_json) override {
    return send_event({}, event, std::move(payload_json));
  }

  Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                    std::string payload_json) override {
    if (!find(label)) return unexpected(fmt::format("window not found: {}", label));
    return send_event(std::string(label), event, std::move(payload_json));
  }

  TrayHost& tray() override { return *tray_; }
  StateStore& state() override { return state_; }

  void exit(int code) override {
    run_on_main([this, code] { request_exit(code); });
  }

  // PageHost
  const AppConfig& config() const override { return config_; }
  Shell& shell() override { return *shell_; }

  void on_invoke(std::string_view label, PendingReply* reply, std::string kind, std::string name,
                 std::string args_json) override {
    Window* w = find(label);
    const char* uri = w && w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    // The bridge serves only our own pages; a window showing anything else gets no answer but a refusal.
    if (!w || !uri || !own_page(uri)) {
      answer_call(reply, false, json_quoted("not allowed"));
      return;
    }
    page_called(*w);
    if (args_json.empty()) args_json = "{}";
    if (kind == "command") {
      Responder responder([this, reply](bool ok, std::string json) {
        auto job = [reply, ok, json = std::move(json)] { answer_call(reply, ok, json); };
        if (on_main_thread()) {
          job();
        } else if (!run_on_main(job)) {
          // The loop has ended; the page goes with it.
        }
      });
      InvokeCall call{std::string(label), std::move(name), std::move(args_json)};
      bool known = false;
      try {
        known = hooks_.invoke && hooks_.invoke(*this, call, responder);
      } catch (const std::exception& error) {
        log::error(kDesktopLog, "the command {} failed: {}", call.command, error.what());
        responder.reject(json_quoted("the command failed"));
        return;
      }
      if (!known) responder.reject(json_quoted(fmt::format("command {} not found", call.command)));
      return;
    }
    if (kind == "service") {
      run_service(*w, name, reply);
      return;
    }
    answer_call(reply, false, json_quoted("the call could not be read"));
  }

 private:
  static MonitorInfo describe(GdkMonitor* monitor) {
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const GdkRectangle area = work_area_of(monitor, scale);
    GdkRectangle whole{};
    gdk_monitor_get_geometry(monitor, &whole);
    return MonitorInfo{{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
                       static_cast<double>(scale),
                       {whole.x * scale, whole.y * scale, whole.width * scale, whole.height * scale}};
  }

  bool own_page(std::string_view uri) const {
    std::string origin = std::string(kAppOrigin);
    if (config_.dev_url) {
      const auto& url = *config_.dev_url;
      const auto scheme_end = url.find("://");
      origin =
          url.substr(0, scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3));
    }
    return uri.size() > origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
           uri[origin.size()] == '/';
  }

  bool service_allowed(const Window& w, const std::string& name) const {
    const auto& windows = config_.capability_windows;
    const auto& services = config_.allowed_services;
    return std::find(windows.begin(), windows.end(), w.desc.label) != windows.end() &&
           std::find(services.begin(), services.end(), name) != services.end();
  }

  void run_service(Window& w, const std::string& name, PendingReply* reply) {
    if (!service_allowed(w, name)) {
      answer_call(reply, false, json_quoted(fmt::format("{} not allowed for window {}", name, w.desc.label)));
      return;
    }
    if (name == "window.is_visible") {
      answer_call(reply, true, gtk_widget_get_visible(w.widget) ? "true" : "false");
    } else if (name == "window.label") {
      answer_call(reply, true, json_quoted(w.desc.label));
    } else if (name == "window.start_dragging") {
      start_drag(w);
      answer_call(reply, true, "null");
    } else if (name == "app.name") {
      answer_call(reply, true, json_quoted(config_.product_name));
    } else if (name == "app.identifier") {
      answer_call(reply, true, json_quoted(config_.identifier));
    } else {
      answer_call(reply, false, json_quoted(fmt::format("{} is not a service", name)));
    }
  }

  static bool start_drag(Window& w) {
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

  Result<void, std::string> send_event(std::optional<std::string> label, std::string_view event,
                                       std::string payload) {
    const bool gathered = event == kGatheredEvent;
    auto job = [this, label = std::move(label), event = std::string(event),
                payload = payload.empty() ? std::string("null") : std::move(payload), gathered] {
      for (auto& [name, w] : windows_) {
        if (label && name != *label) continue;
        if (!w->loaded) continue;
        if (gathered) {
          // A newer snapshot replaces the one held: the page would only have drawn over it.
          w->held.reset();
          if (!gtk_widget_get_visible(w->widget)) {
            w->held = payload;
            deliver_held_later();
            continue;
          }
        }
        // The snapshot held for the page goes first, so it hears the events in the order sent.
        deliver_held(*w);
        dispatch(*w, event, payload);
      }
    };
    if (on_main_thread()) {
      job();
      return {};
    }
    if (!run_on_main(std::move(job))) return unexpected(std::string("the program is ending"));
    return {};
  }

  // Hands one event to the page's bridge, as data for the fixed function above.
  static void dispatch(Window& w, const std::string& event, const std::string& payload) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(event.c_str()));
    // Our JSON writer writes text only, but a string of the bridge's arguments must be UTF-8 or
    // GLib drops it; the page is better served by a replacement character than by nothing.
    if (g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
      g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload.c_str()));
    } else {
      gchar* valid = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
      g_variant_dict_insert_value(&arguments, "payload", g_variant_new_take_string(valid));
    }
    // Held here across the call, whether or not WebKit takes a reference of its own.
    GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(w.view, kDispatchBody, -1, held, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(held);
  }

  static void deliver_held(Window& w) {
    if (!w.held) return;
    const std::string payload = std::move(*w.held);
    w.held.reset();
    dispatch(w, std::string(kGatheredEvent), payload);
  }

  void deliver_held_later() {
    if (held_delivery_ != 0) return;
    held_delivery_ = g_timeout_add_seconds(kHiddenSnapshotsEverySeconds, on_held_delivery, this);
  }

  static gboolean on_held_delivery(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    self->held_delivery_ = 0;
    for (auto& [name, w] : self->windows_) deliver_held(*w);
    return G_SOURCE_REMOVE;
  }

  // Before the window maps, so that its page has the latest state when it draws its first frame.
  static void on_show(GtkWidget* widget, gpointer) {
    if (Window* w = window_of(widget)) deliver_held(*w);
  }

  Window* find(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
  }

  template <class T, class F>
  Result<T, std::string> on_main_any(F&& body) {
    if (on_main_thread()) return body();
    Reply<Result<T, std::string>> reply;
    if (!run_on_main([reply, body = std::forward<F>(body)]() mutable { reply.set(body()); })) {
      return unexpected(std::string("the program is ending"));
    }
    auto answer = reply.wait_for(kMainThreadWait);
    if (!answer) return unexpected(std::string("the main thread did not answer"));
    return std::move(*answer);
  }

  template <class T, class F>
  Result<T, std::string> on_main(std::string_view label, F&& body) {
    return on_main_any<T>(
        [this, label = std::string(label), body = std::forward<F>(body)]() mutable -> Result<T, std::string> {
          Window* w = find(label);
          if (!w) return unexpected(fmt::format("window not found: {}", label));
          return body(*w);
        });
  }

  void set_default_icon() {
    if (config_.default_icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    const auto& png = config_.default_icon_png;
    if (loader &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
      log::warn(kDesktopLog, "the default window icon could not be loaded: {}",
                error ? error->message : "no PNG reader");
    }
    if (error) g_error_free(error);
    if (loader) g_object_unref(loader);
  }

  void build_window(const WindowSpec& desc) {
    auto w = std::make_unique<Window>();
    w->desc = desc;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->widget = GTK_WIDGET(window);
    // The label as the window's role lets the desktop (and our scenario tests) tell the six apart.
    gtk_window_set_role(window, desc.label.c_str());
    gtk_window_set_title(window, desc.title.c_str());
    const auto [width, height] = scaled_size(w->widget, desc.width, desc.height);
    gtk_window_set_default_size(window, width, height);
    gtk_widget_set_size_request(w->widget, width, height);
    // GTK holds a window it may not resize at least as tall as the web view's natural height,
    // which is the page's height and so the window's own: such a window could never shrink to its
    // content. A window of fixed size is made by its size hints instead.
    gtk_window_set_resizable(window, TRUE);
    if (!desc.resizable) fix_size(window, width, height);
    gtk_window_set_decorated(window, desc.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(window, desc.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, desc.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, desc.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, desc.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, desc.focus ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, desc.focusable ? TRUE : FALSE);
    if (desc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (desc.max_height && desc.resizable) {
      GdkGeometry hints{};
      hints.max_width = G_MAXSHORT;
      hints.max_height = scaled_size(w->widget, desc.width, *desc.max_height).second;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
    if (!desc.decorations) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    PageSurface surface = PageSurface::plain;
    if (desc.shaped) {
      GdkScreen* screen = gtk_widget_get_screen(w->widget);
      GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
      if (rgba && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(w->widget, rgba);
        gtk_widget_set_app_paintable(w->widget, TRUE);
        surface = PageSurface::clear;
      } else {
        surface = PageSurface::square;
      }
    }

    w->surface = surface;

    g_object_set_data(G_OBJECT(window), "velmor-window", w.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "show", G_CALLBACK(on_show), this);

    windows_.emplace(desc.label, std::move(w));
  }

  // WebKit, its context and the first window's view, once; false when WebKit could not be loaded.
  // The start window (else the first window in the configuration's order) gets the first view,
  // whichever window asks: that view's web content process serves the others.
  bool ensure_first_view() {
    if (views_tried_) return first_view_ != nullptr;
    views_tried_ = true;
    if (auto loaded = load_webkit(); !loaded) {
      // The tray still works; the windows stay empty.
      log::error(kDesktopLog, "the windows' pages could not be made: {}", loaded.error());
      return false;
    }
    keep_gl_drivers_out();
    // The pages draw without GL (their views never accelerate), yet WebKit's buffer sharing with
    // the web content process would have the software GL driver make a context here, with a
    // thread per core and its heap. WebKit has no setting for it; it reads this once, when the
    // first view is built.
    const StartVariable no_buffer_sharing("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    context_ = create_web_context(*this);
    Window* first = start_window_;
    if (!first && !config_.windows.empty()) first = find(config_.windows.front().label);
    if (first) add_view(*first);
    return first_view_ != nullptr;
  }

  void ensure_view(Window& w) {
    // Asked for the first window, ensure_first_view has just built its view.
    if (!w.view && ensure_first_view() && !w.view) add_view(w);
  }

  // Building the first view opens an EGL display in this process too, although nothing here draws
  // with GL (the views never accelerate and share no buffers); on a machine without a GPU that
  // loads the software GL driver with its compiler, the largest part of building the first view.
  // Without a display WebKit goes on as before here. The EGL loader reads its list of drivers once,
  // at its first call, so the list is made empty now, before the view; the web content process,
  // started later without the variable, still finds its driver.
  static void keep_gl_drivers_out() {
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!egl) return;
    using QueryString = const char* (*)(void*, int);
    if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"))) {
      constexpr int kExtensions = 0x3055;  // EGL_EXTENSIONS of no display: the loader's own list
      const StartVariable no_drivers("__EGL_VENDOR_LIBRARY_DIRS", "/dev/null");
      query(nullptr, kExtensions);
    }
    dlclose(egl);
  }

  void add_view(Window& w) {
    // Realizing the first window loads the theme and the fonts; that too waits for the tray.
    gtk_widget_realize(w.widget);
    w.view = create_page_view(context_, *this, w.desc.label, first_view_, w.surface);
    if (!first_view_) first_view_ = w.view;
    gtk_container_add(GTK_CONTAINER(w.widget), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    g_object_set_data(G_OBJECT(w.view), "velmor-desktop", this);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), this);
    // A page's window.close() (Esc in settings, the first run or an idle sign-in) asks the same as
    // the title bar's close button: the window hides, the page stays.
    g_signal_connect(w.view, "close", G_CALLBACK(on_page_close), this);
  }

  void request_page(Window& w) {
    if (w.requested) return;
    w.requested = true;
    ensure_view(w);
    if (!w.view) return;
    load_page(w.view, page_address(config_, w.desc.page));
  }

  bool any_load_first() const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [](const auto& entry) { return entry.second->desc.load_first; });
  }

  void load_later_pages() {
    for (auto& [label, w] : windows_) request_page(*w);
  }

  // A page's first call to the bridge comes once its modules have run; "finished" comes before
  // that, while the page still fetches them.
  void page_called(Window& caller) {
    if (caller.called) return;
    caller.called = true;
    // The last page to come up ends the start; what only starting needed leaves memory.
    if (std::all_of(windows_.begin(), windows_.end(),
                    [](const auto& entry) { return entry.second->called; })) {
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

  // Whether the page of `w` is asked for as soon as its view is built at the start.
  bool loads_at_start(const Window& w) const {
    if (start_window_) return &w == start_window_;
    return w.desc.load_first || !any_load_first();
  }

  static Window* window_of(GtkWidget* widget) {
    return static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "velmor-window"));
  }

  static void deliver(Window* w, WindowEvent event) {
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

  // Configure events come for moves and resizes alike; only a changed corner is a move. The
  // corner is the frame's, in physical pixels, as move_window and outer_rect count it.
  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer) {
    Window* w = window_of(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!w || !gdk) return FALSE;
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const std::pair<int, int> corner{frame.x * scale, frame.y * scale};
    if (w->position == corner) return FALSE;
    w->position = corner;
    deliver(w, WindowEvent::moved_to(corner.first, corner.second));
    return FALSE;
  }

  static void on_page_close(WebKitWebView* view, gpointer) {
    deliver(window_of(gtk_widget_get_toplevel(GTK_WIDGET(view))), WindowEvent::close_requested);
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    Window* w = window_of(widget);
    deliver(w, WindowEvent::close_requested);
    return TRUE;  // windows live as long as the program; closing only hides
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    deliver(window_of(widget), WindowEvent::focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer) {
    deliver(window_of(widget), WindowEvent::unfocused);
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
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

  static gboolean on_ready(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (self->hooks_.setup) {
      Result<void, std::string> done;
      try {
        done = self->hooks_.setup(*self);
      } catch (const std::exception& error) {
        done = unexpected(std::string(error.what()));
      }
      if (!done) {
        self->setup_failure_ = done.error();
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
    }
    // Asked before the first view, which is that window's own.
    if (self->hooks_.start_window && !self->views_tried_) {
      self->start_window_ = self->find(self->hooks_.start_window(*self));
    }
    return G_SOURCE_REMOVE;
  }

  // One view per turn of the main loop, the start window's first when set-up named one, then the
  // others in the configuration's order, each page that loads at the start asked for as soon as
  // its view exists: the first page starts the web content process, whose start is the longest part
  // of a start, while the other views are still being built.
  static gboolean on_first_pages(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (self->next_view_ == 0) self->view_order_ = self->order_of_views();
    if (self->next_view_ >= self->view_order_.size()) return G_SOURCE_REMOVE;
    Window* w = self->view_order_[self->next_view_++];
    self->ensure_view(*w);
    if (!self->first_view_) return G_SOURCE_REMOVE;
    if (self->loads_at_start(*w)) self->request_page(*w);
    return self->next_view_ < self->view_order_.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  std::vector<Window*> order_of_views() {
    std::vector<Window*> order;
    if (start_window_) order.push_back(start_window_);
    for (const auto& desc : config_.windows) {
      Window* w = find(desc.label);
      if (w && w != start_window_) order.push_back(w);
    }
    return order;
  }

  static gboolean on_signal(gpointer data) {
    static_cast<GtkDesktop*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

 public:
  // The X server went away (a logout, a crash of the desktop): GTK cannot go on without it and
  // the process must end here, but not without a word in the log, and with the recording
  // stopped where the exit path can still stop it.
  void display_lost(std::string_view display) {
    log::error(kDesktopLog, "the connection to the display {} was lost; the program ends", display);
    run_exit_path();
    log::close_file();
    ::_exit(1);
  }

 private:
  // Runs the program's exit path once; false when it has run already.
  bool run_exit_path() {
    if (exiting_) return false;
    exiting_ = true;
    if (hooks_.on_exit_requested) {
      try {
        hooks_.on_exit_requested(*this);
      } catch (const std::exception& error) {
        log::error(kDesktopLog, "the exit path failed: {}", error.what());
      }
    }
    return true;
  }

  void request_exit(int code) {
    if (!run_exit_path()) return;
    exit_code_ = code;
    gtk_main_quit();
  }

  AppConfig config_;
  AppHooks hooks_;
  std::unique_ptr<Shell> shell_;
  std::thread::id main_thread_;
  std::atomic<bool> alive_{false};
  bool views_tried_ = false;
  std::vector<Window*> view_order_;  // the order in which on_first_pages builds the views
  std::size_t next_view_ = 0;        // the next of them
  Window* start_window_ = nullptr;   // the window the start is about to open, when set-up named one
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;  // the others are related to it
  guint held_delivery_ = 0;              // the timer that delivers the hidden windows' snapshots
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<TrayHost> tray_;
  StateStore state_;
  std::optional<std::string> setup_failure_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

std::atomic<GtkDesktop*> live_desktop{nullptr};

void display_lost(const char* display) {
  if (auto* desktop = live_desktop.load()) desktop->display_lost(display);
}

class GtkFramework final : public Framework {
 public:
  Result<int, RunFailure> run(AppConfig config, AppHooks hooks) override {
    GError* error = nullptr;
    bool opened = false;
    {
      // GDK would load the GL driver to choose its visuals when the display opens; no window of
      // ours draws with GL. GDK has no call for it and reads this once, in its set-up.
      const StartVariable no_gl("GDK_GL", "disable");
      opened = gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error);
    }
    if (!opened) {
      std::string message = error ? error->message : "cannot open the display";
      if (error) g_error_free(error);
      return unexpected(RunFailure{RunFailure::Kind::build, "the desktop could not be opened: " + message});
    }
    for (const auto& desc : config.windows) {
      if (desc.label.empty()) return unexpected(RunFailure{RunFailure::Kind::build, "a window has no label"});
    }
    // The desktop lives until the process ends: GTK holds pointers into it from its signals.
    auto* desktop = new GtkDesktop(std::move(config), std::move(hooks));
    // In place of GDK's own handler, which ends the process with a message on standard error
    // only. Xlib calls it on the main thread, the only one that speaks Xlib here.
    live_desktop.store(desktop);
    on_display_lost(display_lost);
    return desktop->run();
  }
};

}  // namespace

std::unique_ptr<Framework> make_framework() { return std::make_unique<GtkFramework>(); }

}  // namespace velmor::platform::gtk
