#include "app/login_item.h"

#include "app/log_target.h"
#include "app/settings_env.h"
#include "settings/prefs.h"
#include "util/log.h"

namespace velmor::app {
namespace {

// Places a macOS build runs from a mounted disk image or a moved copy; a login item must not
// point there. No path of this system matches.
bool runs_from_a_passing_place(const std::string& path) {
  return (path.size() >= 9 && path.starts_with("/Volumes/")) ||
         path.find("/AppTranslocation/") != std::string::npos;
}

void keep_place(const std::filesystem::path& prefs_file, const Clock& clock,
                std::optional<std::string> place) {
  auto kept = settings::prefs::update(prefs_file, clock,
                                      [&](formats::LocalPrefs& prefs) { prefs.autostart_path = place; });
  if (!kept) log::warn(kLog, "the login item's place could not be kept: {}", kept.error());
}

}  // namespace

void sync_login_item(const std::filesystem::path& prefs_file, const Clock& clock, platform::LoginItem& item,
                     const std::optional<std::string>& exe_path) {
  bool wanted = true;
  std::optional<std::string> kept;
  if (auto prefs = settings::prefs::load_or_default(prefs_file, clock)) {
    wanted = prefs->start_at_sign_in;
    kept = prefs->autostart_path;
  }
  if (!exe_path) return;
  // A login item whose state cannot be read counts as off.
  const bool on = item.is_on().value_or(false);
  if (wanted) {
    if (runs_from_a_passing_place(*exe_path)) return;
    if (on && kept == exe_path) return;
    if (auto switched = item.turn_on(*exe_path); !switched) {
      log::warn(kLog, "the login item could not be set: {}", switched.error());
      return;
    }
    keep_place(prefs_file, clock, *exe_path);
    return;
  }
  if (!on) return;
  if (auto switched = item.turn_off(); !switched) {
    log::warn(kLog, "the login item could not be set: {}", switched.error());
    return;
  }
  keep_place(prefs_file, clock, std::nullopt);
}

void sync_login_item(platform::Desktop& desktop) {
  auto env = settings_env(desktop);
  if (!env->login_item) return;
  sync_login_item(env->prefs_file, *env->clock, *env->login_item,
                  env->exe_path ? env->exe_path() : std::nullopt);
}

}  // namespace velmor::app
