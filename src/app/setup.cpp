#include "app/setup.h"

#include "app/ports.h"
#include "app/windows.h"

namespace velmor::app {

Result<void, std::string> setup(platform::Desktop& desktop, const SetupOptions& options) {
  auto paths = paths::resolve(options.env);
  if (!paths) return unexpected(paths.error());

  // An unreadable preference leaves the windows following the system.
  if (auto prefs = desktop.state().get<PrefsPort>()) {
    if (auto appearance = prefs->appearance()) {
      if (*appearance == "light") desktop.set_theme(false);
      if (*appearance == "dark") desktop.set_theme(true);
    }
  }

  // The catalogue's "tray.tooltip" is the product name alone.
  if (auto made = tray::create(desktop, "Velmor", options.read_theme); !made) return made;
  tray::start_theme_thread(desktop);

  install_close_handlers(desktop);

  if (options.start_services) options.start_services(desktop);

  if (!options.autostarted) {
    desktop.run_later(options.start_window_delay, [&desktop] { open_start_window(desktop, false, false); });
  }
  return {};
}

}  // namespace velmor::app
