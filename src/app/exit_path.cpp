#include "app/exit_path.h"

#include "app/ports.h"

namespace velmor::app {

void ExitPath::stop_before_exit(platform::Desktop& desktop) {
  if (auto transcription = desktop.state().get<TranscriptionPort>()) transcription->stop_work();
  if (done_.load()) return;
  auto controller = desktop.state().get<ControllerPort>();
  if (!controller) return;
  controller->send_stop(controller->mono_ms());
  // Two overlapping calls may both get here; both then send, which the controller tolerates.
  if (controller->barrier(barrier_timeout_)) done_.exchange(true);
}

void stop_before_exit(platform::Desktop& desktop) {
  static ExitPath path;
  path.stop_before_exit(desktop);
}

}  // namespace velmor::app
