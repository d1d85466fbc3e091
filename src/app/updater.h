#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "runtime/handle.h"
#include "update/setup.h"
#include "util/clock.h"

// The set-up's start function for the updater: the gate toward the recording controller and the
// transcription worker, the update state into the status view, and the hold on recording starts.
namespace velmor::app {

struct UpdaterInputs {
  // The configuration's updater entry (`config::Configuration::updater_json`).
  std::string updater_json;
  std::string app_version;
  // Empty when the recording controller could not start.
  std::shared_ptr<runtime::RuntimeHandle> runtime;
  // The transcription worker's `worker_busy`; empty without a worker.
  std::shared_ptr<const std::atomic<bool>> worker_busy;
  // Handed the updater's install hold when updates are on; empty without a worker.
  std::function<void(std::function<bool()>)> give_worker_install_hold;
  std::shared_ptr<const Clock> clock;
  // Defaults to the system's.
  std::shared_ptr<platform::InstallerLauncher> launcher;
  // Tests shorten the timers and allow a loopback feed.
  update::FeedOptions feed;
  update::TaskTiming timing;
};

// The runtime's and the commands' view of a running updater: its hold on recording starts and
// where the triggers go.
std::shared_ptr<runtime::Updater> runtime_updater(update::UpdateHandle handle);

// Run once by set-up; keep the answer for the program's life (its `handle` serves the
// `check_for_updates` command, and `handle.install_hold()` is the predicate the transcription
// worker reads). Without an answer updates are off, and the status view says so.
std::optional<update::UpdateService> start_updater(UpdaterInputs inputs);

}  // namespace velmor::app
