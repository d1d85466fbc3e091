#include "mute/timeline.h"

#include <algorithm>

#include "mute/classify.h"
#include "mute/log_target.h"
#include "util/log.h"

namespace velmor::mute {
namespace {

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::vector<TimelineSpan> build_timeline(const TimelineState& state) {
  std::vector<TimelineSpan> widened;
  widened.reserve(state.spans.size() + 1);
  for (const auto& span : state.spans)
    widened.push_back({minus(span.start_ms, kLeadMs), span.end_ms + kTrailMs});
  if (state.committed == MuteState::Muted) widened.push_back({minus(state.since_ms, kLeadMs), std::nullopt});
  std::ranges::stable_sort(widened, {}, &TimelineSpan::start);

  std::vector<TimelineSpan> merged;
  for (const auto& span : widened) {
    if (merged.empty() || (merged.back().end && *merged.back().end < span.start)) {
      merged.push_back(span);
      continue;
    }
    auto& last = merged.back();
    if (!last.end || !span.end) {
      last.end.reset();
    } else {
      last.end = std::max(*last.end, *span.end);
    }
  }
  return merged;
}

std::vector<formats::TimeSpan> finish_timeline(const TimelineState& state, std::uint64_t end_ms) {
  std::vector<formats::TimeSpan> finished;
  for (const auto& span : build_timeline(state)) {
    const std::uint64_t end = span.end ? std::min(*span.end, end_ms) : end_ms;
    if (span.start < end) finished.push_back({span.start, end});
  }
  return finished;
}

bool Tracker::observe(MuteState raw, std::uint64_t at_ms) {
  if (raw != last_raw_) log::info(kLog, "Mute provider: {} at {} ms", name_of(raw), at_ms);
  last_raw_ = raw;
  if (raw != MuteState::Unknown) saw_known_ = true;

  MuteState effective = raw;
  if (raw == MuteState::Muted) {
    last_muted_at_ = at_ms;
  } else if (raw == MuteState::Unmuted) {
    last_muted_at_.reset();
  } else if (last_muted_at_ && minus(at_ms, *last_muted_at_) <= kMutedHoldMs) {
    effective = MuteState::Muted;
  }

  const auto before = timeline();
  latest_ms_ = std::max(latest_ms_, at_ms);
  if (!state_.committed) {
    // The first reading counts from the recording's start, however late it came.
    state_.committed = effective;
    state_.since_ms = 0;
  } else if (effective == *state_.committed) {
    candidate_.reset();
    candidate_count_ = 0;
  } else if (effective == candidate_) {
    // A change needs two equal readings in a row and is dated at the first of them.
    if (++candidate_count_ == 2) {
      if (*state_.committed == MuteState::Muted) state_.spans.push_back({state_.since_ms, candidate_at_ms_});
      state_.committed = effective;
      state_.since_ms = candidate_at_ms_;
      candidate_.reset();
      candidate_count_ = 0;
    }
  } else {
    candidate_ = effective;
    candidate_count_ = 1;
    candidate_at_ms_ = latest_ms_;
  }
  return timeline() != before;
}

}  // namespace velmor::mute
