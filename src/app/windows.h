#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview.h"
#include "platform/window_ops.h"

// Showing, hiding and placing the six windows, the start window, and closing as hiding.
namespace velmor::app {

using platform::hide_window;
using platform::show_window;
using platform::visibility_json;

enum class StartWindow { none, sign_in, tray_popover, first_run };

// Which window a start opens, from what is known (prefs unreadable: nothing known).
StartWindow choose_start_window(std::optional<bool> first_run_done, bool signed_in, bool remembered,
                                bool autostarted, bool second_start);
void open_start_window(platform::Desktop& desktop, bool autostarted, bool second_start);
// The label of the window that open_start_window would open now; empty when it would open none.
std::string start_window_label(platform::Desktop& desktop, bool autostarted);
// The window's own title in the UI language (the window list and screen readers show it); the
// product name for a label outside the six.
std::string window_title(std::string_view label, bool arabic);
// Gives each of the six windows its title in that language.
void set_window_titles(platform::Desktop& desktop, bool arabic);
// Whether a start (or a second start) can open this window: "sign-in", "first-run" and "tray".
bool can_open_at_start(std::string_view label);
void open_first_run_if_pending(platform::Desktop& desktop);
// After a browser sign-in, the window that shows it worked: the first-run window while the first
// run is pending, else the tray popover with the account.
void open_signed_in_window(platform::Desktop& desktop);
void on_window_event(platform::Desktop& desktop, std::string_view label, platform::WindowEvent event);
// Installs on_window_event on each of the six windows that exists.
void install_close_handlers(platform::Desktop& desktop);

inline constexpr double kAskWidth = 360;
inline constexpr double kAskMinHeight = 96;
inline constexpr double kAskMaxHeight = 320;
inline constexpr double kAskMargin = 12;

double clamp_ask_height(double height);
// The ask window and the badge share the corner placement.
inline std::int32_t ask_margin(double scale_factor) { return platform::corner_margin(scale_factor); }
using platform::Point;
inline Point ask_position(const platform::PhysicalRect& work_area, const platform::PhysicalSize& window,
                          std::int32_t margin) {
  return platform::corner_position(work_area, window, margin);
}

void fit_ask_window(platform::Desktop& desktop, double height);
void place_ask_window(platform::Desktop& desktop);

// The recording controller's way to the ask window; the work runs on the main thread and the
// controller does not wait for it.
class AskWindowPort {
 public:
  explicit AskWindowPort(platform::Desktop& desktop) : desktop_(desktop) {}
  void show();
  void hide();

 private:
  platform::Desktop& desktop_;
};

}  // namespace velmor::app
