#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray.h"
#include "tray/popover.h"
#include "util/clock.h"
#include "platform/webview.h"
#include "util/result.h"
#include "util/thread.h"

// The icon in the notification area: its image follows the recording status and the light or
// dark panel, its tooltip the status text; a click opens the tray popover at the icon.
namespace velmor::tray {

enum class IconKind : std::uint8_t { idle = 0, recording = 1, paused = 2, attention = 3 };

struct TrayIconState {
  std::string tooltip;
  IconKind kind = IconKind::idle;
  bool operator==(const TrayIconState&) const = default;
};

inline constexpr std::string_view kIconId = "velmor";

// The PNG of a kind for a light or dark panel.
std::string_view image(IconKind kind, bool light_taskbar);

// The application picture, 128 x 128, the default icon of every window.
std::string_view app_icon();

// Answers whether the panel is light; platform::light_taskbar in the program.
using ThemeReader = std::function<bool()>;

// The icon's changing state: the panel's theme and the last state applied, under one lock that
// is held while the main thread carries out a change, so theme and status changes never interleave.
class TrayState {
 public:
  TrayState(platform::Desktop& desktop, ThemeReader read_theme);
  ~TrayState();

  Result<void, std::string> create(std::string_view tooltip);
  void update_icon(const TrayIconState& state);
  // One look at the theme; true when it changed (and the image was set where that worked).
  bool check_theme();
  void start_theme_thread(std::chrono::milliseconds period = std::chrono::seconds(3));
  bool light() const;
  // Told, on the theme thread, each time the panel turns light (true) or dark.
  void on_theme_change(std::function<void(bool light)> listener);

 private:
  platform::Desktop& desktop_;
  ThemeReader read_theme_;
  mutable std::mutex icon_lock_;
  bool light_taskbar_ = false;
  std::optional<TrayIconState> applied_;
  std::function<void(bool)> theme_listener_;
  NamedThread theme_thread_;
};

// Creates the icon (once, on the main thread during set-up) and keeps its state and the
// popover's in the store; the popover's reopen guard reads `clock`.
Result<void, std::string> create(platform::Desktop& desktop, std::string_view tooltip, ThemeReader read_theme,
                                 std::shared_ptr<const Clock> clock = SystemClock::shared());
void update_icon(platform::Desktop& desktop, const TrayIconState& state);
void start_theme_thread(platform::Desktop& desktop);

// What else happens when the popover opens (the one-shot settings read); set-up puts it into
// the state store once the parts it reaches exist.
struct PopoverOpened {
  std::function<void()> run;
};

}  // namespace velmor::tray
