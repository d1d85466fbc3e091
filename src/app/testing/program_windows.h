#pragma once
#include <vector>

#include "app/run.h"
#include "config/config.h"
#include "platform/webview.h"

// The program's six windows as its configuration describes them, for fake desktops in tests.
namespace velmor::app {

inline std::vector<platform::WindowSpec> program_windows() {
  std::vector<platform::WindowSpec> out;
  const auto config = config::build();
  if (!config) return out;
  for (const auto& window : config->windows) out.push_back(window_description(window));
  return out;
}

}  // namespace velmor::app
