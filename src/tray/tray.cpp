#include "tray/tray.h"

#include "tray/log_target.h"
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
  TRY(desktop.tray().create(std::string(kIconId), png, tooltip,
                            [&desktop](const platform::TrayEvent& event) { on_tray_event(desktop, event); }));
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

Result<void, std::string> create(platform::Desktop& desktop, std::string_view tooltip, ThemeReader read_theme,
                                 std::shared_ptr<const Clock> clock) {
  // Before the icon: its first event finds the popover there.
  desktop.state().put(std::make_shared<Popover>(desktop, std::move(clock)));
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

}  // namespace velmor::tray
