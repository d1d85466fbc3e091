#include "app/commands.h"

#include "app/exit_path.h"
#include "app/ports.h"
#include "app/windows.h"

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

std::unique_ptr<ipc::Dispatcher> make_dispatcher(TaskThreads& tasks) {
  // No shared object of the recording runtime, settings, session, first run, transcription or
  // updater is built by this program yet, so every guard sees it missing.
  auto dispatcher = std::make_unique<ipc::Dispatcher>(tasks, [](ipc::Shared) { return false; });
  dispatcher->set_body("macos_major", &ipc::macos_major);
  dispatcher->set_body("quit", [](ipc::Invocation& call) {
    // Runs on a task thread: the exit path may wait 3 s for the recording controller.
    stop_before_exit(call.desktop);
    call.desktop.exit(0);
    return ipc::Answer::null();
  });
  dispatcher->set_first_run_rule({first_run_waits_on_a_permission, open_first_run_if_pending});
  return dispatcher;
}

}  // namespace velmor::app
