#pragma once
#include <optional>
#include <string>

#include "formats/enums.h"
#include "session/call_match.h"

namespace velmor::session::testing {

// A Teams meeting as detection reports it; tests tell calls apart by key and, where it matters,
// by app, surface and title.
inline CallMatch call(std::string key, formats::CallApp app = formats::CallApp::teams,
                      formats::Surface surface = formats::Surface::desktop,
                      std::optional<std::string> title_key = std::nullopt) {
  CallMatch c;
  c.app_id = std::move(key);
  c.app = app;
  c.surface = surface;
  c.app_label = "Microsoft Teams";
  c.window_title = "Weekly sync | Microsoft Teams";
  c.title_key = std::move(title_key);
  c.pid = 4242;
  return c;
}

}  // namespace velmor::session::testing
