#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/records.h"

namespace velmor::capture::testing {

// A sink that keeps every chunk it receives; tests wait for what they expect.
class CollectSink {
 public:
  ChunkSink sink() {
    return [state = state_](AudioChunk chunk) {
      {
        std::lock_guard lock(state->mutex);
        state->chunks.push_back(std::move(chunk));
      }
      state->cv.notify_all();
    };
  }
  std::vector<AudioChunk> chunks() const {
    std::lock_guard lock(state_->mutex);
    return state_->chunks;
  }
  std::vector<float> samples() const {
    std::vector<float> all;
    for (const auto& chunk : chunks()) all.insert(all.end(), chunk.samples.begin(), chunk.samples.end());
    return all;
  }
  std::size_t sample_count() const { return samples().size(); }
  bool wait_samples(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] {
      std::size_t total = 0;
      for (const auto& chunk : state_->chunks) total += chunk.samples.size();
      return total >= count;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<AudioChunk> chunks;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmor::capture::testing
