#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/device_api.h"
#include "formats/facts.h"

namespace velmor::session {

// The facts of a meeting that left no usable facts file, rebuilt from its stored create body.
formats::RecordingFacts facts_from_create_body(const std::string& local_id,
                                               const std::string& account_user_id,
                                               const formats::CreateMeetingRequest& create,
                                               bool private_pending);

// Where a piece that the facts do not know begins: after the track's pieces before it, raised to the
// latest end of a gap or a pause that lies before it.
std::uint64_t repaired_piece_start(const formats::RecordingFacts& facts, formats::Track track,
                                   std::uint32_t n);

// The end of the facts' last piece: the largest start plus duration, 0 without pieces.
std::uint64_t last_piece_end(const formats::RecordingFacts& facts);

// Where the first of the recording's tracks stops: the smallest of the tracks' last piece ends,
// over the tracks that have pieces; 0 without pieces.
std::uint64_t first_track_end(const formats::RecordingFacts& facts);

}  // namespace velmor::session
