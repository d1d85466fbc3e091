#pragma once
#include <memory>

#include "platform/webview.h"

namespace velmor::platform::gtk {

// The framework on GTK 3 and WebKitGTK: one process, its main thread running the GTK loop.
std::unique_ptr<Framework> make_framework();

}  // namespace velmor::platform::gtk
