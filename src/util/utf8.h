#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// The offset of the first byte that does not begin a well-formed UTF-8 sequence, or nothing.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

// The text with every ill-formed sequence (each maximal ill-formed part) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace velmor
