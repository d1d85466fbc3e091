#pragma once
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.h"

// The desktop window and webview framework: windows by label, each holding one webview that
// shows the embedded front end, the bridge between page and native side, the main loop and the
// state store. The Linux implementation runs on GTK 3 and WebKitGTK; tests use the fake.
namespace velmor::platform {

class TrayHost;

// One window of the program, created when the application is built and never destroyed. The
// program's configuration describes its windows with this same record.
struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  std::optional<int> max_height;
  bool center = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;      // takes the keyboard focus when shown
  bool focusable = true;  // can take the keyboard focus at all
  bool accept_first_mouse = false;
  // Shown at creation: the program makes every window hidden, and the framework builds them so.
  bool visible = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = true;
  std::string page = "index.html";
  // The page draws a shape of its own (the badge's pill): where the screen composites, the window
  // is see-through around it; elsewhere its rounded parts are drawn square, so no corner of the
  // page's background shows around them.
  bool shaped = false;
  // The pages of the windows a start can open load first (after the start window's own, when the
  // framework knows it); the others wait until those run (their first call to the bridge) or until
  // their own window is shown, so the one web content process that all six share is not busy with
  // pages nobody sees yet while the start window comes up.
  bool load_first = true;
};

struct PhysicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct MonitorInfo {
  PhysicalRect work_area;
  double scale_factor = 1.0;
  // The whole monitor, panels included; empty when the system does not say.
  PhysicalRect bounds = {};
};

// What happened to a window. A move carries the window's new top-left corner (frame included) in
// physical pixels, the same coordinates `move_window` takes; it is sent only when that corner
// changed.
struct WindowEvent {
  enum Kind { close_requested, focused, unfocused, moved };
  Kind kind;
  int x = 0;
  int y = 0;

  // Implicit on purpose: a plain event is written as its kind.
  constexpr WindowEvent(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)
  static constexpr WindowEvent moved_to(int x, int y) {
    WindowEvent event(moved);
    event.x = x;
    event.y = y;
    return event;
  }
  friend constexpr bool operator==(const WindowEvent& event, Kind kind) { return event.kind == kind; }
  friend constexpr bool operator==(const WindowEvent&, const WindowEvent&) = default;
};
using WindowHandler = std::function<void(WindowEvent)>;

// A file of the embedded front end as it is served.
struct ServedAsset {
  std::string path;  // the table key that answered
  std::string mime_type;
  std::string body;
};
using AssetResolver = std::function<std::optional<ServedAsset>(std::string_view request_path)>;

// One call of `invoke(name, args)` from a page.
struct InvokeCall {
  std::string window_label;
  std::string command;
  std::string args_json;  // a JSON object; "{}" when the page gave none
};

// Answers one call exactly once, from any thread; later answers are dropped. A call that is
// never answered is rejected when the last copy of its responder goes away.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  explicit Responder(Sink sink);
  // A JSON value for a fulfilled call.
  void resolve(std::string json) const;
  // A JSON value (usually a string) for a rejected call.
  void reject(std::string json) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Desktop;
// Answers whether it knows the command; an unknown one is rejected by the framework.
using InvokeHandler = std::function<bool(Desktop&, const InvokeCall&, const Responder&)>;

