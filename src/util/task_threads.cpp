#include "util/task_threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/log.h"
#include "util/thread.h"

namespace velmor {
namespace {
constexpr log::Target kTaskThreadsLog{"velmor_desktop_lib::util::task_threads"};
}

struct TaskThreads::State {
  std::string name;
  std::size_t max_running;
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  std::uint64_t started = 0;
  bool closed = false;
};

TaskThreads::TaskThreads(std::string name, std::size_t max_running) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_running = max_running;
}

TaskThreads::~TaskThreads() {
  {
    // After an explicit shutdown the jobs left behind have had their wait.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
  }
  shutdown(NamedThread::kDefaultJoinTimeout);
}

bool TaskThreads::spawn(std::function<void()> job) {
  std::string thread_name;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    if (state_->running >= state_->max_running) {
      log::warn(kTaskThreadsLog, "{} already runs {} jobs; one more was refused", state_->name,
                state_->running);
      return false;
    }
    ++state_->running;
    thread_name = state_->name + "-" + std::to_string(++state_->started);
  }
  try {
    std::thread([state = state_, name = std::move(thread_name), job = std::move(job)]() mutable {
      set_current_thread_name(name);
      try {
        job();
      } catch (const std::exception& error) {
        log::error(kTaskThreadsLog, "a job of {} ended by an exception: {}", state->name, error.what());
      } catch (...) {
        log::error(kTaskThreadsLog, "a job of {} ended by an exception of unknown type", state->name);
      }
      // What the job captured goes before it counts as ended, so a shutdown that saw it end
      // never races its last destructors.
      job = nullptr;
      std::lock_guard lock(state->mutex);
      --state->running;
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    log::error(kTaskThreadsLog, "{} could not start a thread: {}", state_->name, error.what());
    std::lock_guard lock(state_->mutex);
    --state_->running;
    state_->ended.notify_all();
    return false;
  }
  return true;
}

bool TaskThreads::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  if (state_->ended.wait_for(lock, timeout, [&] { return state_->running == 0; })) return true;
  log::warn(kTaskThreadsLog, "{} still runs {} jobs after {} ms; they are left behind", state_->name,
            state_->running, timeout.count());
  return false;
}

std::size_t TaskThreads::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace velmor
