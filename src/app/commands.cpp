#include "app/commands.h"

#include "app/exit_path.h"
#include "badge/badge.h"

namespace velmor::app {

std::unique_ptr<ipc::Dispatcher> make_dispatcher(ThreadPool& pool) {
  // No shared object of the recording runtime, settings, session, first run, transcription or
  // updater is built by this program yet, so every guard sees it missing.
  auto dispatcher = std::make_unique<ipc::Dispatcher>(pool, [](ipc::Shared) { return false; });
  dispatcher->set_body("macos_major", &ipc::macos_major);
  dispatcher->set_body("quit", [](ipc::Invocation& call) {
    // Runs on the pool: the exit path may wait 3 s for the recording controller.
    stop_before_exit(call.desktop);
    call.desktop.exit(0);
    return ipc::Answer::null();
  });
  dispatcher->set_body("fit_badge", [](ipc::Invocation& call) {
    badge::fit(call.desktop, call.args.number("height"));
    return ipc::Answer::null();
  });
  return dispatcher;
}

}  // namespace velmor::app
