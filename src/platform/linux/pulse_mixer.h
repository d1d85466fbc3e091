#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace velmor::platform {

// Mixes the monitor streams of several playback streams into one stereo stream. Streams fed by
// the same output arrive in step; one that stops delivering holds the mix back for at most
// `fresh`, after which what it has is mixed in as it is.
class LoopbackMixer {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit LoopbackMixer(std::chrono::milliseconds fresh = std::chrono::milliseconds(40),
                         std::size_t most_frames = 48'000)
      : fresh_(fresh), most_frames_(most_frames) {}

  void add_stream(std::uint32_t key, Time now);
  // The stream ended; what it still holds is mixed before it goes.
  void remove_stream(std::uint32_t key);
  // Interleaved stereo frames.
  void append(std::uint32_t key, const float* frames, std::size_t count, Time now);
  // Frames that can be mixed now.
  std::size_t ready_frames(Time now) const;
  // Mixes and removes the first `frames` frames of every stream into `out` (stereo, replaced).
  void take(std::size_t frames, std::vector<float>& out);
  std::size_t streams() const { return streams_.size(); }

 private:
  // Interleaved stereo in one block: the frames not yet mixed are samples[head...]. What was
  // mixed is moved out of the way only when new frames come, so a take is one pass over memory.
  struct Stream {
    std::vector<float> samples;
    std::size_t head = 0;
    Time last_data;
    bool ended = false;

    std::size_t held() const { return samples.size() - head; }
  };
  std::chrono::milliseconds fresh_;
  std::size_t most_frames_;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace velmor::platform
