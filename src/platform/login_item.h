#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

// The login item: what starts the program, with the one argument "--autostarted", when the user
// signs in. On this system it is an XDG autostart entry. Each operation answers a text the user
// can read on failure; all may block on the disk, so callers keep them off the main loop where
// they can.
namespace velmor::platform {

inline constexpr std::string_view kAutostartArgument = "--autostarted";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // On when the entry is there, is the program's own and is not hidden.
  virtual Result<bool, std::string> is_on() = 0;
  // Registers the program at `program` (made to start with "--autostarted"), replacing any
  // earlier entry.
  virtual Result<void, std::string> turn_on(const std::string& program) = 0;
  virtual Result<void, std::string> turn_off() = 0;
};

// "$XDG_CONFIG_HOME/autostart", else "$HOME/.config/autostart"; empty when neither is set.
std::filesystem::path autostart_dir(const char* xdg_config_home, const char* home);
// The entry "com.velmor.desktop.desktop" in `folder`.
std::shared_ptr<LoginItem> xdg_login_item(std::filesystem::path folder);

// One argument of an `Exec=` line as the desktop entry rules read it back: in double quotes,
// with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` written as `%%`; then escaped
// once more as a string value (a backslash doubled, line breaks and tabs as `\n`, `\t`, `\r`).
std::string desktop_exec_argument(std::string_view argument);

}  // namespace velmor::platform
