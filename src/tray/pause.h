#pragma once
#include <cstdint>

#include "util/clock.h"

// When a pause of automatic recording that the user picks in the popover ends.
namespace velmor::tray::pause {

enum class PauseChoice : std::uint8_t { hour = 0, tomorrow = 1, indefinite = 2 };

// The instant that stands for "until I turn it back on": 9999-12-31T23:59:59Z.
UtcTime indefinite_end();

// The UTC instant at which the pause ends. `now` is read once by the caller; "tomorrow" is the
// next local midnight by the time zone's rules for that night (the first of a midnight that
// happens twice, now + 24 h for one that never happens).
UtcTime paused_until(PauseChoice choice, UtcTime now);

}  // namespace velmor::tray::pause
