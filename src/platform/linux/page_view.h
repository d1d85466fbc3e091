#pragma once
// How a view of ours is made: the script every page gets before its own scripts run
// (`window.velmor`, the one door to the native side), the style sheet of a shaped window, and the
// view itself. Kept apart from the rest of the webview code, with nothing but WebKit and fmt, so
// that the memory bench's bare WebKitGTK program (bench/webviews) makes its views of our pages the
// very same way without linking ours.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace velmor::platform::gtk {

// The script message handler the pages post to: window.webkit.messageHandlers.velmor.
inline constexpr const char* kBridgeHandlerName = "velmor";

// The bridge of the window labelled `quoted_label`, a JSON string with its quotes.
inline std::string bridge_script_for(std::string_view quoted_label) {
  // Arguments travel as JSON text, so the native side reads exactly what JSON.stringify wrote.
  return fmt::format(R"JS((() => {{
  if (window.top !== window || window.velmor) return;
  const handler = window.webkit.messageHandlers.{handler};
  const post = (kind, name, args) =>
    handler.postMessage({{ kind, name: String(name), args: JSON.stringify(args === undefined ? {{}} : args) }})
      .then((answer) => (answer && answer.ok ? answer.value : Promise.reject(answer ? answer.value : null)));
  const listeners = new Map();
  let next = 1;
  const api = Object.freeze({{
    label: {label},
    invoke: (command, args) => post("command", command, args),
    service: (name, args) => post("service", name, args),
    isVisible: () => post("service", "window.is_visible", {{}}),
    startDragging: () => post("service", "window.start_dragging", {{}}),
    listen: (event, callback) => {{
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return () => {{ const set = listeners.get(event); if (set) set.delete(id); }};
    }},
    __dispatch: (event, payload) => {{
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of [...set.values()]) {{
        try {{ callback({{ event, payload }}); }} catch (error) {{ console.error(error); }}
      }}
    }},
  }});
  Object.defineProperty(window, "velmor", {{ value: api, writable: false, configurable: false }});
}})();)JS",
                     fmt::arg("handler", kBridgeHandlerName), fmt::arg("label", quoted_label));
}

// Our own pages never hold frames, so a frame cannot bring another origin near the bridge.
// They fetch nothing either: commands go through the bridge, so the configured policy's local
// IPC origin (http://ipc.localhost, where nothing of ours listens on this system, only whatever
// holds port 80 of the loopback) is closed to them.
inline constexpr const char* kFramePolicy = "frame-src 'none'; frame-ancestors 'none'; connect-src 'none'";

// Answers a request of our scheme with `bytes` (taken) of `mime_type`; a page also gets
// `policy` and the frame policy above.
inline void finish_with_asset(WebKitURISchemeRequest* request, GBytes* bytes, const char* mime_type,
                              const char* policy) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, mime_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, and WebKit checks a stylesheet's type by this header
  // (under nosniff a sheet without it is dropped), so the type goes here as well.
  soup_message_headers_append(headers, "Content-Type", mime_type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (std::string_view(mime_type) == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", policy);
    soup_message_headers_append(headers, "Content-Security-Policy", kFramePolicy);
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// How a shaped window's page meets the screen: see-through around its shape, or its rounded
// parts drawn square where nothing composites.
enum class PageSurface { plain, clear, square };

// User rules outrank the page's own, so the page's background and corners give way here.
inline const char* surface_sheet(PageSurface surface) {
  switch (surface) {
    case PageSurface::clear:
      return "html, body { background: transparent !important; }";
    case PageSurface::square:
      return "[data-testid=\"pill\"], [data-testid=\"badge-menu\"] { border-radius: 0 !important; }";
    case PageSurface::plain:
      break;
  }
  return nullptr;
}

// A view of the window labelled `quoted_label` (a JSON string with its quotes), with the bridge,
// the surface's sheet and `settings`; `content` receives its user content manager, whose script
// messages are the bridge's calls. A view made with `related` shares that view's web content
// process where WebKit allows it (one process for six small pages); set through the property so
// that each view keeps its own user content manager, and with it its own label in the script.
inline WebKitWebView* new_bridged_view(WebKitWebContext* context, WebKitWebView* related,
                                       std::string_view quoted_label, PageSurface surface,
                                       WebKitSettings* settings, WebKitUserContentManager*& content) {
  content = webkit_user_content_manager_new();
  const std::string script = bridge_script_for(quoted_label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  if (const char* sheet = surface_sheet(surface)) {
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(sheet, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, style);
    webkit_user_style_sheet_unref(style);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  auto* view =
      WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content, "settings", settings, nullptr)
                              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, "settings", settings, nullptr));
  // The view holds the manager from here on.
  g_object_unref(content);
  if (surface == PageSurface::clear) {
    const GdkRGBA none{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &none);
  }
  return view;
}

}  // namespace velmor::platform::gtk
