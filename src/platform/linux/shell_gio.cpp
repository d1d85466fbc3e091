// Opening web addresses through GIO: the handler gets the address as one argument, with no
// shell in between.
#include <gio/gio.h>

#include "platform/dialog.h"
#include "platform/shell.h"
#include "platform/start_variables.h"

namespace velmor::platform {
namespace {

bool is_web_address(const std::string& url) {
  auto starts = [&](const char* prefix) { return url.rfind(prefix, 0) == 0; };
  if (!starts("http://") && !starts("https://")) return false;
  // No control characters or blanks: the browser gets exactly one well-formed argument.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

class GioShell final : public Shell {
 public:
  Result<void, std::string> open_url(const std::string& url) override {
    if (!is_web_address(url)) return unexpected(std::string("not a web address"));
    GError* error = nullptr;
    // The browser gets the user's environment, not the settings meant for our own pages.
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const auto& name : own_start_variables()) g_app_launch_context_unsetenv(launch, name.c_str());
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
    g_object_unref(launch);
    if (!opened) {
      std::string message = error ? error->message : "no browser";
      if (error) g_error_free(error);
      return unexpected(message);
    }
    return {};
  }

  void show_error(const std::string& title, const std::string& body, bool right_to_left) override {
    show_error_box(ErrorBox{title, body, right_to_left});
  }
};

}  // namespace

std::unique_ptr<Shell> make_system_shell() { return std::make_unique<GioShell>(); }

}  // namespace velmor::platform
