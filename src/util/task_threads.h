#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmor {

// Jobs that must never wait on one another (command bodies: a sign-in that waits minutes for the
// browser must not hold up the snapshot or quit): each job runs on a thread of its own.
// Shutting down takes no new jobs and waits a while for the running ones. A job still running
// after that is left behind; it keeps alive what it captured and the runner's own state, and
// nothing it touches goes away under it.
class TaskThreads {
 public:
  // At most `max_running` jobs at a time; a job beyond that is refused rather than queued.
  explicit TaskThreads(std::string name, std::size_t max_running = 64);
  // Shuts down with the kit's usual time-out unless shut down already.
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // False (and the job is not run) once shutting down, at the limit, or when no thread can be
  // made.
  bool spawn(std::function<void()> job);
  // True when every job ended within the time-out.
  bool shutdown(std::chrono::milliseconds timeout);
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmor
