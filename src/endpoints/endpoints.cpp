#include "endpoints/endpoints.h"

#include <cstdio>
#include <cstdlib>

#ifndef VELMOR_SERVER_ADDRESS
#error "VELMOR_SERVER_ADDRESS must name the server the build talks to"
#endif

namespace velmor::endpoints {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view builtin_address_text() { return VELMOR_SERVER_ADDRESS; }

std::optional<Url> parse_address(std::string_view text) {
  auto url = Url::parse(trim(text));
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
