#include "ipc/website.h"

namespace velmor::ipc {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the address parser reads it: "%2e%2e" is a ".." segment there, "%2F" and "%5C"
// are what they encode.
std::string percent_decoded(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 && hex_digit(path[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

bool stays_on_the_site(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path != "/" && path.starts_with("//")) return false;
  return path.find('\\') == std::string_view::npos && path.find("..") == std::string_view::npos &&
         path.find(':') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> website_page_url(const endpoints::Url& web_app, std::string_view path) {
  if (!stays_on_the_site(path) || !stays_on_the_site(percent_decoded(path))) return std::nullopt;
  auto joined = web_app.join(path);
  if (!joined) return std::nullopt;
  if (joined->host() != web_app.host() || joined->scheme() != web_app.scheme()) return std::nullopt;
  return joined->text();
}

}  // namespace velmor::ipc
