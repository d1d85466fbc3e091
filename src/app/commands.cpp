#include "app/commands.h"

#include "app/exit_path.h"
#include "app/ports.h"
#include "app/windows.h"
#include "auth/session.h"
#include "runtime/handle.h"
#include "runtime/ports.h"
#include "settings/sync.h"
#include "badge/badge.h"

namespace velmor::app {

bool registered(const platform::StateStore& store, ipc::Shared shared) {
  switch (shared) {
    case ipc::Shared::runtime:
      return store.get<runtime::RuntimeHandle>() != nullptr;
    case ipc::Shared::settings:
      return store.get<settings::sync::SettingsSync>() != nullptr;
    case ipc::Shared::session:
      return store.get<auth::session::Session>() != nullptr;
    case ipc::Shared::first_run_state:
      return store.get<FirstRunTestState>() != nullptr;
    case ipc::Shared::transcription:
      return store.get<TranscriptionPort>() != nullptr;
    case ipc::Shared::updater:
      return store.get<runtime::Updater>() != nullptr;
  }
  return false;
}

std::unique_ptr<ipc::Dispatcher> make_dispatcher(TaskThreads& tasks) {
  auto dispatcher = std::make_unique<ipc::Dispatcher>(
      tasks, ipc::Dispatcher::Registered([](platform::Desktop& desktop, ipc::Shared shared) {
        return registered(desktop.state(), shared);
      }));
  dispatcher->set_body("macos_major", &ipc::macos_major);
  dispatcher->set_body("quit", [](ipc::Invocation& call) {
    // Runs on a task thread: the exit path may wait 3 s for the recording controller.
    stop_before_exit(call.desktop);
    call.desktop.exit(0);
    return ipc::Answer::null();
  });
  dispatcher->set_body("check_for_updates", [](ipc::Invocation& call) {
    // The guard answers "updates_off" without an updater; the check itself runs in the update task.
    if (auto updater = call.desktop.state().get<runtime::Updater>())
      updater->request_check(runtime::UpdateTrigger::Manual);
    return ipc::Answer::null();
  });
  give_window_bodies(*dispatcher);
  dispatcher->set_body("fit_badge", [](ipc::Invocation& call) {
    badge::fit(call.desktop, call.args.number("height"));
    return ipc::Answer::null();
  });
  give_processing_bodies(*dispatcher, tasks);
  give_sign_in_bodies(*dispatcher);
  give_settings_bodies(*dispatcher);
  return dispatcher;
}

}  // namespace velmor::app
