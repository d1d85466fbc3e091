#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/facts.h"
#include "pieces/gate.h"
#include "session/ports.h"

// The recording's mute timeline: readings of the call app's mute button, debounced into muted
// spans in milliseconds from the recording's start.
namespace velmor::mute {

using session::MuteState;
using TimelineSpan = pieces::gate::MuteSpan;

// A muted span is widened to begin this much before the change was seen...
inline constexpr std::uint64_t kLeadMs = 600;
// ...and to end this much after.
inline constexpr std::uint64_t kTrailMs = 200;
// An Unknown reading this soon after a Muted one still counts as Muted: the button briefly loses
// its label while the app redraws it.
inline constexpr std::uint64_t kMutedHoldMs = 2'000;

struct RawSpan {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// What the timeline is built from.
struct TimelineState {
  std::vector<RawSpan> spans;
  std::optional<MuteState> committed;
  std::uint64_t since_ms = 0;
};

// Widened, sorted and merged; the span of a mute still going on has no end.
std::vector<TimelineSpan> build_timeline(const TimelineState& state);
// The timeline with every span ended at `end_ms` at the latest; spans left empty are dropped.
std::vector<formats::TimeSpan> finish_timeline(const TimelineState& state, std::uint64_t end_ms);

class Tracker final : public session::MuteTracker {
 public:
  bool observe(MuteState raw, std::uint64_t at_ms) override;
  std::optional<MuteState> committed() const override { return state_.committed; }
  bool saw_known() const override { return saw_known_; }
  std::vector<TimelineSpan> timeline() const override { return build_timeline(state_); }
  std::vector<formats::TimeSpan> finish(std::uint64_t end_ms) override {
    return finish_timeline(state_, end_ms);
  }

 private:
  TimelineState state_;
  std::optional<std::uint64_t> last_muted_at_;
  std::optional<MuteState> candidate_;
  std::uint32_t candidate_count_ = 0;
  std::uint64_t candidate_at_ms_ = 0;
  std::uint64_t latest_ms_ = 0;
  std::optional<MuteState> last_raw_;
  bool saw_known_ = false;
};

}  // namespace velmor::mute
