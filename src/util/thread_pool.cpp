#include "util/thread_pool.h"

#include <exception>

#include "util/log.h"

namespace velmor {
namespace {
constexpr log::Target kPoolLog{"velmor_desktop_lib::util::thread_pool"};
}

ThreadPool::ThreadPool(std::string name, std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back(name + "-" + std::to_string(i), [this](std::stop_token) {
      // Jobs end the loop only through close(): what was submitted before shutdown still runs.
      while (auto job = jobs_.recv()) {
        try {
          (*job)();
        } catch (const std::exception& error) {
          log::error(kPoolLog, "a pool job ended by an exception: {}", error.what());
        } catch (...) {
          log::error(kPoolLog, "a pool job ended by an exception of unknown type");
        }
      }
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(std::function<void()> job) { return jobs_.try_send(std::move(job)); }

void ThreadPool::shutdown(std::chrono::milliseconds timeout) {
  jobs_.close();
  for (auto& thread : threads_) thread.join_for(timeout);
  threads_.clear();
}

}  // namespace velmor
