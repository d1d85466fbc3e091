// The memory bench's peer: a bare WebKitGTK program with six hidden views and nothing else, each
// showing a small page, all six in one web content process as the program's own are. It runs until
// it is sent SIGTERM.
//   bare_webviews [--show]
// With --show the first view's window is shown, for the start-up bench's peer row.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr int kViews = 6;
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>peer</title></head>"
    "<body style='font: 14px sans-serif; background: #223; color: #eee'><h1>Six views</h1>"
    "<p>A small page, drawn as a bare program draws it.</p><button>A button</button></body></html>";

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  gtk_init(&argc, &argv);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < kViews; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(window), "peer");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    GtkWidget* view = first ? webkit_web_view_new_with_related_view(first) : webkit_web_view_new();
    if (!first) first = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    if (show && i == 0) gtk_widget_show(window);
  }
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
