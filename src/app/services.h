#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread.h"

namespace velmor::app {

// The long-lived tasks that set-up starts, each on a named thread of its own. They run for the
// life of the program and are stopped together at its end, each given what is left of one
// time-out; a task stuck in a request past it is left behind (and logged by the kit).
class ServiceThreads {
 public:
  ServiceThreads() = default;
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;
  ~ServiceThreads() { stop_all(std::chrono::milliseconds(2000)); }

  // `wake` ends a wait that the stop token does not reach (a journal's wake-up, a channel);
  // answers false, after logging it, when the thread could not be made.
  bool start(const std::string& name, std::function<void(std::stop_token)> body, std::function<void()> wake = {});
  // Runs once the threads are stopped (or given up on): what must be closed after them.
  void at_end(std::function<void()> job);
  // Runs first, before the threads are asked to stop: what must end before anything closes.
  void before_end(std::function<void()> job);
  void stop_all(std::chrono::milliseconds timeout);
  std::size_t size() const;

 private:
  struct Entry {
    NamedThread thread;
    std::function<void()> wake;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::function<void()>> at_end_;
  std::vector<std::function<void()>> before_end_;
  bool stopped_ = false;
};

}  // namespace velmor::app
