#include "tray/popover.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/handle.h"
#include "tray/log_target.h"
#include "tray/tray.h"
#include "util/log.h"

namespace velmor::tray {
namespace {

constexpr std::string_view kLabel = "tray";

int clamp32(std::int64_t value) {
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The larger of the work area's start and the smaller of `wanted` and the last place where the
// window still fits: a window larger than the work area lines up with its start.
std::int64_t fit_into(std::int64_t wanted, std::int64_t start, std::int64_t length, std::int64_t size) {
  return std::max(start, std::min(wanted, start + length - size));
}

bool contains(const platform::PhysicalRect& area, int x, int y) {
  return std::int64_t{x} >= area.x && std::int64_t{x} < std::int64_t{area.x} + area.width &&
         std::int64_t{y} >= area.y && std::int64_t{y} < std::int64_t{area.y} + area.height;
}

std::pair<int, int> middle(const platform::PhysicalRect& rect) {
  return {clamp32(std::int64_t{rect.x} + rect.width / 2), clamp32(std::int64_t{rect.y} + rect.height / 2)};
}

}  // namespace

double clamp_popover_height(double height) {
  if (std::isnan(height)) return kPopoverMinHeight;
  return std::clamp(height, kPopoverMinHeight, kPopoverMaxHeight);
}

platform::Point position_at_icon(const platform::PhysicalRect& icon, const platform::PhysicalSize& window,
                                 const platform::PhysicalRect& work) {
  const std::int64_t x = std::int64_t{icon.x} + icon.width / 2 - window.width / 2;
  const std::int64_t y = icon.y;
  return {fit_into(x, work.x, work.width, window.width), fit_into(y, work.y, work.height, window.height)};
}

platform::Point position_above_icon(const platform::PhysicalRect& icon, const platform::PhysicalSize& window,
                                    const platform::PhysicalRect& work) {
  const std::int64_t x = std::int64_t{icon.x} + icon.width / 2 - window.width / 2;
  const std::int64_t y = std::int64_t{icon.y} - window.height;
  return {fit_into(x, work.x, work.width, window.width), fit_into(y, work.y, work.height, window.height)};
}

platform::Point clear_of_icon(platform::Point at, const platform::PhysicalRect& icon,
                              const platform::PhysicalSize& window, const platform::PhysicalRect& work) {
  const bool covers = at.x < std::int64_t{icon.x} + icon.width && icon.x < at.x + window.width &&
                      at.y < std::int64_t{icon.y} + icon.height && icon.y < at.y + window.height;
  if (!covers) return at;
  const bool upper_half = std::int64_t{icon.y} + icon.height / 2 < std::int64_t{work.y} + work.height / 2;
  const std::int64_t y =
      upper_half ? std::int64_t{icon.y} + icon.height : std::int64_t{icon.y} - window.height;
  return {at.x, fit_into(y, work.y, work.height, window.height)};
}

platform::PhysicalSize physical_size(double width, double height, double scale_factor) {
  auto scaled = [scale_factor](double value) {
    const double v = std::round(value * scale_factor);
    if (std::isnan(v)) return 0;
    return clamp32(static_cast<std::int64_t>(std::clamp(v, -2147483648.0, 2147483647.0)));
  };
  return {scaled(width), scaled(height)};
}

std::optional<platform::MonitorInfo> monitor_at(const std::vector<platform::MonitorInfo>& monitors, int x,
                                                int y) {
  if (monitors.empty()) return std::nullopt;
  for (const auto& monitor : monitors) {
    const auto& area =
        monitor.bounds.width > 0 && monitor.bounds.height > 0 ? monitor.bounds : monitor.work_area;
    if (contains(area, x, y)) return monitor;
  }
  return monitors.front();
}

Popover::Popover(platform::Desktop& desktop, std::shared_ptr<const Clock> clock)
    : desktop_(desktop), clock_(std::move(clock)) {}

bool Popover::visible() {
  if (!desktop_.has_window(kLabel)) return false;
  auto shown = desktop_.is_visible(kLabel);
  return shown && *shown;
}

void Popover::on_tray_event(const platform::TrayEvent& event) {
  using platform::TrayEventKind;
  if (event.kind == TrayEventKind::double_click) return;
  if (event.icon_rect) {
    std::lock_guard lock(mutex_);
    icon_rect_ = event.icon_rect;
  }
  if (event.kind != TrayEventKind::click || event.state != platform::ButtonState::up ||
      event.button == platform::MouseButton::middle) {
    return;
  }
  if (visible()) {
    platform::hide_window(desktop_, kLabel);
    return;
  }
  const std::uint64_t now = clock_->mono_ms();
  const std::uint64_t hidden_at = last_hide_ms_.load();
  const std::uint64_t since = now > hidden_at ? now - hidden_at : 0;
  if (hidden_at == 0 || since >= kReopenGuardMs) open();
}

void Popover::on_window_event(platform::WindowEvent event) {
  if (event != platform::WindowEvent::unfocused || !visible()) return;
  // 0 stands for "never hidden"; a clock that reads 0 still counts as a hide.
  last_hide_ms_.exchange(std::max<std::uint64_t>(1, clock_->mono_ms()));
  platform::hide_window(desktop_, kLabel);
}

void Popover::open() {
  {
    std::lock_guard lock(mutex_);
    opening_ = true;
  }
  place();
  platform::show_window(desktop_, kLabel);
  {
    std::lock_guard lock(mutex_);
    shown_ = true;
    opening_ = false;
  }
  if (auto handle = desktop_.state().get<runtime::RuntimeHandle>()) handle->recent().wake().notify();
  if (auto opened = desktop_.state().get<PopoverOpened>(); opened && opened->run) opened->run();
}

std::optional<platform::MonitorInfo> Popover::window_monitor(
    const std::optional<platform::PhysicalRect>& icon) {
  auto monitors = desktop_.monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  bool shown = false;
  {
    std::lock_guard lock(mutex_);
    shown = shown_;
  }
  if (shown) {
    if (auto rect = desktop_.outer_rect(kLabel); rect && *rect) {
      const auto [x, y] = middle(**rect);
      return monitor_at(*monitors, x, y);
    }
  }
  if (icon) {
    const auto [x, y] = middle(*icon);
    return monitor_at(*monitors, x, y);
  }
  return monitors->front();
}

std::optional<platform::PhysicalSize> Popover::window_size(const platform::MonitorInfo& monitor) {
  std::optional<std::pair<double, double>> asked;
  {
    std::lock_guard lock(mutex_);
    asked = asked_size_;
  }
  auto size = desktop_.outer_size(kLabel);
  if (!asked) {
    if (!size) return std::nullopt;
    return *size;
  }
  // The size asked for, which the window system may not have applied yet; but never less than
  // the window really is (a web view can hold it taller than asked), so the popover stays inside
  // the work area either way.
  auto wanted = physical_size(asked->first, asked->second, monitor.scale_factor);
  if (size) {
    wanted.width = std::max(wanted.width, size->width);
    wanted.height = std::max(wanted.height, size->height);
  }
  return wanted;
}

std::optional<std::string> Popover::place_at_icon() {
  std::optional<platform::PhysicalRect> icon;
  {
    std::lock_guard lock(mutex_);
    icon = icon_rect_;
  }
  if (!icon) return "the tray icon has not been seen yet";
  auto monitor = window_monitor(icon);
  if (!monitor) return "no monitor for the window";
  auto size = window_size(*monitor);
  if (!size) return "the window has no size";
  const auto at =
      clear_of_icon(position_at_icon(*icon, *size, monitor->work_area), *icon, *size, monitor->work_area);
  if (auto moved = desktop_.move_window(kLabel, clamp32(at.x), clamp32(at.y)); !moved) return moved.error();
  return std::nullopt;
}

void Popover::place_above_icon() {
  auto icon = desktop_.tray().find(kIconId);
  if (!icon) return;
  auto rect = icon->rect();
  if (!rect) return;
  auto monitor = window_monitor(rect);
  if (!monitor) return;
  auto size = window_size(*monitor);
  if (!size) return;
  const auto at =
      clear_of_icon(position_above_icon(*rect, *size, monitor->work_area), *rect, *size, monitor->work_area);
  (void)desktop_.move_window(kLabel, clamp32(at.x), clamp32(at.y));
}

void Popover::place() {
  if (!desktop_.has_window(kLabel)) return;
  auto failed = place_at_icon();
  if (!failed) return;
  log::debug(kLog, "the popover could not be placed by the positioner: {}", *failed);
  place_above_icon();
}

void Popover::fit(double height) {
  if (!std::isfinite(height) || !desktop_.has_window(kLabel)) return;
  const double h = clamp_popover_height(height);
  if (!desktop_.set_size(kLabel, kPopoverWidth, h)) return;
  bool opening = false;
  {
    std::lock_guard lock(mutex_);
    asked_size_ = {kPopoverWidth, h};
    opening = opening_;
  }
  // A fit that comes while an opening places the popover by the size it had asked for before
  // places it again, or the popover would show past the work area's edge.
  if (opening || visible()) place();
}

std::shared_ptr<Popover> popover(platform::Desktop& desktop) {
  if (auto existing = desktop.state().get<Popover>()) return existing;
  // Two first uses at once: the store keeps the first, and both use it.
  desktop.state().put(std::make_shared<Popover>(desktop, SystemClock::shared()));
  return desktop.state().get<Popover>();
}

void on_tray_event(platform::Desktop& desktop, const platform::TrayEvent& event) {
  popover(desktop)->on_tray_event(event);
}

void install_window_handler(platform::Desktop& desktop) {
  if (!desktop.has_window(kLabel)) return;
  auto target = popover(desktop);
  desktop.add_window_handler(kLabel,
                             [target](platform::WindowEvent event) { target->on_window_event(event); });
}

bool popover_visible(platform::Desktop& desktop) { return popover(desktop)->visible(); }
void open_popover(platform::Desktop& desktop) { popover(desktop)->open(); }
void place_popover(platform::Desktop& desktop) { popover(desktop)->place(); }
void fit_popover(platform::Desktop& desktop, double height) { popover(desktop)->fit(height); }

}  // namespace velmor::tray
