#include "platform/linux/pulse_mixer.h"

#include <algorithm>
#include <limits>

namespace velmor::platform {

void LoopbackMixer::add_stream(std::uint32_t key, Time now) {
  auto& stream = streams_[key];
  stream.ended = false;
  stream.last_data = now;
}

void LoopbackMixer::remove_stream(std::uint32_t key) {
  auto found = streams_.find(key);
  if (found == streams_.end()) return;
  if (found->second.held() == 0) {
    streams_.erase(found);
  } else {
    found->second.ended = true;
  }
}

void LoopbackMixer::append(std::uint32_t key, const float* frames, std::size_t count, Time now) {
  auto found = streams_.find(key);
  if (found == streams_.end()) return;
  auto& stream = found->second;
  auto& samples = stream.samples;
  if (stream.head > 0 && stream.head >= samples.size() / 2) {
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(stream.head));
    stream.head = 0;
  }
  samples.insert(samples.end(), frames, frames + count * 2);
  stream.last_data = now;
  // A stream that runs ahead of the others may not hoard more than its share.
  const auto most = most_frames_ * 2;
  if (samples.size() > most) stream.head = samples.size() - most;
}

std::size_t LoopbackMixer::ready_frames(Time now) const {
  std::size_t fresh_min = std::numeric_limits<std::size_t>::max();
  std::size_t largest = 0;
  bool any_fresh = false;
  for (const auto& [key, stream] : streams_) {
    const auto frames = stream.held() / 2;
    largest = std::max(largest, frames);
    if (!stream.ended && now - stream.last_data <= fresh_) {
      any_fresh = true;
      fresh_min = std::min(fresh_min, frames);
    }
  }
  return any_fresh ? fresh_min : largest;
}

void LoopbackMixer::take(std::size_t frames, std::vector<float>& out) {
  out.assign(frames * 2, 0.0f);
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& stream = it->second;
    const auto n = std::min(stream.held(), frames * 2);
    const float* from = stream.samples.data() + stream.head;
    for (std::size_t i = 0; i < n; ++i) out[i] += from[i];
    stream.head += n;
    if (stream.held() == 0) {
      stream.samples.clear();
      stream.head = 0;
    }
    if (stream.ended && stream.held() == 0) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmor::platform
