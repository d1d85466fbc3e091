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

namespace {

// Whether the microphone or the system audio is still not determined. This system keeps no
// microphone consent of its own (any program may open a PulseAudio source) and asks nothing for
// the system audio, so both are always granted here.
bool a_needed_permission_is_unanswered() { return false; }

bool first_run_waits_on_a_permission(platform::Desktop& desktop) {
  auto prefs = desktop.state().get<PrefsPort>();
  if (!prefs) return false;
  // Unreadable preferences count as a first run that is not pending.
  auto done = prefs->first_run_done();
  return done && !*done && a_needed_permission_is_unanswered();
}

}  // namespace

bool registered(const platform::StateStore& store, ipc::Shared shared) {
  switch (shared) {
    case ipc::Shared::runtime:
      return store.get<runtime::RuntimeHandle>() != nullptr;
    case ipc::Shared::settings:
      return store.get<settings::sync::SettingsSync>() != nullptr;
    case ipc::Shared::session:
      return store.get<auth::session::Session>() != nullptr;
    case ipc::Shared::first_run_state:
      return store.get<FirstRunState>() != nullptr;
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
  dispatcher->set_first_run_rule({first_run_waits_on_a_permission, open_first_run_if_pending});
  dispatcher->set_body("fit_badge", [](ipc::Invocation& call) {
    badge::fit(call.desktop, call.args.number("height"));
    return ipc::Answer::null();
  });
  give_settings_bodies(*dispatcher);
  return dispatcher;
}

}  // namespace velmor::app
