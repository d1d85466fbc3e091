#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pieces/error.h"
#include "pieces/resampler.h"
#include "util/result.h"

// Places a track's chunks on the recording's 48 kHz timeline by their capture times: a chunk goes on
// where the track stands, after a gap filled with silence, or with its overlap dropped; other rates
// are resampled, and every flush puts the track back exactly where its time stamps say.
namespace velmor::pieces::align {

inline constexpr std::uint32_t kTimelineRate = 48000;
inline constexpr std::int64_t kTolerance = 1920;  // 40 ms
inline constexpr std::uint32_t kMinRate = 4000;
inline constexpr std::uint32_t kMaxRate = 384000;

struct AlignedPart {
  enum class Kind : std::uint8_t { Silence, Samples };
  Kind kind = Kind::Samples;
  std::uint64_t silence = 0;   // Silence: the number of zero samples
  std::vector<float> samples;  // Samples: 48 kHz audio

  static AlignedPart make_silence(std::uint64_t n) { return {Kind::Silence, n, {}}; }
  static AlignedPart make_samples(std::vector<float> s) { return {Kind::Samples, 0, std::move(s)}; }
  std::uint64_t size() const { return kind == Kind::Silence ? silence : samples.size(); }
};

// The resampler of a rate: 10 ms input chunks, cut into one FFT block per 25600 Hz of rate.
struct ResamplerShape {
  std::size_t input_chunk = 0;
  std::size_t sub_chunks = 0;
};
ResamplerShape resampler_shape(std::uint32_t rate);

class Aligner {
 public:
  explicit Aligner(std::uint64_t base = 0) : base_(base) {}

  // Where the next input sample belongs on the timeline.
  std::uint64_t expected_position() const;
  std::uint64_t base() const { return base_; }
  std::uint64_t output_count() const { return output_count_; }
  std::uint32_t input_rate() const { return input_rate_; }

  // Clears everything and starts again at `position`.
  void reset(std::uint64_t position);

  friend Result<std::vector<AlignedPart>, WriterError> align(Aligner& aligner, std::span<const float> samples,
                                                             std::uint32_t rate, std::uint64_t rel_ms);
  friend void flush(Aligner& aligner, std::vector<AlignedPart>& out);

 private:
  void resample_chunk(std::vector<float>& out);

  std::uint64_t base_;
  std::uint64_t input_count_ = 0;
  std::uint64_t output_count_ = 0;
  std::uint32_t input_rate_ = 0;
  std::unique_ptr<resampler::FftResampler> resampler_;
  std::vector<float> pending_;
  std::uint64_t delay_to_drop_ = 0;
};

// `rel_ms` is the chunk's capture time less the origin, wrapped: a chunk from before the origin
// reads as a negative time.
Result<std::vector<AlignedPart>, WriterError> align(Aligner& aligner, std::span<const float> samples,
                                                    std::uint32_t rate, std::uint64_t rel_ms);
// Appends the resampler's remaining output, trimmed or padded to end exactly at the expected position.
void flush(Aligner& aligner, std::vector<AlignedPart>& out);

}  // namespace velmor::pieces::align
