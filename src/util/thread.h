#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace velmor {

// Sets the calling thread's name as the system shows it (cut to 15 bytes on Linux).
void set_current_thread_name(const std::string& name);

// Sets the nice value of the calling thread only (not of the process), so background work such as
// transcription and the model search yields to the recording and the desktop. Threads the caller
// starts afterwards inherit it. Answers the errno of a failure (an unprivileged thread can lower
// its priority but never raise it back).
int set_current_thread_nice(int nice);

// A long-lived loop on its own named thread. The body gets a stop token; an exception
// escaping it is caught and logged, and ends only that loop. Joining waits at most a
// time-out: a thread that does not end in time is left behind and logged.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void(std::stop_token)> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  void request_stop();
  // True when the body ended (by itself or by an exception).
  bool finished() const;
  // Asks the thread to stop and waits for it; false when it was left behind.
  bool stop_and_join(std::chrono::milliseconds timeout = kDefaultJoinTimeout);
  // Waits without asking it to stop; false when it was left behind.
  bool join_for(std::chrono::milliseconds timeout);
  // Waits for the body to end without joining, so several threads may wait at once; true when it
  // ended within `timeout` (or never ran).
  bool wait_finished(std::chrono::milliseconds timeout) const;

  static constexpr std::chrono::milliseconds kDefaultJoinTimeout{5000};

 private:
  struct State;
  std::string name_;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace velmor
