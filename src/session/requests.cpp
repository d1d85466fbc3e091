#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "session/meta.h"

namespace velmor::session::meta {
namespace {

// One past the highest piece number: numbers can have holes (a continued meeting starts both
// tracks at one number), and the server counts up to the highest.
std::uint32_t piece_count(const formats::RecordingFacts& facts, formats::Track track) {
  if (std::find(facts.tracks.begin(), facts.tracks.end(), track) == facts.tracks.end()) return 0;
  std::optional<std::uint32_t> highest;
  for (const auto& piece : facts.pieces) {
    if (piece.track == track) highest = std::max(highest.value_or(0), piece.n);
  }
  if (!highest) return 0;
  return *highest == std::numeric_limits<std::uint32_t>::max() ? *highest : *highest + 1;
}

}  // namespace

formats::CreateMeetingRequest create_request(const formats::RecordingFacts& facts) {
  formats::CreateMeetingRequest request;
  request.client_meeting_id = facts.local_id;
  request.started_at = facts.started_at;
  request.trigger = facts.trigger;
  request.app = facts.app;
  request.app_surface = facts.surface;
  request.window_title = facts.window_title;
  request.tracks = facts.tracks;
  request.private_ = facts.private_;
  request.app_version = facts.app_version;
  request.os = facts.os;
  return request;
}

formats::FinishRequest finish_request(const formats::RecordingFacts& facts, std::uint64_t end_ms) {
  std::uint64_t end = end_ms;
  for (const auto& piece : facts.pieces) {
    const std::uint64_t piece_end = piece.duration_ms > UINT64_MAX - piece.start_offset_ms
                                        ? UINT64_MAX
                                        : piece.start_offset_ms + piece.duration_ms;
    end = std::max(end, piece_end);
  }
  const UtcTime ended_at = facts.started_at + std::chrono::milliseconds(end);

  formats::FinishRequest request;
  request.ended_at = ended_at;
  request.pieces.mic = piece_count(facts, formats::Track::mic);
  request.pieces.call = piece_count(facts, formats::Track::call);

  auto& meta = request.meta;
  meta.app = facts.app;
  meta.app_surface = facts.surface;
  meta.app_switches = facts.app_switches;
  meta.window_title = facts.window_title;
  meta.started_at = facts.started_at;
  meta.ended_at = ended_at;
  for (const auto& span : facts.mute_timeline) {
    const std::uint64_t to = std::min(span.to_ms, end);
    if (span.from_ms < to) meta.mute_timeline.push_back({span.from_ms, to});
  }
  meta.pauses = facts.pauses;
  if (facts.pause_open && *facts.pause_open < end) meta.pauses.push_back({*facts.pause_open, end});
  meta.gaps = facts.gaps;
  meta.echo_cancelled = false;
  meta.input_device = facts.input_device;
  meta.app_version = facts.app_version;
  meta.os = facts.os;
  return request;
}

}  // namespace velmor::session::meta
