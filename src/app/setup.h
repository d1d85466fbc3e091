#pragma once
#include <chrono>
#include <functional>

#include "paths/paths.h"
#include "platform/webview.h"
#include "tray/tray.h"
#include "util/result.h"

namespace velmor::app {

struct SetupOptions {
  bool autostarted = false;
  paths::Environment env = paths::process_environment();
  tray::ThemeReader read_theme;
  std::chrono::milliseconds start_window_delay = std::chrono::milliseconds(400);
  // The neighbours' start steps (session, journal, transcription, recording controller and what
  // hangs on it, updater, login item, sign-in resume), run in order after the close handlers;
  // each logs its own failure and puts what it built into the state store.
  std::function<void(platform::Desktop&)> start_services;
};

// The set-up step, once on the main thread when the loop is ready. Only a missing data or log
// folder and a tray icon that cannot be made are errors; everything else runs with what started.
Result<void, std::string> setup(platform::Desktop& desktop, const SetupOptions& options);

}  // namespace velmor::app
