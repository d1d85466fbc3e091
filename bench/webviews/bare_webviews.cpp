// The memory and start-up benches' peer: a bare WebKitGTK program with six hidden views and nothing
// else, all six in one web content process as the program's own are. It sets WebKit up as the
// program does, so that the two differ only in what the program itself adds: GDK without GL, no
// DMA-BUF renderer, no EGL vendor drivers in the UI process, an ephemeral data manager with the
// document-viewer cache model, views that never accelerate, no speech synthesis, no developer
// extras, and JavaScriptCore without its optimising compiler, with one marking thread and its
// collector and compiler on the page's own thread. It runs until it is sent SIGTERM.
//   bare_webviews [--show]
//   bare_webviews --pages DIR [--show | --first LABEL]
// By default each view shows a small blank page. With --pages the views show the program's own
// front end, DIR being the staged folder the build embeds (<tree>/src/config/ui-stage): served under
// the program's scheme with its headers, each view labelled as one of the program's six windows, in
// its order and at its size, with the program's bridge script and the style sheet the program gives
// that window. The native side only answers: `get_snapshot` with one fixed snapshot of a recording
// in progress (recording_snapshot.json beside this file), the settings window's two reads of its
// view with one fixed view (settings_view.json: without one that window draws only its frame), every
// other call with null. So the pages draw what they draw in the program while it records a call,
// and whatever the program needs beyond that is the difference.
// With --show the first view's window is shown, for the start-up bench's peer row. With --first the
// view of the window LABEL comes first, its page loads alone and its window is shown at once; the
// other pages a start can open load once it has called, as the program loads them when it knows
// its start window: the start-up bench's floor of the first window, the program's own page with
// nothing of the program's set-up before it.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/page_view.h"
#include "platform/start_variables.h"

namespace {

constexpr int kViews = 6;
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>peer</title></head>"
    "<body style='font: 14px sans-serif; background: #223; color: #eee'><h1>Six views</h1>"
    "<p>A small page, drawn as a bare program draws it.</p><button>A button</button></body></html>";

// The program's scheme and origin, and the content policy of its generated configuration
// (src/platform/webview.h, src/config/config.cpp); the frame policy comes with the answer itself.
constexpr const char* kScheme = "velmor";
constexpr std::string_view kOrigin = "velmor://localhost/";
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
    "http://ipc.localhost";

// The program's windows in its configuration's order, at their sizes; the first three are the ones
// a start can open, whose pages load first.
struct PageWindow {
  const char* label;
  int width;
  int height;
  bool load_first;
};
constexpr PageWindow kWindows[kViews] = {
    {"tray", 340, 560, true},      {"sign-in", 420, 360, true}, {"first-run", 560, 720, true},
    {"settings", 520, 640, false}, {"ask", 360, 132, false},    {"badge", 184, 40, false},
};

struct Pages {
  std::string folder;
  std::string snapshot;       // JSON
  std::string settings_view;  // JSON
  std::vector<WebKitWebView*> views;
  std::vector<bool> called;
  int first = -1;  // the window whose page loads alone, ahead of the others (--first)
  bool later_loaded = false;
};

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

void load(WebKitWebView* view, const char* uri) { webkit_web_view_load_uri(view, uri); }

// --- The program's pages --------------------------------------------------------------------

const char* mime_type(std::string_view path) {
  const auto ends = [&](std::string_view tail) {
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  return "application/octet-stream";
}

// The file under the folder for a request path, found as the program finds its embedded ones: the
// path, the path with ".html", with "/index.html", and at last the page itself.
bool read_asset(const std::string& folder, std::string_view request, std::string& name, GBytes*& body) {
  while (!request.empty() && request.front() == '/') request.remove_prefix(1);
  if (!request.empty() && request.back() == '/') request.remove_suffix(1);
  if (request.find("..") != std::string_view::npos) return false;
  const std::string base = request.empty() ? std::string("index.html") : std::string(request);
  for (const std::string& candidate :
       {base, base + ".html", base + "/index.html", std::string("index.html")}) {
    const std::string file = folder + "/" + candidate;
    gchar* data = nullptr;
    gsize size = 0;
    if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR) &&
        g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
      name = candidate;
      body = g_bytes_new_take(data, size);
      return true;
    }
  }
  return false;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* pages = static_cast<Pages*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string name;
  GBytes* body = nullptr;
  if (!uri || std::string_view(uri).substr(0, kOrigin.size()) != kOrigin ||
      !read_asset(pages->folder, path ? path : "/", name, body)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = mime_type(name);
  velmor::platform::gtk::finish_with_asset(request, body, type, kPolicy);
}

std::string page_uri() { return std::string(kOrigin) + "index.html"; }

// Once the pages a start can open have called, the others load, as in the program.
void load_later_pages(Pages& pages) {
  if (pages.later_loaded) return;
  pages.later_loaded = true;
  for (int i = 0; i < kViews; ++i) {
    if (!kWindows[i].load_first) load(pages.views[i], page_uri().c_str());
  }
}

const std::string kNull = "null";

struct ViewOf {
  Pages* pages;
  int index;
};

std::string text_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* view = static_cast<ViewOf*>(data);
  Pages& pages = *view->pages;
  const std::string name = jsc_value_is_object(message) && text_property(message, "kind") == "command"
                               ? text_property(message, "name")
                               : std::string();
  const std::string& answer = name == "get_snapshot" ? pages.snapshot
                              : name == "get_settings_view" || name == "refresh_settings"
                                  ? pages.settings_view
                                  : kNull;
  const std::string envelope = std::string(R"({"ok":true,"value":)") + answer + "}";
  JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  // The first window's page has run: the other windows a start can open come next.
  if (view->index == pages.first && !pages.called[view->index]) {
    for (int i = 0; i < kViews; ++i) {
      if (kWindows[i].load_first && i != pages.first) load(pages.views[i], page_uri().c_str());
    }
  }
  pages.called[view->index] = true;
  bool first_called = true;
  for (int i = 0; i < kViews; ++i)
    first_called = first_called && (!kWindows[i].load_first || pages.called[i]);
  if (first_called) load_later_pages(pages);
  return TRUE;
}

