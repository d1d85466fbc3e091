// Opening web addresses through GIO (the handler gets the address as one argument, no shell
// in between) and the error message box.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "platform/shell.h"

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
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "no browser";
      if (error) g_error_free(error);
      return unexpected(message);
    }
    return {};
  }

  void show_error(const std::string& title, const std::string& body, bool right_to_left) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "%s\n\n%s\n", title.c_str(), body.c_str());
      return;
    }
    if (right_to_left) gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
  }
};

}  // namespace

std::unique_ptr<Shell> make_system_shell() { return std::make_unique<GioShell>(); }

}  // namespace velmor::platform
