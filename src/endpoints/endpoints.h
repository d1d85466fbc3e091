#pragma once
#include <optional>
#include <string_view>

#include "endpoints/url.h"

// The one server the program talks to, and the places derived from it.
namespace velmor::endpoints {

// The built-in server address, compiled in (the build's VELMOR_SERVER_ADDRESS).
std::string_view builtin_address_text();

// White space trimmed, an absolute URL whose scheme is exactly "http" or "https"; else nothing.
std::optional<Url> parse_address(std::string_view text);

// The built-in address as every user of it forms it; a build whose address is not a URL stops
// the program at the first use.
Url server_address();

// The address with the segments "api", "device", "v1" appended.
Url api_base(const Url& address);

// The API base of the built-in address.
Url default_address();

}  // namespace velmor::endpoints
