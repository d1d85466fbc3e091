#pragma once
#include <string>
#include <string_view>

namespace velmor {

// A random (version 4) UUID in its 36-character lower-case form, from the system's random source.
std::string uuid_v4();

// True for exactly 36 characters: lower-case hexadecimal in the 8-4-4-4-12 groups.
bool is_lower_uuid(std::string_view text);

}  // namespace velmor
