#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace velmor::formats {
inline namespace json {

// Reads RFC 3339 date-time text with any offset and gives the instant in UTC. Accepted: date,
// "T", "t" or a space, time with any number of fraction digits (kept to the nanosecond), then
// "Z", "z", "UTC" in any case, or an offset "+HH:MM"/"-HH:MM". Fraction digits beyond the
// clock's 100-nanosecond tick are dropped. The failure is a short message
// ("input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range").
Result<UtcTime, std::string> parse_time(std::string_view text);

}  // namespace json
}  // namespace velmor::formats
