#include "firstrun/verdict.h"

#include <cmath>
#include <cstdint>

namespace velmor::firstrun {

TrackTestOutcome track_verdict(bool is_call, std::span<const capture::AudioChunk> chunks) {
  bool any_samples = false;
  for (const auto& chunk : chunks) any_samples = any_samples || !chunk.samples.empty();
  if (!any_samples) return TrackTestOutcome::no_buffers;

  const float threshold_db = is_call ? -55.0f : -45.0f;
  const std::uint64_t needed_us = is_call ? 300'000 : 500'000;
  std::uint64_t voiced_us = 0;
  for (const auto& chunk : chunks) {
    if (chunk.sample_rate == 0 || chunk.samples.empty()) continue;
    std::size_t window = chunk.sample_rate / 20;
    if (window < 2) window = 1;
    for (std::size_t at = 0; at < chunk.samples.size(); at += window) {
      const std::size_t length = std::min(window, chunk.samples.size() - at);
      double sum = 0;
      for (std::size_t i = at; i < at + length; ++i)
        sum += static_cast<double>(chunk.samples[i]) * chunk.samples[i];
      double rms = std::sqrt(sum / static_cast<double>(length));
      if (!(rms >= 1e-9)) rms = 1e-9;
      const float level_db = 20.0f * std::log10(static_cast<float>(rms));
      if (level_db > threshold_db)
        voiced_us += static_cast<std::uint64_t>(length) * 1'000'000 / chunk.sample_rate;
    }
  }
  if (voiced_us >= needed_us) return TrackTestOutcome::working;

  for (const auto& chunk : chunks) {
    for (float sample : chunk.samples) {
      // A sample that is not a number is not silence either.
      if (!(sample == 0.0f)) return TrackTestOutcome::silent;
    }
  }
  return TrackTestOutcome::zeros_from_start;
}

}  // namespace velmor::firstrun
