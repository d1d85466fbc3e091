#pragma once
#include <atomic>
#include <chrono>

#include "platform/webview.h"

namespace velmor::app {

// Every way out of the program passes here: transcription is told to stop on every call; the
// recording controller gets Stop and a barrier until it has once answered the barrier in time.
// Then the exit waits, for a bounded time counted from the stop, for transcription to give up its
// pass or check: a process that ended inside the speech engine reads at the next start as a crash
// of the engine, and a 1 GB model is not taken for broken because the user quit.
class ExitPath {
 public:
  explicit ExitPath(std::chrono::milliseconds barrier_timeout = std::chrono::seconds(3),
                    std::chrono::milliseconds transcription_timeout = std::chrono::seconds(5))
      : barrier_timeout_(barrier_timeout), transcription_timeout_(transcription_timeout) {}
  void stop_before_exit(platform::Desktop& desktop);
  bool done() const { return done_.load(); }

 private:
  std::chrono::milliseconds barrier_timeout_;
  std::chrono::milliseconds transcription_timeout_;
  std::atomic<bool> done_{false};
};

// The process's one exit path.
void stop_before_exit(platform::Desktop& desktop);

}  // namespace velmor::app
