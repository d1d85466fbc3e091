#include "platform/linux/gtk_page_bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace velmor::platform::gtk {
namespace {

bool service_allowed(const AppConfig& config, const Window& w, const std::string& name) {
  const auto& windows = config.capability_windows;
  const auto& services = config.allowed_services;
  return std::find(windows.begin(), windows.end(), w.desc.label) != windows.end() &&
         std::find(services.begin(), services.end(), name) != services.end();
}

}  // namespace

bool own_page(const AppConfig& config, std::string_view uri) {
  std::string origin = std::string(kAppOrigin);
  if (config.dev_url) {
    const auto& url = *config.dev_url;
    const auto scheme_end = url.find("://");
    origin =
        url.substr(0, scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3));
  }
  return uri.size() > origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
         uri[origin.size()] == '/';
}

void run_service(const AppConfig& config, Window& w, const std::string& name, PendingReply* reply) {
  if (!service_allowed(config, w, name)) {
    answer_call(reply, false, json_quoted(fmt::format("{} not allowed for window {}", name, w.desc.label)));
    return;
  }
  if (name == "window.is_visible") {
    answer_call(reply, true, gtk_widget_get_visible(w.widget) ? "true" : "false");
  } else if (name == "window.label") {
    answer_call(reply, true, json_quoted(w.desc.label));
  } else if (name == "window.start_dragging") {
    start_drag(w);
    answer_call(reply, true, "null");
  } else if (name == "app.name") {
    answer_call(reply, true, json_quoted(config.product_name));
  } else if (name == "app.identifier") {
    answer_call(reply, true, json_quoted(config.identifier));
  } else {
    answer_call(reply, false, json_quoted(fmt::format("{} is not a service", name)));
  }
}

}  // namespace velmor::platform::gtk
