#pragma once
#include <memory>
#include <optional>
#include <string>

#include "api/http.h"
#include "platform/shell.h"
#include "update/feed.h"
#include "update/handle.h"
#include "update/task.h"
#include "util/clock.h"
#include "util/thread.h"

namespace velmor::update {

struct SetupInputs {
  // The updater's entry of the application configuration, as JSON text.
  std::string updater_json;
  std::string current_version;
  InstallGate gate;
  UpdateListener listener;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<platform::InstallerLauncher> launcher;
  // Defaults to a client of the updater's own.
  std::shared_ptr<api::http::Client> http;
  // Everything of the feed steps but the configuration and the version.
  FeedOptions feed;
  TaskTiming timing;
};

// The running updater: the handle the rest of the program keeps, and the task's thread, which
// lives as long as the process.
struct UpdateService {
  UpdateHandle handle;
  std::unique_ptr<NamedThread> task;
};

// Once per process. Nothing when this build has no update key or no feed address (updates are
// off), or when the updater entry cannot be read; each logs why.
std::optional<UpdateService> setup(SetupInputs inputs);

}  // namespace velmor::update
