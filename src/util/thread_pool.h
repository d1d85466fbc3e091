#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "util/sync.h"
#include "util/thread.h"

namespace velmor {

// A fixed set of named threads that run submitted jobs in order of submission.
// Used for command bodies and blocking file work off the main thread.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False once the pool is shutting down; the job is then not run.
  bool submit(std::function<void()> job);
  // Runs the jobs already submitted, then ends the threads.
  void shutdown(std::chrono::milliseconds timeout = NamedThread::kDefaultJoinTimeout);

 private:
  Channel<std::function<void()>> jobs_;
  std::vector<NamedThread> threads_;
};

}  // namespace velmor
