#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Holds the newest 1.5 s of a track back, so that a mute span, a pause or a stop that is noticed a
// little late still applies to audio that has already arrived. On the microphone track it also
// silences the meeting app's mute spans, with 20 ms ramps on both sides.
namespace velmor::pieces::gate {

inline constexpr std::uint64_t kHoldBack = 72000;  // 1.5 s at 48 kHz
inline constexpr std::uint64_t kMaxBlock = 48000;  // 1 s
inline constexpr std::uint64_t kRamp = 960;        // 20 ms

// A muted stretch; no end while the mute goes on. In ms for set_spans, in positions inside the gate.
struct MuteSpan {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;

  bool operator==(const MuteSpan&) const = default;
};

struct Block {
  std::uint64_t start = 0;  // timeline position of the first sample
  std::vector<float> samples;
};

class Gate {
 public:
  explicit Gate(bool applies_mute, std::uint64_t position = 0);

  void push(std::span<const float> samples);
  void push_zeros(std::uint64_t count);
  // The next block of audio old enough to leave, or nothing.
  std::optional<Block> apply();
  // Replaces the mute spans (given in ms) of a microphone gate; other gates ignore them.
  void set_spans(std::span<const MuteSpan> spans_ms);

  // For the writer's cut.
  void set_pad(std::uint64_t pad) { pad_ = pad; }
  void set_flushing() { flushing_ = true; }
  // Drops up to `count` of the newest samples.
  void drop_back(std::uint64_t count);
  // Starts afresh at `position`; the mute spans stay.
  void reset(std::uint64_t position);

  std::uint64_t input_end() const { return input_end_; }
  std::uint64_t released() const { return released_; }
  std::uint64_t queued() const { return queue_.size() - head_; }
  const std::vector<MuteSpan>& spans() const { return spans_; }

 private:
  void silence(Block& block) const;

  std::vector<float> queue_;
  std::size_t head_ = 0;  // queue_[head_] is the sample at `released_`
  std::vector<MuteSpan> spans_;
  bool applies_mute_;
  std::uint64_t input_end_;
  std::uint64_t released_;
  std::uint64_t pad_ = 0;
  bool flushing_ = false;
};

}  // namespace velmor::pieces::gate
