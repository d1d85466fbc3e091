#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview.h"
#include "util/result.h"

// The icon in the notification area. The Linux implementation is a StatusNotifierItem over
// D-Bus where a watcher runs on the session bus, else a GtkStatusIcon (XEmbed).
namespace velmor::platform {

// What the pointer did on the icon. A click carries its button and whether it went down or up.
enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  // Where the user clicked, in physical screen pixels, when the system says.
  std::optional<int> x;
  std::optional<int> y;
  // The icon's own place on the screen, when the system says.
  std::optional<PhysicalRect> icon_rect;
};

using TrayHandler = std::function<void(const TrayEvent&)>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // `png` is a whole PNG file.
  virtual Result<void, std::string> set_image(std::string_view png) = 0;
  virtual Result<void, std::string> set_tooltip(std::string_view text) = 0;
  // The last place the icon is known to have, from the system or from the last click.
  virtual std::optional<PhysicalRect> rect() const = 0;
};

// Icons are found again by identifier; every operation may be called from any thread and is
// carried out on the main thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual Result<std::shared_ptr<TrayIcon>, std::string> create(std::string id, std::string_view png,
                                                                std::string_view tooltip,
                                                                TrayHandler handler) = 0;
  virtual std::shared_ptr<TrayIcon> find(std::string_view id) = 0;
};

}  // namespace velmor::platform

namespace velmor::platform {

// True when the desktop's panel uses a light theme: the desktop portal's colour scheme, else the
// GNOME setting. Any failure counts as dark. Blocks for at most about a second.
bool light_taskbar();

}  // namespace velmor::platform
