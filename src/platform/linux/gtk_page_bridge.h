#pragma once
// What a page may ask of the native side through the bridge: a service, only for the windows and
// names the configuration allows.
#include <string>

#include "platform/linux/gtk_windows.h"

namespace velmor::platform::gtk {

// Answers the service `name` asked for by the page of `w`.
void run_service(const AppConfig& config, Window& w, const std::string& name, PendingReply* reply);

}  // namespace velmor::platform::gtk
