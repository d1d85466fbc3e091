#include "app/exit_path.h"

#include <algorithm>

#include "app/log_target.h"
#include "app/ports.h"
#include "util/log.h"

namespace velmor::app {

void ExitPath::stop_before_exit(platform::Desktop& desktop) {
  auto transcription = desktop.state().get<TranscriptionPort>();
  const auto stopped_at = std::chrono::steady_clock::now();
  if (transcription) transcription->stop_work();
  if (!done_.load()) {
    if (auto controller = desktop.state().get<ControllerPort>()) {
      controller->send_stop(controller->mono_ms());
      // Two overlapping calls may both get here; both then send, which the controller tolerates.
      if (controller->barrier(barrier_timeout_)) done_.exchange(true);
    }
  }
  if (!transcription) return;
  // The worker stops while the controller answers; only what is left of the bound is waited.
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
  const auto left = std::max(std::chrono::milliseconds(0), transcription_timeout_ - spent);
  if (!transcription->wait_stopped(left))
    log::warn(kLog, "transcription did not stop within {} ms: the next start takes its work for a crash",
              transcription_timeout_.count());
}

void stop_before_exit(platform::Desktop& desktop) {
  static ExitPath path;
  path.stop_before_exit(desktop);
}

}  // namespace velmor::app
