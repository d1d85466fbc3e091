#include "platform/fake/fake_desktop.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/window_ops.h"

namespace velmor::platform::fake {

Result<void, std::string> FakeTrayIcon::set_image(std::string_view png) {
  std::lock_guard lock(mutex);
  image = std::string(png);
  ++image_sets;
  return {};
}

Result<void, std::string> FakeTrayIcon::set_tooltip(std::string_view text) {
  std::lock_guard lock(mutex);
  tooltip = std::string(text);
  ++tooltip_sets;
  return {};
}

std::optional<PhysicalRect> FakeTrayIcon::rect() const {
  std::lock_guard lock(mutex);
  return place;
}

Result<std::shared_ptr<TrayIcon>, std::string> FakeTrayHost::create(std::string id, std::string_view png,
                                                                    std::string_view tooltip,
                                                                    TrayHandler handler) {
  if (fail_create) return unexpected(*fail_create);
  auto icon = std::make_shared<FakeTrayIcon>();
  icon->image = std::string(png);
  icon->tooltip = std::string(tooltip);
  icon->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  icons_[id] = icon;
  return icon;
}

std::shared_ptr<TrayIcon> FakeTrayHost::find(std::string_view id) { return icon(id); }

std::shared_ptr<FakeTrayIcon> FakeTrayHost::icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  return found == icons_.end() ? nullptr : found->second;
}

FakeDesktop::FakeDesktop(const std::vector<WindowSpec>& windows) {
  for (const auto& desc : windows) {
    FakeWindow window;
    window.desc = desc;
    window.width = desc.width;
    window.height = desc.height;
    windows_.emplace(desc.label, std::move(window));
  }
}

bool FakeDesktop::run_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (refuse_main_jobs) return false;
    if (hold_) {
      held_.push_back(std::move(job));
      return true;
    }
  }
  job();
  return true;
}

bool FakeDesktop::run_later(std::chrono::milliseconds delay, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (refuse_main_jobs) return false;
  delays_.push_back(delay);
  delayed_.push_back(std::move(job));
  return true;
}

std::vector<std::chrono::milliseconds> FakeDesktop::delays() const {
  std::lock_guard lock(mutex_);
  return delays_;
}

std::size_t FakeDesktop::run_delayed() {
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(delayed_);
  }
  for (auto& job : jobs) job();
  return jobs.size();
}

void FakeDesktop::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

bool FakeDesktop::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

#define VELMOR_FAKE_WINDOW(label)                                                             \
  std::lock_guard lock(mutex_);                                                               \
  auto found = windows_.find(label);                                                          \
  if (found == windows_.end()) return unexpected(fmt::format("window not found: {}", label)); \
  auto& window = found->second

Result<void, std::string> FakeDesktop::show_window(std::string_view label) {
  record(fmt::format("show {}", label));
  if (fail_show) return unexpected(*fail_show);
  VELMOR_FAKE_WINDOW(label);
  window.visible = true;
  return {};
}

Result<void, std::string> FakeDesktop::hide_window(std::string_view label) {
  record(fmt::format("hide {}", label));
  if (fail_hide) return unexpected(*fail_hide);
  VELMOR_FAKE_WINDOW(label);
  window.visible = false;
  window.focused = false;
  return {};
}

Result<void, std::string> FakeDesktop::set_title(std::string_view label, std::string title) {
  record(fmt::format("title {} {}", label, title));
  VELMOR_FAKE_WINDOW(label);
  window.desc.title = std::move(title);
  return {};
}

Result<void, std::string> FakeDesktop::focus_window(std::string_view label) {
  record(fmt::format("focus {}", label));
  if (fail_focus) return unexpected(*fail_focus);
  VELMOR_FAKE_WINDOW(label);
  window.focused = true;
  return {};
}

Result<bool, std::string> FakeDesktop::is_visible(std::string_view label) {
  VELMOR_FAKE_WINDOW(label);
  return window.visible;
}

