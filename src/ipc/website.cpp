#include "ipc/website.h"

namespace velmor::ipc {

std::optional<std::string> website_page_url(const endpoints::Url& web_app, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path != "/" && path.starts_with("//")) return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  if (path.find(':') != std::string_view::npos) return std::nullopt;
  auto joined = web_app.join(path);
  if (!joined) return std::nullopt;
  if (joined->host() != web_app.host() || joined->scheme() != web_app.scheme()) return std::nullopt;
  return joined->text();
}

}  // namespace velmor::ipc
