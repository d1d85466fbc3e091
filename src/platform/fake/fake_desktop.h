#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/webview.h"

// An in-memory desktop for tests: windows from their descriptions, every operation recorded, each
// kind of operation can be made to fail. Jobs for the main thread run at once unless held.
namespace velmor::platform::fake {

struct FakeWindow {
  WindowSpec desc;
  bool visible = false;
  bool focused = false;
  double width = 0;  // logical
  double height = 0;
  int x = 0;  // physical
  int y = 0;
  std::vector<WindowHandler> handlers;
};

struct EmittedEvent {
  std::string target;  // empty for every window
  std::string event;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeTrayIcon final : public TrayIcon {
 public:
  Result<void, std::string> set_image(std::string_view png) override;
  Result<void, std::string> set_tooltip(std::string_view text) override;
  std::optional<PhysicalRect> rect() const override;

  mutable std::mutex mutex;
  std::string image;
  std::string tooltip;
  int image_sets = 0;
  int tooltip_sets = 0;
  std::optional<PhysicalRect> place;
  TrayHandler handler;
};

class FakeTrayHost final : public TrayHost {
 public:
  Result<std::shared_ptr<TrayIcon>, std::string> create(std::string id, std::string_view png,
                                                        std::string_view tooltip,
                                                        TrayHandler handler) override;
  std::shared_ptr<TrayIcon> find(std::string_view id) override;
  std::shared_ptr<FakeTrayIcon> icon(std::string_view id);

  std::optional<std::string> fail_create;  // the error text create answers
 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>, std::less<>> icons_;
};

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(const std::vector<WindowSpec>& windows);

  bool on_main_thread() const override { return true; }
  bool run_on_main(std::function<void()> job) override;
  // Held until run_delayed(), whatever hold_main_jobs says; the delays are recorded.
  bool run_later(std::chrono::milliseconds delay, std::function<void()> job) override;

  bool has_window(std::string_view label) const override;
  Result<void, std::string> show_window(std::string_view label) override;
  Result<void, std::string> hide_window(std::string_view label) override;
  Result<void, std::string> focus_window(std::string_view label) override;
  Result<void, std::string> set_title(std::string_view label, std::string title) override;
  Result<bool, std::string> is_visible(std::string_view label) override;
  Result<void, std::string> set_size(std::string_view label, double width, double height) override;
  Result<void, std::string> move_window(std::string_view label, int x, int y) override;
  Result<PhysicalSize, std::string> outer_size(std::string_view label) override;
  Result<std::optional<PhysicalRect>, std::string> outer_rect(std::string_view label) override;
  Result<std::optional<MonitorInfo>, std::string> primary_monitor() override;
  Result<std::vector<MonitorInfo>, std::string> monitors() override;
  void set_theme(std::optional<bool> dark) override;
  void add_window_handler(std::string_view label, WindowHandler handler) override;
  Result<void, std::string> emit(std::string_view event, std::string payload_json) override;
  Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                    std::string payload_json) override;
  TrayHost& tray() override { return tray_; }
  StateStore& state() override { return state_; }
  void exit(int code) override;

  // Test controls and observations.
  FakeWindow window(std::string_view label) const;
  std::vector<EmittedEvent> events() const;
  std::vector<std::string> calls() const;  // "show tray", "focus tray", "move ask 10 20", ...
  void clear();
  // Sends a window event to the window's handler as the system would.
  void send_window_event(std::string_view label, WindowEvent event);
  // Holds jobs for the main thread until run_held() (false: run them at once).
  void hold_main_jobs(bool hold);
  std::size_t run_held();
  std::vector<std::chrono::milliseconds> delays() const;
  std::size_t run_delayed();

  std::optional<std::string> fail_show, fail_hide, fail_focus, fail_size, fail_move, fail_outer_size,
      fail_monitor;
  bool refuse_main_jobs = false;
  // As a window manager that has not answered a resize yet: set_size leaves the size read back.
  bool resizes_later = false;
  std::optional<MonitorInfo> primary = MonitorInfo{{0, 0, 1920, 1040}, 1.0};
  // Every monitor, in the system's order; without it the primary one alone.
  std::optional<std::vector<MonitorInfo>> all_monitors;
  std::optional<bool> theme_dark;
  int exit_code = -1;
  int exit_requests = 0;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> calls_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> delayed_;
  FakeTrayHost tray_;
  StateStore state_;
};

// Builds a FakeDesktop from the configuration, runs set-up on it, then ends the "loop" at once
// as an exit request would, unless set-up failed.
class FakeFramework final : public Framework {
 public:
  Result<int, RunFailure> run(AppConfig config, AppHooks hooks) override;

  std::optional<std::string> fail_build;
  std::shared_ptr<FakeDesktop> desktop;  // the last one built
  AppConfig last_config;
};

class FakeShell final : public Shell {
 public:
  Result<void, std::string> open_url(const std::string& url) override;
  void show_error(const std::string& title, const std::string& body, bool right_to_left) override;

  std::mutex mutex;
  std::vector<std::string> opened;
  struct Shown {
    std::string title, body;
    bool rtl;
  };
  std::vector<Shown> errors;
};

}  // namespace velmor::platform::fake
