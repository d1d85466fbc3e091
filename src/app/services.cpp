#include "app/services.h"

#include <algorithm>
#include <exception>

#include "app/log_target.h"
#include "util/log.h"

namespace velmor::app {

bool ServiceThreads::start(const std::string& name, std::function<void(std::stop_token)> body,
                           std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  try {
    entries_.push_back({NamedThread(name, std::move(body)), std::move(wake)});
  } catch (const std::exception& error) {
    log::error(kLog, "the task {} could not start its thread: {}", name, error.what());
    return false;
  }
  return true;
}

void ServiceThreads::at_end(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!stopped_) at_end_.push_back(std::move(job));
}

void ServiceThreads::before_end(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!stopped_) before_end_.push_back(std::move(job));
}

void ServiceThreads::stop_all(std::chrono::milliseconds timeout) {
  std::vector<Entry> entries;
  std::vector<std::function<void()>> at_end;
  std::vector<std::function<void()>> before_end;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    entries.swap(entries_);
    at_end.swap(at_end_);
    before_end.swap(before_end_);
  }
  for (auto& job : before_end) job();
  for (auto& entry : entries) {
    entry.thread.request_stop();
    if (entry.wake) entry.wake();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& entry : entries) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    entry.thread.join_for(std::max(left, std::chrono::milliseconds(0)));
  }
  for (auto& job : at_end) job();
}

std::size_t ServiceThreads::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velmor::app
