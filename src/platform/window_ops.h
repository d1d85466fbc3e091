#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/webview.h"

// Showing and hiding a window with its "window-visibility" event, and the corner placement that
// the ask window and the badge share. Above the framework, below every module that shows one of
// the program's windows.
namespace velmor::platform {

void show_window(Desktop& desktop, std::string_view label);
void hide_window(Desktop& desktop, std::string_view label);

// The "window-visibility" payload.
std::string visibility_json(std::string_view label, bool visible);

// 12 logical pixels from the corner of the work area.
inline constexpr double kCornerMargin = 12;

// The margin in physical pixels: scale × 12, rounded, saturated to 32 bits (not a number: 0).
std::int32_t corner_margin(double scale_factor);

// A size in logical pixels as physical pixels at `scale_factor` (1 when it is not a positive number).
PhysicalSize physical_size(double width, double height, double scale_factor);

struct Point {
  std::int64_t x;
  std::int64_t y;
  bool operator==(const Point&) const = default;
};
// Bottom-right of the work area less the margin, never above or left of the work area.
Point corner_position(const PhysicalRect& work_area, const PhysicalSize& window, std::int32_t margin);

}  // namespace velmor::platform
