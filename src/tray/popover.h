#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"
#include "platform/webview.h"
#include "platform/window_ops.h"
#include "util/clock.h"

// The tray popover: the "tray" window that a click on the icon opens beside it and that closes
// on a second click or when it loses the focus, sized to its page's content.
namespace velmor::tray {

inline constexpr double kPopoverWidth = 340;  // logical pixels
inline constexpr double kPopoverMinHeight = 120;
inline constexpr double kPopoverMaxHeight = 560;
// A click that follows a hide by focus loss this closely is the click that took the focus away.
inline constexpr std::uint64_t kReopenGuardMs = 300;

double clamp_popover_height(double height);

// Centred on the icon with its top edge level with the icon's top, kept inside the work area.
platform::Point position_at_icon(const platform::PhysicalRect& icon, const platform::PhysicalSize& window,
                                 const platform::PhysicalRect& work_area);
// Centred on the icon with its bottom edge at the icon's top, kept inside the work area; where the
// window is larger than the work area its left or top edge lines up with the work area's.
platform::Point position_above_icon(const platform::PhysicalRect& icon, const platform::PhysicalSize& window,
                                    const platform::PhysicalRect& work_area);
// A popover over its own icon would take the click that closes it (a panel that reserves no
// space): one that covers the icon moves just past it, below an icon in the upper half of the
// work area, else above, and stays inside the work area.
platform::Point clear_of_icon(platform::Point at, const platform::PhysicalRect& icon,
                              const platform::PhysicalSize& window, const platform::PhysicalRect& work);
// A logical size in physical pixels on a monitor of that scale, rounded.
platform::PhysicalSize physical_size(double width, double height, double scale_factor);
// The monitor that holds the point (its whole area, else its work area when the system gives no
// whole area), else the first one; none without monitors.
std::optional<platform::MonitorInfo> monitor_at(const std::vector<platform::MonitorInfo>& monitors, int x,
                                                int y);

class Popover {
 public:
  Popover(platform::Desktop& desktop, std::shared_ptr<const Clock> clock);

  // The icon's events, on the main thread.
  void on_tray_event(const platform::TrayEvent& event);
  // The "tray" window's events, on the main thread.
  void on_window_event(platform::WindowEvent event);

  bool visible();
  void open();
  void place();
  // `height` in logical pixels, finite.
  void fit(double height);

  // When the popover was last hidden because it lost the focus (Clock::mono_ms); 0: never.
  std::uint64_t last_hide_ms() const { return last_hide_ms_.load(); }

 private:
  std::optional<std::string> place_at_icon();
  void place_above_icon();
  // The monitor the popover is on; before it was ever shown, the one at `icon`.
  std::optional<platform::MonitorInfo> window_monitor(const std::optional<platform::PhysicalRect>& icon);
  std::optional<platform::PhysicalSize> window_size(const platform::MonitorInfo& monitor);

  platform::Desktop& desktop_;
  const std::shared_ptr<const Clock> clock_;
  // Monotonic, so a wall clock set back never keeps the popover from opening.
  std::atomic<std::uint64_t> last_hide_ms_{0};

  std::mutex mutex_;
  // The icon's place as its last event gave it.
  std::optional<platform::PhysicalRect> icon_rect_;
  // The logical size last given to the window: the window system may not have applied it yet.
  std::optional<std::pair<double, double>> asked_size_;
  bool shown_ = false;
  // Between the start of an opening's placement and its showing: a fit then places again.
  bool opening_ = false;
};

// The program's one popover, made on first use (tray::create makes it with the program's clock).
std::shared_ptr<Popover> popover(platform::Desktop& desktop);

void on_tray_event(platform::Desktop& desktop, const platform::TrayEvent& event);
// Hides the popover when it loses the focus. Nothing without a "tray" window.
void install_window_handler(platform::Desktop& desktop);
bool popover_visible(platform::Desktop& desktop);
// Places and shows the popover, then wakes the recent meetings and reads the account's settings.
void open_popover(platform::Desktop& desktop);
void place_popover(platform::Desktop& desktop);
void fit_popover(platform::Desktop& desktop, double height);

}  // namespace velmor::tray
