// The memory and start-up benches' peer: a bare WebKitGTK program with six hidden views and nothing
// else, each showing a small page, all six in one web content process as the program's own are. It
// sets WebKit up as the program does, so that the two differ only in what the program itself adds:
// GDK without GL, no DMA-BUF renderer, no EGL vendor drivers in the UI process, an ephemeral data
// manager with the document-viewer cache model, views that never accelerate, no speech synthesis,
// no developer extras, and JavaScriptCore without its optimising compiler. It runs until it is sent
// SIGTERM.
//   bare_webviews [--show]
// With --show the first view's window is shown, for the start-up bench's peer row.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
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

// The EGL loader reads its list of drivers once, at its first call: an empty list in this process,
// while the web content process, started later without the variable, still finds its driver.
void keep_gl_drivers_out() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"))) {
    constexpr int kExtensions = 0x3055;  // EGL_EXTENSIONS of no display
    setenv("__EGL_VENDOR_LIBRARY_DIRS", "/dev/null", 1);
    query(nullptr, kExtensions);
    unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  }
  dlclose(egl);
}

WebKitSettings* page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), "SpeechSynthesisAPI") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  setenv("GDK_GL", "disable", 1);
  gtk_init(&argc, &argv);
  unsetenv("GDK_GL");
  keep_gl_drivers_out();
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < kViews; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(window), "peer");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    WebKitSettings* settings = page_settings();
    auto* view = WEBKIT_WEB_VIEW(first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                                      settings, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                                      settings, nullptr));
    g_object_unref(settings);
    if (!first) first = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // The first load starts the web content process, which reads the compiler's option then.
    setenv("JSC_useDFGJIT", "false", 1);
    webkit_web_view_load_html(view, kPage, "about:blank");
    unsetenv("JSC_useDFGJIT");
    if (show && i == 0) gtk_widget_show(window);
  }
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
