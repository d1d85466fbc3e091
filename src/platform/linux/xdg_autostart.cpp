#include <glib.h>

#include <system_error>

#include "platform/login_item.h"
#include "util/atomic_file.h"

namespace velmor::platform {
namespace {

constexpr std::string_view kEntryName = "com.velmor.desktop.desktop";
// A desktop entry takes a few lines; anything larger is not the program's.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The entry counts as the program's own when its command line ends in the start argument: an
// entry the user made by hand under this name for something else is left to them.
bool is_ours(GKeyFile* file) {
  gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (!exec) return false;
  gint argc = 0;
  gchar** argv = nullptr;
  const bool parsed = g_shell_parse_argv(exec, &argc, &argv, nullptr);
  g_free(exec);
  const bool ours = parsed && argc >= 2 && std::string_view(argv[argc - 1]) == kAutostartArgument;
  g_strfreev(argv);
  return ours;
}

class XdgLoginItem final : public LoginItem {
 public:
  explicit XdgLoginItem(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<bool, std::string> is_on() override {
    if (folder_.empty()) return unexpected(std::string("there is no autostart folder (HOME is not set)"));
    remove_own_temporaries();
    const auto path = folder_ / kEntryName;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      if (error) return unexpected(error.message());
      return false;
    }
    // Read without waiting on a FIFO or taking an endless file in.
    auto text = read_file(path, kMaxEntryBytes);
    GKeyFile* file = g_key_file_new();
    if (!text || !g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) {
      g_key_file_free(file);
      // An entry that is no desktop entry at all does not start the program.
      return false;
    }
    const bool hidden =
        g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    const bool on = !hidden && is_ours(file);
    g_key_file_free(file);
    return on;
  }

  Result<void, std::string> turn_on(const std::string& program) override {
    if (folder_.empty()) return unexpected(std::string("there is no autostart folder (HOME is not set)"));
    if (auto made = create_private_dirs(folder_); !made) return made;
    remove_own_temporaries();
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Velmor\n"
        "Comment=Records your meetings\n"
        "Exec=";
    entry += desktop_exec_argument(program);
    entry += ' ';
    entry += kAutostartArgument;
    entry +=
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return replace_file(folder_ / kEntryName, entry, ReplaceOptions{.fsync = true, .mode = 0600});
  }

  Result<void, std::string> turn_off() override {
    if (folder_.empty()) return {};
    remove_own_temporaries();
    std::error_code error;
    std::filesystem::remove(folder_ / kEntryName, error);
    if (error) return unexpected(error.message());
    return {};
  }

 private:
  // A write that a kill cut before its rename left its temporary file; the folder is shared with
  // other programs, so only this entry's own temporaries go.
  void remove_own_temporaries() { remove_stale_temporary_files(folder_, kEntryName); }

  std::filesystem::path folder_;
};

}  // namespace

std::filesystem::path autostart_dir(const char* xdg_config_home, const char* home) {
  // The base directory rules take only an absolute XDG_CONFIG_HOME.
  if (xdg_config_home && xdg_config_home[0] == '/')
    return std::filesystem::path(xdg_config_home) / "autostart";
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

std::shared_ptr<LoginItem> xdg_login_item(std::filesystem::path folder) {
  return std::make_shared<XdgLoginItem>(std::move(folder));
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace velmor::platform
