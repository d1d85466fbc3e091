#include "app/appearance.h"

#include <mutex>

namespace velmor::app {
namespace {

struct AppearanceState {
  tray::ThemeReader read_theme;
  std::mutex mutex;
  formats::Appearance choice = formats::Appearance::system;
};

std::shared_ptr<AppearanceState> state_of(platform::Desktop& desktop) {
  auto& store = desktop.state();
  if (auto state = store.get<AppearanceState>()) return state;
  store.put(std::make_shared<AppearanceState>());
  return store.get<AppearanceState>();
}

}  // namespace

void install_appearance(platform::Desktop& desktop, tray::ThemeReader read_theme) {
  auto state = state_of(desktop);
  std::lock_guard lock(state->mutex);
  state->read_theme = std::move(read_theme);
}

void apply_appearance(platform::Desktop& desktop, formats::Appearance appearance) {
  auto state = state_of(desktop);
  std::lock_guard lock(state->mutex);
  state->choice = appearance;
  switch (appearance) {
    case formats::Appearance::light:
      desktop.set_theme(false);
      return;
    case formats::Appearance::dark:
      desktop.set_theme(true);
      return;
    case formats::Appearance::system:
      break;
  }
  // The tray has read the panel's scheme already and keeps it current; before it exists the
  // scheme is read once here.
  bool light = false;
  if (auto tray = desktop.state().get<tray::TrayState>()) {
    light = tray->light();
  } else if (state->read_theme) {
    light = state->read_theme();
  }
  desktop.set_theme(!light);
}

void follow_desktop_theme(platform::Desktop& desktop) {
  auto tray = desktop.state().get<tray::TrayState>();
  if (!tray) return;
  tray->on_theme_change([&desktop](bool light) {
    auto state = state_of(desktop);
    std::lock_guard lock(state->mutex);
    if (state->choice == formats::Appearance::system) desktop.set_theme(!light);
  });
}

formats::Appearance appearance_from_text(std::optional<std::string_view> text) {
  if (text == "light") return formats::Appearance::light;
  if (text == "dark") return formats::Appearance::dark;
  return formats::Appearance::system;
}

}  // namespace velmor::app
