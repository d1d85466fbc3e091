#pragma once
// The script every page of ours gets before its own scripts run: `window.velmor`, the one door to
// the native side. Kept apart from the rest of the webview code so that the memory bench's bare
// WebKitGTK program (bench/webviews) gives its pages the very same script without linking ours.
#include <fmt/format.h>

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

}  // namespace velmor::platform::gtk
