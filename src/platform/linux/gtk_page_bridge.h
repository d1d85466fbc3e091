#pragma once
// What a page may ask of the native side through the bridge: only our own pages are answered, and
// a service only for the windows and names the configuration allows.
#include <string>
#include <string_view>

#include "platform/linux/gtk_windows.h"

namespace velmor::platform::gtk {

// Whether `uri` is a page of ours: under the app scheme, or the development server's origin.
bool own_page(const AppConfig& config, std::string_view uri);

// Answers the service `name` asked for by the page of `w`.
void run_service(const AppConfig& config, Window& w, const std::string& name, PendingReply* reply);

}  // namespace velmor::platform::gtk
