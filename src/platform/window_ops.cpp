#include "platform/window_ops.h"

#include <cmath>
#include <limits>

#include "util/log.h"

namespace velmor::platform {
namespace {
constexpr log::Target kAppLog{"velmor_desktop_lib::app"};
}  // namespace

std::string visibility_json(std::string_view label, bool visible) {
  // Labels are our own fixed kebab-case words; nothing in them needs escaping.
  return "{\"label\":\"" + std::string(label) + "\",\"visible\":" + (visible ? "true" : "false") + "}";
}

void show_window(Desktop& desktop, std::string_view label) {
  if (!desktop.has_window(label)) {
    log::warn(kAppLog, "no window {}", label);
    return;
  }
  if (auto shown = desktop.show_window(label); !shown) {
    log::warn(kAppLog, "could not show window {}: {}", label, shown.error());
    return;
  }
  // The badge and the ask window come up without taking the keyboard from what the user is doing.
  if (label != "badge" && label != "ask") (void)desktop.focus_window(label);
  (void)desktop.emit("window-visibility", visibility_json(label, true));
}

void hide_window(Desktop& desktop, std::string_view label) {
  if (!desktop.has_window(label)) return;
  if (auto hidden = desktop.hide_window(label); !hidden) {
    log::warn(kAppLog, "could not hide window {}: {}", label, hidden.error());
    return;
  }
  (void)desktop.emit("window-visibility", visibility_json(label, false));
}

PhysicalSize physical_size(double width, double height, double scale_factor) {
  const double scale = std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0;
  return PhysicalSize{static_cast<int>(std::lround(width * scale)),
                      static_cast<int>(std::lround(height * scale))};
}

std::int32_t corner_margin(double scale_factor) {
  const double margin = std::round(scale_factor * kCornerMargin);
  if (std::isnan(margin)) return 0;
  if (margin >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (margin <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(margin);
}

Point corner_position(const PhysicalRect& work, const PhysicalSize& window, std::int32_t margin) {
  // 64-bit arithmetic: a huge margin or window cannot wrap around.
  std::int64_t x = std::int64_t{work.x} + work.width - window.width - margin;
  std::int64_t y = std::int64_t{work.y} + work.height - window.height - margin;
  if (x < work.x) x = work.x;
  if (y < work.y) y = work.y;
  return {x, y};
}

}  // namespace velmor::platform
