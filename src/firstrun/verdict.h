#pragma once
#include <span>

#include "capture/records.h"
#include "formats/enums.h"

// Whether one track of the first-run test recorded something worth keeping.
namespace velmor::firstrun {

using formats::TrackTestOutcome;

// The microphone needs half a second above -45 dBFS, the call track 300 ms above -55 dBFS,
// counted in windows of a twentieth of a second. Below that, any sample that is not exactly zero
// makes the track silent; only zeros mean the system hands the program nothing at all.
TrackTestOutcome track_verdict(bool is_call, std::span<const capture::AudioChunk> chunks);

}  // namespace velmor::firstrun
