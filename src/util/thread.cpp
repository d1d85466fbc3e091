#include "util/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "util/log.h"

namespace velmor {
namespace {
constexpr log::Target kThreadLog{"velmor_desktop_lib::util::thread"};
}

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator; the logs keep the whole name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

struct NamedThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  thread_ = std::jthread([name = name_, state = state_, body = std::move(body)](std::stop_token stop) {
    set_current_thread_name(name);
    try {
      body(stop);
    } catch (const std::exception& error) {
      log::error(kThreadLog, "thread {} ended by an exception: {}", name, error.what());
    } catch (...) {
      log::error(kThreadLog, "thread {} ended by an exception of unknown type", name);
    }
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { stop_and_join(); }

void NamedThread::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

bool NamedThread::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool NamedThread::wait_finished(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

bool NamedThread::stop_and_join(std::chrono::milliseconds timeout) {
  request_stop();
  return join_for(timeout);
}

bool NamedThread::join_for(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  bool done;
  {
    std::unique_lock lock(state_->mutex);
    done = state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
  }
  if (done) {
    thread_.join();
    return true;
  }
  log::warn(kThreadLog, "thread {} did not end within {} ms and is left behind", name_, timeout.count());
  thread_.detach();
  return false;
}

int set_current_thread_nice(int nice) {
  // On Linux a thread id names one thread for setpriority.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) return errno;
  return 0;
}

}  // namespace velmor