Result<void, std::string> FakeDesktop::set_size(std::string_view label, double width, double height) {
  record(fmt::format("size {} {} {}", label, width, height));
  if (fail_size) return unexpected(*fail_size);
  VELMOR_FAKE_WINDOW(label);
  if (resizes_later) return {};
  window.width = width;
  window.height = window.desc.max_height ? std::min<double>(height, *window.desc.max_height) : height;
  return {};
}

Result<void, std::string> FakeDesktop::move_window(std::string_view label, int x, int y) {
  record(fmt::format("move {} {} {}", label, x, y));
  if (fail_move) return unexpected(*fail_move);
  VELMOR_FAKE_WINDOW(label);
  window.x = x;
  window.y = y;
  return {};
}

Result<PhysicalSize, std::string> FakeDesktop::outer_size(std::string_view label) {
  if (fail_outer_size) return unexpected(*fail_outer_size);
  VELMOR_FAKE_WINDOW(label);
  return physical_size(window.width, window.height, primary ? primary->scale_factor : 1.0);
}

Result<std::optional<PhysicalRect>, std::string> FakeDesktop::outer_rect(std::string_view label) {
  const auto size = TRY(outer_size(label));
  VELMOR_FAKE_WINDOW(label);
  return PhysicalRect{window.x, window.y, size.width, size.height};
}

#undef VELMOR_FAKE_WINDOW

Result<std::optional<MonitorInfo>, std::string> FakeDesktop::primary_monitor() {
  if (fail_monitor) return unexpected(*fail_monitor);
  return primary;
}

Result<std::vector<MonitorInfo>, std::string> FakeDesktop::monitors() {
  if (fail_monitor) return unexpected(*fail_monitor);
  if (all_monitors) return *all_monitors;
  if (!primary) return std::vector<MonitorInfo>{};
  return std::vector<MonitorInfo>{*primary};
}

void FakeDesktop::set_theme(std::optional<bool> dark) {
  std::lock_guard lock(mutex_);
  theme_dark = dark;
}

void FakeDesktop::add_window_handler(std::string_view label, WindowHandler handler) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found != windows_.end()) found->second.handlers.push_back(std::move(handler));
}

Result<void, std::string> FakeDesktop::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({"", std::string(event), std::move(payload_json)});
  return {};
}

Result<void, std::string> FakeDesktop::emit_to(std::string_view label, std::string_view event,
                                               std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), std::move(payload_json)});
  return {};
}

void FakeDesktop::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code = code;
  ++exit_requests;
}

FakeWindow FakeDesktop::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? FakeWindow{} : found->second;
}

std::vector<EmittedEvent> FakeDesktop::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeDesktop::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  calls_.clear();
}

void FakeDesktop::send_window_event(std::string_view label, WindowEvent event) {
  std::vector<WindowHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    handlers = found->second.handlers;
  }
  for (auto& handler : handlers) {
    if (handler) handler(event);
  }
}

void FakeDesktop::hold_main_jobs(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

std::size_t FakeDesktop::run_held() {
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(held_);
  }
  for (auto& job : jobs) job();
  return jobs.size();
}

Result<int, RunFailure> FakeFramework::run(AppConfig config, AppHooks hooks) {
  if (fail_build) return unexpected(RunFailure{RunFailure::Kind::build, *fail_build});
  last_config = config;
  desktop = std::make_shared<FakeDesktop>(config.windows);
  if (hooks.setup) {
    if (auto done = hooks.setup(*desktop); !done)
      return unexpected(RunFailure{RunFailure::Kind::setup, done.error()});
  }
  if (hooks.on_exit_requested) hooks.on_exit_requested(*desktop);
  return desktop->exit_code < 0 ? 0 : desktop->exit_code;
}

Result<void, std::string> FakeShell::open_url(const std::string& url) {
  std::lock_guard lock(mutex);
  opened.push_back(url);
  return {};
}

void FakeShell::show_error(const std::string& title, const std::string& body, bool right_to_left) {
  std::lock_guard lock(mutex);
  errors.push_back({title, body, right_to_left});
}

}  // namespace velmor::platform::fake
