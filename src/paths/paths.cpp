#include "paths/paths.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace velmor::paths {
namespace {

Result<std::filesystem::path, std::string> base_folder(const Environment& env, const std::string& variable,
                                                        const char* home_relative, std::string_view what) {
  if (auto value = env(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  auto home = env("HOME");
  if (!home || home->empty() || home->front() != '/') {
    return unexpected("the " + std::string(what) + " folder is missing: neither " + variable +
                      " nor HOME names an absolute folder");
  }
  return std::filesystem::path(*home) / home_relative;
}

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

Result<Paths, std::string> resolve(const Environment& env) {
  const auto data = TRY(base_folder(env, "XDG_DATA_HOME", ".local/share", "application data"));
  const auto state = TRY(base_folder(env, "XDG_STATE_HOME", ".local/state", "application log"));
  Paths paths;
  paths.data_dir = normalize_lexically(data / kAppId);
  paths.queue_dir = paths.data_dir / "queue";
  paths.queue_db = paths.data_dir / "queue.sqlite3";
  paths.prefs_file = paths.data_dir / "prefs.json";
  paths.log_dir = normalize_lexically(state / kAppId / "logs");
  return paths;
}

std::filesystem::path join_or_absolute(const std::filesystem::path& base, const std::filesystem::path& path) {
  if (path.is_absolute()) return normalize_lexically(path);
  return normalize_lexically(base / path);
}

std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  const std::string text = path.string();
  const bool rooted = !text.empty() && text.front() == '/';
  std::vector<std::string_view> names;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return std::filesystem::path(out);
}

}  // namespace velmor::paths
