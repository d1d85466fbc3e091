// The webview side of the framework: the app scheme that serves the embedded front end, the
// bridge object that pages call, and the rules that keep every page on our own origin.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "platform/linux/gtk_internal.h"
#include "platform/linux/page_view.h"
#include "util/log.h"
#include "util/text.h"

namespace velmor::platform::gtk {
namespace {

constexpr log::Target kWebviewLog{"velmor_desktop_lib::platform::webview"};

// The IPC origin of the configured policy; neither a page nor the user's browser is sent there.
constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string own_origin(const AppConfig& config) {
  if (config.dev_url) {
    // scheme://host[:port] of the development address.
    const auto& url = *config.dev_url;
    const auto scheme_end = url.find("://");
    const auto path_start =
        scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
    return url.substr(0, path_start);
  }
  return std::string(kAppOrigin);
}

// The whole text, NUL bytes included: a name cut at its first NUL would run another command.
std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      if (data) out.assign(data, size);
      g_bytes_unref(bytes);
    }
  }
  if (value) g_object_unref(value);
  return out;
}

// The pages speak nothing, and a page without the speech API never has WebKit set up its voices.
void disable_speech_synthesis(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), "SpeechSynthesisAPI") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

bool is_own_page(const AppConfig& config, std::string_view uri) {
  const auto origin = own_origin(config);
  return uri.size() > origin.size() && starts_with(uri, origin) && uri[origin.size()] == '/';
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

namespace {

struct ViewData {
  PageHost* host;
  std::string label;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<PageHost*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the one host of our origin is ours; anything else under the scheme does not exist.
  if (!uri || !starts_with(uri, std::string(kAppOrigin) + "/") || !host->config().assets) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto asset = host->config().assets(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  finish_with_asset(request, bytes, asset->mime_type.c_str(), host->config().content_security_policy.c_str());
}

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  auto* view_data = static_cast<ViewData*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  (void)view;

  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(view_data->host->config(), uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of our windows; web links go to the user's browser.
  webkit_policy_decision_ignore(decision);
  const bool ipc_origin = starts_with(uri, kIpcOrigin) &&
                          (uri.size() == kIpcOrigin.size() ||
                           std::string_view("/:?#").find(uri[kIpcOrigin.size()]) != std::string_view::npos);
  if (!ipc_origin && (starts_with(uri, "http://") || starts_with(uri, "https://"))) {
    if (auto opened = view_data->host->shell().open_url(uri); !opened) {
      log::warn(kWebviewLog, "the link could not be opened: {}", opened.error());
    }
  } else {
    log::debug(kWebviewLog, "navigation of window {} refused", view_data->label);
  }
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A click can change the control under a still pointer (Pause becomes Resume), and WebKit learns
// the new tooltip only when the pointer moves: the old one is put away at the press, and the next
// move brings back WebKit's, by then the new control's.
constexpr const char* kTooltipHeld = "velmor-tooltip-held";

gboolean hold_tooltip(GtkWidget* widget, GdkEventButton*, gpointer) {
  g_object_set_data(G_OBJECT(widget), kTooltipHeld, GINT_TO_POINTER(1));
  gtk_widget_set_has_tooltip(widget, FALSE);
  return FALSE;
}

gboolean release_tooltip(GtkWidget* widget, GdkEventMotion*, gpointer) {
  if (g_object_get_data(G_OBJECT(widget), kTooltipHeld)) {
    g_object_set_data(G_OBJECT(widget), kTooltipHeld, nullptr);
    gtk_widget_set_has_tooltip(widget, TRUE);
  }
  return FALSE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* view_data = static_cast<ViewData*>(data);
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be read");
    return TRUE;
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  view_data->host->on_invoke(view_data->label, pending, property_text(message, "kind"),
                             property_text(message, "name"), property_text(message, "args"));
  return TRUE;
}

void on_load_failed_log(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* view_data = static_cast<ViewData*>(data);
  (void)uri;
  log::warn(kWebviewLog, "the page of window {} could not be loaded: {}", view_data->label,
            error ? error->message : "");
}

// The pages share one web content process, so its end takes all six: each view reloads its own.
void on_crash(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* view_data = static_cast<ViewData*>(data);
  log::warn(kWebviewLog, "the page of window {} ended ({}); loading it again", view_data->label,
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
            : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "ended by the program"
                                                               : "crashed");
  load_page(view, page_address(view_data->host->config(), "index.html"));
}

}  // namespace

void load_page(WebKitWebView* view, const std::string& address) {
  // The first load (and the first after the web content process ended) starts that process, with
  // JavaScriptCore's options for small pages, which the program set as it started
  // (platform/start_variables.h).
  webkit_web_view_load_uri(view, address.c_str());
}

std::string page_address(const AppConfig& config, const std::string& page) {
  if (config.dev_url) {
    std::string base = *config.dev_url;
    if (!base.empty() && base.back() != '/') base += '/';
    return base + page;
  }
  return std::string(kAppOrigin) + "/" + page;
}

WebKitWebContext* create_web_context(PageHost& host) {
  // Nothing a page stores outlives the process: the front end keeps its state on the native side.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve, &host, nullptr);
  if (!host.config().languages.empty()) {
    // A page starts in the program's UI language before its first snapshot says so.
    std::vector<const gchar*> languages;
    for (const auto& language : host.config().languages) languages.push_back(language.c_str());
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, languages.data());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  return context;
}

WebKitWebView* create_page_view(WebKitWebContext* context, PageHost& host, const std::string& label,
                                WebKitWebView* related, PageSurface surface) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Six small pages with little to animate: drawn without GL contexts, the shared web content
  // process stays about a third smaller.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  disable_speech_synthesis(settings);
#ifndef NDEBUG
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = new_bridged_view(context, related, json_quoted(label), surface, settings, content);
  g_object_unref(settings);

  auto* data = new ViewData{&host, label};
  g_object_set_data_full(G_OBJECT(view), "velmor-view", data,
                         [](gpointer p) { delete static_cast<ViewData*>(p); });
  g_signal_connect(content, "script-message-with-reply-received::velmor", G_CALLBACK(on_message), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), data);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), data);
  g_signal_connect(view, "button-press-event", G_CALLBACK(hold_tooltip), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(release_tooltip), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed_log), data);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crash), data);
  // A file dropped on a window must never replace its page.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  return view;
}

void answer_call(PendingReply* pending, bool ok, const std::string& json) {
  std::unique_ptr<PendingReply> owned(pending);
  WebKitScriptMessageReply* reply = pending->reply;
  // The page sees {ok, value}; its bridge turns a failure into a rejection with that value.
  const std::string envelope =
      fmt::format(R"({{"ok":{},"value":{}}})", ok ? "true" : "false", json.empty() ? "null" : json);
  JSCContext* context = pending->context;
  JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
  if (value) {
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, "the answer could not be written");
  }
  g_object_unref(context);
  webkit_script_message_reply_unref(reply);
}

void run_probe(WebKitWebView* view, const std::string& body, std::function<void(std::string)> done) {
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> callback(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*callback)(json_quoted(std::string("error: ") + (error ? error->message : "unknown")));
          if (error) g_error_free(error);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        (*callback)(json ? json : "null");
        g_free(json);
        g_object_unref(value);
      },
      callback);
}

}  // namespace velmor::platform::gtk
