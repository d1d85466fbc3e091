#include "pieces/align.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::pieces::align {
namespace {

constexpr int kFlushZeroChunks = 16;

std::int64_t position_of(std::uint64_t rel_ms) {
  const auto rel = static_cast<std::int64_t>(rel_ms);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (rel > kMax / 48) return kMax;
  if (rel < kMin / 48) return kMin;
  return rel * 48;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

Result<std::unique_ptr<resampler::FftResampler>, WriterError> create_resampler(std::uint32_t rate) {
  const ResamplerShape shape = resampler_shape(rate);
  auto made = resampler::FftResampler::create(rate, kTimelineRate, shape.input_chunk, shape.sub_chunks);
  if (!made) return unexpected(WriterError::unsupported_rate(rate));
  return std::move(*made);
}

}  // namespace

ResamplerShape resampler_shape(std::uint32_t rate) {
  return {rate / 100, std::max<std::size_t>(1, rate / 25600)};
}

std::uint64_t Aligner::expected_position() const {
  if (input_rate_ == 0) return base_;
  // input_count * 48000 / rate without overflow: whole seconds first, then the rest.
  const std::uint64_t seconds = input_count_ / input_rate_;
  const std::uint64_t rest = input_count_ % input_rate_;
  return base_ + seconds * kTimelineRate + rest * kTimelineRate / input_rate_;
}

void Aligner::reset(std::uint64_t position) {
  base_ = position;
  input_count_ = 0;
  output_count_ = 0;
  input_rate_ = 0;
  resampler_.reset();
  pending_.clear();
  delay_to_drop_ = 0;
}

void Aligner::resample_chunk(std::vector<float>& out) {
  const std::size_t chunk = resampler_->input_chunk();
  std::vector<float> input(chunk, 0.0f);
  const std::size_t take = std::min(chunk, pending_.size());
  std::copy_n(pending_.begin(), take, input.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));

  const std::size_t before = out.size();
  resampler_->process(input, out);
  const std::size_t produced = out.size() - before;
  const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(delay_to_drop_, produced));
  if (drop > 0) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(before),
              out.begin() + static_cast<std::ptrdiff_t>(before + drop));
    delay_to_drop_ -= drop;
  }
  output_count_ += produced - drop;
}

void flush(Aligner& a, std::vector<AlignedPart>& out) {
  if (a.input_rate_ == 0) return;
  const std::uint64_t target = a.expected_position();
  std::vector<float> tail;
  if (a.resampler_) {
    if (!a.pending_.empty()) a.resample_chunk(tail);
    for (int i = 0; i < kFlushZeroChunks && a.base_ + a.output_count_ < target; ++i) a.resample_chunk(tail);
  }
  const std::uint64_t reached = a.base_ + a.output_count_;
  if (reached > target) {
    const std::uint64_t excess = std::min<std::uint64_t>(reached - target, tail.size());
    tail.resize(tail.size() - excess);
  } else if (reached < target) {
    tail.resize(tail.size() + (target - reached), 0.0f);
  }
  if (!tail.empty()) out.push_back(AlignedPart::make_samples(std::move(tail)));
  a.base_ = target;
  a.input_count_ = 0;
  a.output_count_ = 0;
  a.resampler_.reset();
  a.pending_.clear();
  a.delay_to_drop_ = 0;
}

Result<std::vector<AlignedPart>, WriterError> align(Aligner& a, std::span<const float> samples,
                                                    std::uint32_t rate, std::uint64_t rel_ms) {
  std::vector<AlignedPart> parts;
  if (samples.empty()) return parts;
  if (rate < kMinRate || rate > kMaxRate) return unexpected(WriterError::unsupported_rate(rate));

  const std::int64_t drift =
      saturating_sub(position_of(rel_ms), static_cast<std::int64_t>(a.expected_position()));
  if (drift < -kTolerance) {
    // The chunk starts more than 40 ms before where the track stands: drop what the track already has.
    const std::uint64_t overlap = 0 - static_cast<std::uint64_t>(drift);
    const std::uint64_t seconds = overlap / kTimelineRate;
    const std::uint64_t rest = overlap % kTimelineRate;
    if (seconds >= samples.size()) return parts;
    const std::uint64_t skip = seconds * rate + (rest * rate + kTimelineRate - 1) / kTimelineRate;
    if (skip >= samples.size()) return parts;
    samples = samples.subspan(static_cast<std::size_t>(skip));
  }

  if (rate != a.input_rate_ || drift > kTolerance) {
    std::unique_ptr<resampler::FftResampler> fresh;
    if (rate != kTimelineRate) {
      fresh = TRY(create_resampler(rate));
    }
    flush(a, parts);
    if (drift > kTolerance) {
      parts.push_back(AlignedPart::make_silence(static_cast<std::uint64_t>(drift)));
      a.base_ += static_cast<std::uint64_t>(drift);
    }
    a.input_rate_ = rate;
    a.input_count_ = 0;
    a.output_count_ = 0;
    a.pending_.clear();
    a.resampler_ = std::move(fresh);
    a.delay_to_drop_ = a.resampler_ ? a.resampler_->output_delay() : 0;
  } else if (rate != kTimelineRate && !a.resampler_) {
    // Only a cut flushes without a reset after it; carry on with a fresh resampler all the same.
    a.resampler_ = TRY(create_resampler(rate));
    a.delay_to_drop_ = a.resampler_->output_delay();
  }

  std::vector<float> clean(samples.begin(), samples.end());
  float* data = clean.data();
  for (std::size_t i = 0, n = clean.size(); i < n; ++i) {
    // x - x is 0 exactly for finite x, NaN for NaN and the infinities; cheaper than isfinite per sample.
    if (!(data[i] - data[i] == 0.0f)) data[i] = 0.0f;
  }
  a.input_count_ += clean.size();

  if (rate == kTimelineRate) {
    a.output_count_ += clean.size();
    parts.push_back(AlignedPart::make_samples(std::move(clean)));
    return parts;
  }
  a.pending_.insert(a.pending_.end(), clean.begin(), clean.end());
  std::vector<float> out;
  while (a.pending_.size() >= a.resampler_->input_chunk()) a.resample_chunk(out);
  if (!out.empty()) parts.push_back(AlignedPart::make_samples(std::move(out)));
  return parts;
}

}  // namespace velmor::pieces::align
