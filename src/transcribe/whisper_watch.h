#pragma once
// The stop watcher of one whisper.cpp pass (included by whisper.h).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmor::transcribe::whisper {

namespace detail {
inline constexpr std::chrono::milliseconds kWatchInterval{100};
}

template <class Compute>
bool run_watched(WatchFlags& flags, const StopCheck& should_stop, const std::function<void()>& restore,
                 Compute&& compute) {
  std::mutex mutex;
  std::condition_variable ended;
  auto watch_stop = [&] {
    if (flags.done.load()) return;
    while (!should_stop()) {
      std::unique_lock lock(mutex);
      // Woken early when the run ends, so a finished pass does not wait out the interval.
      if (ended.wait_for(lock, detail::kWatchInterval, [&] { return flags.done.load(); })) return;
    }
    flags.stop.store(true);
    restore();
  };
  std::thread watcher;
  try {
    watcher = std::thread(watch_stop);
  } catch (const std::system_error&) {
    return false;
  }
  compute();
  {
    std::lock_guard lock(mutex);
    flags.done.store(true);
  }
  ended.notify_all();
  watcher.join();
  return true;
}

}  // namespace velmor::transcribe::whisper
