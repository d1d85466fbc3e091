// The framework on GTK 3: windows by label, each holding one webview, the main loop, the hop
// to the main thread, the bridge's calls, and the exit path. The windows' geometry and events, their
// pages' views, what the bridge lets a page ask, and the events to the pages have files of their
// own (gtk_windows, gtk_pages, gtk_page_bridge, gtk_page_delivery).
#include "platform/linux/gtk_desktop.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/linux/gtk_internal.h"
#include "platform/linux/gtk_page_bridge.h"
#include "platform/linux/gtk_page_delivery.h"
#include "platform/linux/gtk_pages.h"
#include "platform/linux/gtk_windows.h"
#include "util/log.h"
#include "util/text.h"

namespace velmor::platform::gtk {
namespace {

// How long a caller on another thread waits for the main thread to carry out a window operation.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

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
    // Windows and their views live as long as the program; nothing is torn down here on purpose,
    // because GTK may still deliver events while the process ends.
  }

  Result<int, RunFailure> run() {
    set_default_icon();
    // The windows exist, hidden, before set-up; their views come once the tray is up (see
    // on_first_pages).
    for (const auto& desc : config_.windows) build_window(desc);
    // WebKit zooms every page anew when the desktop's text scale changes while the program runs;
    // the windows then take the sizes their pages asked for at the new scale.
    if (GdkScreen* screen = gdk_screen_get_default())
      g_signal_connect(screen, "notify::resolution", G_CALLBACK(on_resolution), this);
    tray_ = make_tray_host(*this);
    alive_.store(true);
    // The pages that wait for the first ones still load when one of those never comes up.
    if (pages_.any_load_first()) run_later(kLaterPagesAtMost, [this] { pages_.load_later_pages(); });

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
    g_idle_add_full(G_PRIORITY_DEFAULT, Pages::on_first_pages, &pages_, nullptr);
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
      pages_.request_page(w);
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
      size_window(w, width, height);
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
    const auto rect = TRY(outer_rect(label));
    if (!rect) return unexpected(std::string("the window has no size yet"));
    return PhysicalSize{rect->width, rect->height};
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
    if (!w || !uri || !is_own_page(config_, uri)) {
      answer_call(reply, false, json_quoted("not allowed"));
      return;
    }
    pages_.page_called(*w);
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
      run_service(config_, *w, name, reply);
      return;
    }
    answer_call(reply, false, json_quoted("the call could not be read"));
  }

 private:
  Result<void, std::string> send_event(std::optional<std::string> label, std::string_view event,
                                       std::string payload) {
    auto job = [this, label = std::move(label), event = std::string(event),
                payload = payload.empty() ? std::string("null") : std::move(payload)] {
      delivery_.send(label, event, payload);
    };
    if (on_main_thread()) {
      job();
      return {};
    }
    if (!run_on_main(std::move(job))) return unexpected(std::string("the program is ending"));
    return {};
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
    // GTK holds a window it may not resize at least as tall as the web view's natural height,
    // which is the page's height and so the window's own: such a window could never shrink to its
    // content. A window of fixed size is made by its size hints instead.
    gtk_window_set_resizable(window, TRUE);
    size_window(*w, desc.width, desc.height, true);
    gtk_window_set_decorated(window, desc.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(window, desc.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, desc.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, desc.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, desc.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, desc.focus ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, desc.focusable ? TRUE : FALSE);
    if (desc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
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
    g_signal_connect(window, "show", G_CALLBACK(PageDelivery::on_show), this);

    windows_.emplace(desc.label, std::move(w));
  }

  static void on_resolution(GdkScreen*, GParamSpec*, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    log::info(kDesktopLog, "the desktop's text scale is now {:.2f}; the windows follow it",
              text_scale(nullptr));
    for (auto& [label, w] : desktop->windows_) size_window(*w, w->page_width, w->page_height);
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
    if (self->hooks_.start_window && !self->pages_.views_tried()) {
      self->pages_.set_start_window(self->find(self->hooks_.start_window(*self)));
    }
    return G_SOURCE_REMOVE;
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
  Windows windows_;
  PageDelivery delivery_{windows_};
  Pages pages_{windows_, config_, *this};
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
    // Without GL: GDK reads GDK_GL, which the program set as it started (platform/start_variables.h).
    const bool opened = gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error);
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
