#pragma once
#include <string>

#include "util/clock.h"

namespace velmor {

// The time as the names of set-aside files carry it: "20250314T091502123Z" for 09:15:02.123 UTC
// on 14 March 2025 (milliseconds truncated).
std::string utc_stamp(UtcTime time);

}  // namespace velmor