// The badge draws its own pill: see-through around it where the screen composites, its corners
// drawn square elsewhere, as the program has it (the sheets of page_view.h). True when the
// window was made see-through.
bool see_through(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
  if (!rgba || !gdk_screen_is_composited(screen)) return false;
  gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  return true;
}

using velmor::platform::gtk::PageSurface;

WebKitWebView* page_view(WebKitWebContext* context, WebKitWebView* related, Pages& pages, int index,
                         PageSurface surface) {
  const PageWindow& shown_as = kWindows[index];
  WebKitSettings* settings = page_settings();
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = velmor::platform::gtk::new_bridged_view(
      context, related, std::string("\"") + shown_as.label + "\"", surface, settings, content);
  g_object_unref(settings);
  auto* of = new ViewOf{&pages, index};
  g_object_set_data_full(G_OBJECT(view), "bare-view", of, [](gpointer p) { delete static_cast<ViewOf*>(p); });
  const std::string signal =
      std::string("script-message-with-reply-received::") + velmor::platform::gtk::kBridgeHandlerName;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), of);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  bool show = false;
  const char* folder = nullptr;
  const char* first_label = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--show") == 0) {
      show = true;
    } else if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc) {
      first_label = argv[++i];
    } else {
      g_printerr("usage: bare_webviews [--pages DIR] [--show | --first LABEL]\n");
      return 2;
    }
  }
  Pages pages;
  if (first_label) {
    for (int i = 0; i < kViews; ++i) {
      if (std::strcmp(kWindows[i].label, first_label) == 0) pages.first = i;
    }
    if (pages.first < 0 || !folder || show) {
      g_printerr(
          "bare_webviews: --first takes one of the six windows' labels, with --pages and without --show\n");
      return 2;
    }
  }
  if (folder) {
    pages.folder = folder;
    if (!g_file_test((pages.folder + "/index.html").c_str(), G_FILE_TEST_IS_REGULAR)) {
      g_printerr("bare_webviews: %s holds no staged front end (no index.html)\n", folder);
      return 1;
    }
    for (auto [file, into] : {std::pair{BARE_WEBVIEWS_ANSWERS "/recording_snapshot.json", &pages.snapshot},
                              std::pair{BARE_WEBVIEWS_ANSWERS "/settings_view.json", &pages.settings_view}}) {
      gchar* text = nullptr;
      if (!g_file_get_contents(file, &text, nullptr, nullptr)) {
        g_printerr("bare_webviews: %s could not be read\n", file);
        return 1;
      }
      *into = text;
      g_free(text);
    }
    pages.called.assign(kViews, false);
    pages.views.assign(kViews, nullptr);
  }
  // What the program sets in its environment before any thread starts, for GDK, WebKit and its web
  // content process.
  for (const auto& variable : velmor::platform::kStartVariables) setenv(variable.name, variable.value, 1);
  gtk_init(&argc, &argv);
  keep_gl_drivers_out();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (folder) {
    webkit_web_context_register_uri_scheme(context, kScheme, serve, &pages, nullptr);
    const gchar* languages[] = {"en", nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          kScheme);
  }
  WebKitWebView* first = nullptr;
  std::vector<int> order;
  if (pages.first >= 0) order.push_back(pages.first);
  for (int i = 0; i < kViews; ++i) {
    if (i != pages.first) order.push_back(i);
  }
  for (int i : order) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitWebView* view = nullptr;
    if (folder) {
      gtk_window_set_role(GTK_WINDOW(window), kWindows[i].label);
      gtk_window_set_default_size(GTK_WINDOW(window), kWindows[i].width, kWindows[i].height);
      PageSurface surface = PageSurface::plain;
      if (std::strcmp(kWindows[i].label, "badge") == 0)
        surface = see_through(window) ? PageSurface::clear : PageSurface::square;
      gtk_widget_realize(window);
      view = page_view(context, first, pages, i, surface);
      pages.views[i] = view;
    } else {
      gtk_window_set_role(GTK_WINDOW(window), "peer");
      gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
      WebKitSettings* settings = page_settings();
      view = WEBKIT_WEB_VIEW(
          first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
      g_object_unref(settings);
    }
    if (!first) first = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    if (!folder) {
      webkit_web_view_load_html(view, kPage, "about:blank");
    } else if (pages.first >= 0 ? i == pages.first : kWindows[i].load_first) {
      load(view, page_uri().c_str());
    }
    if ((show && i == 0) || i == pages.first) gtk_widget_show(window);
  }
  // The pages that wait for the first ones still load when one of those never comes up.
  if (folder) {
    g_timeout_add(
        5000,
        [](gpointer p) {
          load_later_pages(*static_cast<Pages*>(p));
          return G_SOURCE_REMOVE;
        },
        &pages);
  }
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
