#include "endpoints/endpoints.h"

#include <cstdio>
#include <cstdlib>

#include "util/text.h"

#ifndef VELMOR_SERVER_ADDRESS
#error "VELMOR_SERVER_ADDRESS must name the server the build talks to"
#endif

namespace velmor::endpoints {

std::string_view builtin_address_text() { return VELMOR_SERVER_ADDRESS; }

std::optional<Url> parse_address(std::string_view text) {
  auto url = Url::parse(trim_ascii(text));
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return url;
}

Url server_address() {
  if (auto url = parse_address(builtin_address_text())) return *url;
  if (auto url = Url::parse(builtin_address_text())) return *url;
  std::fputs("the default address is a URL\n", stderr);
  std::abort();
}

Url api_base(const Url& address) { return address.with_segments({"api", "device", "v1"}); }

Url default_address() { return api_base(server_address()); }

}  // namespace velmor::endpoints
