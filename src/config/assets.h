#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The front end carried inside the program, answered by request path.
namespace velmor::config::assets {

struct Asset {
  std::string path;  // the table key that answered
  std::string mime_type;
  std::string body;  // decompressed
};

// The stored file under exactly this key, decompressed; nothing when there is none or it
// cannot be decompressed.
std::optional<Asset> get(std::string_view key);

// A page request: one trailing and one leading "/" removed, an empty path meaning the page;
// then the path itself, the path with ".html", the path with "/index.html" and finally
// "/index.html", so a page never sees a missing page.
std::optional<Asset> resolve(std::string_view request_path);

std::vector<std::string> keys();

}  // namespace velmor::config::assets