// One value per type, put in once by set-up and read by commands and tasks. Thread-safe.
class StateStore {
 public:
  template <class T>
  bool put(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> values_;
};

// The application handle. Every operation may be called from any thread: window work is carried
// out on the main thread, and a caller on another thread waits for its outcome (with a time-out).
class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual bool on_main_thread() const = 0;
  // Queues a job for the main loop; false when the loop has ended and the job will not run.
  virtual bool run_on_main(std::function<void()> job) = 0;
  // The same, once `delay` has passed.
  virtual bool run_later(std::chrono::milliseconds delay, std::function<void()> job) = 0;

  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void, std::string> show_window(std::string_view label) = 0;
  virtual Result<void, std::string> hide_window(std::string_view label) = 0;
  virtual Result<void, std::string> focus_window(std::string_view label) = 0;
  // The title the window manager shows for it (task bar, window list, title bar).
  virtual Result<void, std::string> set_title(std::string_view label, std::string title) = 0;
  virtual Result<bool, std::string> is_visible(std::string_view label) = 0;
  virtual Result<void, std::string> set_size(std::string_view label, double width,
                                             double height) = 0;                            // logical
  virtual Result<void, std::string> move_window(std::string_view label, int x, int y) = 0;  // physical
  virtual Result<PhysicalSize, std::string> outer_size(std::string_view label) = 0;
  virtual Result<std::optional<PhysicalRect>, std::string> outer_rect(std::string_view label) = 0;
  // Answers nothing when the system has no primary monitor.
  virtual Result<std::optional<MonitorInfo>, std::string> primary_monitor() = 0;
  virtual Result<std::vector<MonitorInfo>, std::string> monitors() = 0;
  // "system" (empty), "light" or "dark" for every window.
  virtual void set_theme(std::optional<bool> dark) = 0;

  // Adds a handler of the window's events; every handler runs, in the order added, on the main
  // thread. A close request never destroys the window.
  virtual void add_window_handler(std::string_view label, WindowHandler handler) = 0;

  // Sends an event to the listeners of every window, or of one window.
  virtual Result<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
  virtual Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                            std::string payload_json) = 0;

  virtual TrayHost& tray() = 0;
  virtual StateStore& state() = 0;

  // Asks the main loop to end; the exit request callback runs first, then `run` answers the code.
  virtual void exit(int code) = 0;
};

// What the framework is built from.
struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::vector<WindowSpec> windows;
  std::string content_security_policy;
  AssetResolver assets;
  // The pages' preferred languages (navigator.language first), the program's UI language first;
  // WebKit's own choice when empty.
  std::vector<std::string> languages;
  // When set, pages load from this address instead of the embedded table (development builds).
  std::optional<std::string> dev_url;
  // A PNG for the windows' default icon; without one (or when it cannot be read) they have none.
  std::string default_icon_png;
  // The access list: the windows whose pages may use the framework's own services, and those
  // services ("window.is_visible", ...). The program's commands are not subject to it.
  std::vector<std::string> capability_windows;
  std::vector<std::string> allowed_services;
  // A script run in every window once its page has loaded, its answer logged (scenario tests of
  // debug builds only).
  std::optional<std::string> page_probe;
};

class InstanceLock;

struct AppHooks {
  InvokeHandler invoke;
  // Runs once on the main thread when the loop is ready; an error ends the start.
  std::function<Result<void, std::string>(Desktop&)> setup;
  // The label of the window the start is about to open, asked on the main thread once set-up has
  // run; empty when it opens none. Its view comes first and its page loads alone, the others once
  // it has run, so the one web content process has nothing else to do until that window is drawn.
  std::function<std::string(Desktop&)> start_window;
  // Runs on the main thread for every exit request before the loop ends; it cannot refuse it.
  std::function<void(Desktop&)> on_exit_requested;
  // A second start handed over by the single instance, on the main thread.
  std::function<void(Desktop&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // The single instance whose second starts reach `on_second_instance`; may be empty.
  InstanceLock* single_instance = nullptr;
};

struct RunFailure {
  enum class Kind { build, setup } kind;
  std::string message;
};

class Framework {
 public:
  virtual ~Framework() = default;
  // Builds the windows, runs set-up and then the main loop until an exit; answers the exit code.
  // The desktop it hands to set-up and to commands lives until the process ends, so a command
  // still running after the loop never finds it gone.
  virtual Result<int, RunFailure> run(AppConfig config, AppHooks hooks) = 0;
};

// Pages of our own scheme are served from the asset table; nothing else runs a page.
inline constexpr std::string_view kAppScheme = "velmor";
inline constexpr std::string_view kAppOrigin = "velmor://localhost";

}  // namespace velmor::platform
