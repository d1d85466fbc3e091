#pragma once
#include <cstdint>
#include <vector>

#include "capture/records.h"
#include "formats/facts.h"

namespace velmor::session::outages {

// The stretches in which none of the tracks had an input: the overlap of every track's outages
// (each list in time order), an outage that still lasts taken up to `now_ms`. Times stay
// Clock::mono_ms. No track, no stretch.
std::vector<formats::TimeSpan> without_input(const std::vector<std::vector<capture::InputOutage>>& tracks,
                                             std::uint64_t now_ms);

}  // namespace velmor::session::outages
