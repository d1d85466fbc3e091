#include "tray/tray.h"

#include <algorithm>

#include "util/log.h"
#include "util/sync.h"

namespace velmor::tray {
namespace images {
struct Image {
  std::string_view name;
  std::string_view png;
};
extern const Image kImages[];
}  // namespace images

namespace {

constexpr log::Target kLog{"velmor_desktop_lib::tray"};
constexpr int kPopoverMargin = 8;

std::string_view kind_name(IconKind kind) {
  switch (kind) {
    case IconKind::idle:
      return "idle";
    case IconKind::recording:
      return "recording";
    case IconKind::paused:
      return "paused";
    case IconKind::attention:
      return "attention";
  }
  return "idle";
}

}  // namespace

std::string_view image(IconKind kind, bool light_taskbar) {
  const std::string name = "tray-" + std::string(kind_name(kind)) + (light_taskbar ? "-light" : "-dark");
  for (const auto* entry = images::kImages; !entry->name.empty(); ++entry) {
    if (entry->name == name) return entry->png;
  }
  return {};
}

std::string_view app_icon() {
  for (const auto* entry = images::kImages; !entry->name.empty(); ++entry) {
    if (entry->name == "128x128") return entry->png;
  }
  return {};
}

TrayState::TrayState(platform::Desktop& desktop, ThemeReader read_theme)
    : desktop_(desktop), read_theme_(std::move(read_theme)) {}

TrayState::~TrayState() { theme_thread_.stop_and_join(std::chrono::milliseconds(2000)); }

bool TrayState::light() const {
  std::lock_guard lock(icon_lock_);
  return light_taskbar_;
}

Result<void, std::string> TrayState::create(std::string_view tooltip) {
  const bool light = read_theme_ ? read_theme_() : false;
  {
    std::lock_guard lock(icon_lock_);
    light_taskbar_ = light;
  }
  const auto png = image(IconKind::idle, light);
  if (png.empty()) return unexpected(std::string("the tray image is missing"));
  auto& desktop = desktop_;
  auto made =
      desktop.tray().create(std::string(kIconId), png, tooltip,
                            [&desktop](const platform::TrayEvent& event) { on_tray_event(desktop, event); });
  if (!made) return unexpected(made.error());
  return {};
}

void TrayState::update_icon(const TrayIconState& state) {
  std::lock_guard lock(icon_lock_);
  if (applied_ && *applied_ == state) return;
  const bool kind_changed = !applied_ || applied_->kind != state.kind;
  // Stored before the icon is looked up: a state that could not be applied is not retried until
  // a different one arrives.
  applied_ = state;
  auto icon = desktop_.tray().find(kIconId);
  if (!icon) return;
  if (kind_changed) {
    const auto png = image(state.kind, light_taskbar_);
    if (png.empty()) {
      log::warn(kLog, "the tray icon could not be read: no image for {}", kind_name(state.kind));
    } else {
      (void)icon->set_image(png);
    }
  }
  (void)icon->set_tooltip(state.tooltip);
}

bool TrayState::check_theme() {
  const bool light = read_theme_ ? read_theme_() : false;
  std::function<void(bool)> listener;
  {
    std::lock_guard lock(icon_lock_);
    if (light == light_taskbar_) return false;
    light_taskbar_ = light;
    const IconKind kind = applied_ ? applied_->kind : IconKind::idle;
    auto icon = desktop_.tray().find(kIconId);
    const auto png = image(kind, light);
    if (icon && !png.empty()) (void)icon->set_image(png);
    listener = theme_listener_;
  }
  if (listener) listener(light);
  return true;
}

void TrayState::on_theme_change(std::function<void(bool light)> listener) {
  std::lock_guard lock(icon_lock_);
  theme_listener_ = std::move(listener);
}

void TrayState::start_theme_thread(std::chrono::milliseconds period) {
  theme_thread_ = NamedThread("tray-theme", [this, period](std::stop_token stop) {
    Notify never;
    while (!stop.stop_requested()) {
      never.wait_for(stop, period);
      if (stop.stop_requested()) break;
      check_theme();
    }
  });
}

Result<void, std::string> create(platform::Desktop& desktop, std::string_view tooltip,
                                 ThemeReader read_theme) {
  auto state = std::make_shared<TrayState>(desktop, std::move(read_theme));
  if (auto made = state->create(tooltip); !made) return made;
  desktop.state().put(state);
  return {};
}

void update_icon(platform::Desktop& desktop, const TrayIconState& state) {
  if (auto tray = desktop.state().get<TrayState>()) tray->update_icon(state);
}

void start_theme_thread(platform::Desktop& desktop) {
  if (auto tray = desktop.state().get<TrayState>()) tray->start_theme_thread();
}

platform::PhysicalRect popover_place(const platform::PhysicalRect& work, const platform::PhysicalSize& window,
                                     std::optional<platform::PhysicalRect> icon, int margin) {
  platform::PhysicalRect place{0, 0, window.width, window.height};
  if (!icon) {
    // No idea where the icon is: the corner where panels usually keep it.
    place.x = work.x + work.width - window.width - margin;
    place.y = work.y + work.height - window.height - margin;
  } else {
    const int icon_middle_y = icon->y + icon->height / 2;
    const bool panel_at_top = icon_middle_y < work.y + work.height / 2;
    place.x = icon->x + icon->width - window.width;
    place.y = panel_at_top ? icon->y + icon->height + margin : icon->y - window.height - margin;
  }
  place.x = std::clamp(place.x, work.x, std::max(work.x, work.x + work.width - window.width));
  place.y = std::clamp(place.y, work.y, std::max(work.y, work.y + work.height - window.height));
  return place;
}

void open_popover(platform::Desktop& desktop) {
  if (!desktop.has_window("tray")) return;
  auto icon = desktop.tray().find(kIconId);
  std::optional<platform::PhysicalRect> at = icon ? icon->rect() : std::nullopt;
  auto size = desktop.outer_size("tray");
  auto monitors = desktop.monitors();
  if (size && monitors && !monitors->empty()) {
    // The monitor that holds the icon, else the first.
    platform::MonitorInfo monitor = monitors->front();
    if (at) {
      for (const auto& m : *monitors) {
        const auto& w = m.work_area;
        if (at->x >= w.x && at->x < w.x + w.width && at->y >= w.y && at->y < w.y + w.height) monitor = m;
      }
    }
    const int margin = static_cast<int>(kPopoverMargin * monitor.scale_factor);
    const auto place = popover_place(monitor.work_area, *size, at, margin);
    (void)desktop.move_window("tray", place.x, place.y);
  }
  if (auto shown = desktop.show_window("tray"); !shown) {
    log::warn(kLog, "could not show window tray: {}", shown.error());
    return;
  }
  (void)desktop.focus_window("tray");
  (void)desktop.emit("window-visibility", R"({"label":"tray","visible":true})");
  if (auto opened = desktop.state().get<PopoverOpened>(); opened && opened->run) opened->run();
}

void on_tray_event(platform::Desktop& desktop, const platform::TrayEvent& event) {
  if (event.kind != platform::TrayEventKind::click) return;
  open_popover(desktop);
}

}  // namespace velmor::tray
