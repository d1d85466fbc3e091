#include "pieces/gate.h"

#include <algorithm>
#include <limits>

namespace velmor::pieces::gate {
namespace {

std::uint64_t ms_to_position(std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return ms > kMax / 48 ? kMax : ms * 48;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

Gate::Gate(bool applies_mute, std::uint64_t position)
    : applies_mute_(applies_mute), input_end_(position), released_(position) {}

void Gate::push(std::span<const float> samples) {
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  input_end_ += samples.size();
}

void Gate::push_zeros(std::uint64_t count) {
  queue_.resize(queue_.size() + count, 0.0f);
  input_end_ += count;
}

std::optional<Block> Gate::apply() {
  while (pad_ > 0 && queued() <= kHoldBack) {
    const std::uint64_t step = std::min(pad_, kMaxBlock);
    push_zeros(step);
    pad_ -= step;
  }
  const std::uint64_t hold = (flushing_ && pad_ == 0) ? 0 : kHoldBack;
  if (queued() <= hold) return std::nullopt;

  const std::uint64_t n = std::min(queued() - hold, kMaxBlock);
  Block block{released_, {}};
  const auto from = queue_.begin() + static_cast<std::ptrdiff_t>(head_);
  block.samples.assign(from, from + static_cast<std::ptrdiff_t>(n));
  head_ += n;
  released_ += n;
  // Keep the buffer from growing: move the held samples to the front once most of it is spent.
  if (head_ >= queue_.size() / 2) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (applies_mute_ && !spans_.empty()) silence(block);
  return block;
}

void Gate::silence(Block& block) const {
  const std::uint64_t first = block.start;
  const std::uint64_t last = block.start + block.samples.size();  // one past the block
  constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();
  // Spans are merged, so their ends rise with their starts: skip those that ended well before the block.
  auto it = std::partition_point(spans_.begin(), spans_.end(), [&](const MuteSpan& span) {
    return span.end && saturating_add(*span.end, kRamp) <= first;
  });
  for (; it != spans_.end(); ++it) {
    const std::uint64_t s = it->start;
    if (s > kRamp && s - kRamp >= last) break;
    const std::uint64_t e = it->end.value_or(kOpen);
    // Fade out over the 960 samples before s.
    for (std::uint64_t p = std::max(first, s >= kRamp ? s - kRamp : 0); p < std::min(s, last); ++p) {
      block.samples[p - first] *= static_cast<float>(s - p) / 961.0f;
    }
    // Silence [s, e).
    const std::uint64_t zero_from = std::max(first, s);
    const std::uint64_t zero_to = std::min(e, last);
    if (zero_from < zero_to) {
      std::fill(block.samples.begin() + static_cast<std::ptrdiff_t>(zero_from - first),
                block.samples.begin() + static_cast<std::ptrdiff_t>(zero_to - first), 0.0f);
    }
    if (!it->end) break;
    // Fade in over the 960 samples from e on.
    const std::uint64_t fade_to = std::min(saturating_add(e, kRamp), last);
    for (std::uint64_t p = std::max(first, e); p < fade_to; ++p) {
      block.samples[p - first] *= static_cast<float>(p - e + 1) / 961.0f;
    }
  }
}

void Gate::set_spans(std::span<const MuteSpan> spans_ms) {
  if (!applies_mute_) return;
  std::vector<MuteSpan> spans;
  spans.reserve(spans_ms.size());
  for (const auto& span : spans_ms) {
    MuteSpan converted{ms_to_position(span.start), std::nullopt};
    if (span.end) {
      converted.end = ms_to_position(*span.end);
      if (*converted.end <= converted.start) continue;
    }
    spans.push_back(converted);
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const MuteSpan& a, const MuteSpan& b) { return a.start < b.start; });
  std::vector<MuteSpan> merged;
  for (const auto& span : spans) {
    if (!merged.empty()) {
      MuteSpan& previous = merged.back();
      if (!previous.end || *previous.end >= span.start) {
        if (!previous.end || !span.end) {
          previous.end.reset();
        } else {
          previous.end = std::max(*previous.end, *span.end);
        }
        continue;
      }
    }
    merged.push_back(span);
  }
  spans_ = std::move(merged);
}

void Gate::drop_back(std::uint64_t count) {
  const std::uint64_t k = std::min(count, queued());
  queue_.resize(queue_.size() - k);
  input_end_ -= k;
}

void Gate::reset(std::uint64_t position) {
  queue_.clear();
  head_ = 0;
  input_end_ = position;
  released_ = position;
  pad_ = 0;
  flushing_ = false;
}

}  // namespace velmor::pieces::gate
