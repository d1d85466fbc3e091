#include "app/commands.h"

#include "app/exit_path.h"

namespace velmor::app {

platform::InvokeHandler shell_commands(std::shared_ptr<ThreadPool> pool) {
  return [pool](platform::Desktop& desktop, const platform::InvokeCall& call,
                const platform::Responder& responder) {
    if (call.command == "macos_major") {
      responder.resolve("0");
      return true;
    }
    if (call.command == "quit") {
      // The exit path may wait 3 s for the recording controller: never on the main thread here.
      const bool queued = pool->submit([&desktop, responder] {
        stop_before_exit(desktop);
        responder.resolve("null");
        desktop.exit(0);
      });
      if (!queued) responder.resolve("null");
      return true;
    }
    return false;
  };
}

}  // namespace velmor::app
