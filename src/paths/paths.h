#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace velmor::paths {

inline constexpr const char* kAppId = "com.velmor.desktop";

// The program's places. Resolving creates nothing on disk: the data folder appears with the
// first save of the preferences or the opening of the journal, the log folder with the log.
struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path queue_dir;
  std::filesystem::path queue_db;
  std::filesystem::path prefs_file;
  std::filesystem::path log_dir;

  bool operator==(const Paths&) const = default;
};

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment process_environment();

// Data: $XDG_DATA_HOME (else ~/.local/share), logs: $XDG_STATE_HOME (else ~/.local/state),
// each then the application id; a relative XDG value is ignored, as the XDG rules say.
Result<Paths, std::string> resolve(const Environment& env = process_environment());

// The path itself when absolute, else joined onto `base`; normalized either way.
std::filesystem::path join_or_absolute(const std::filesystem::path& base, const std::filesystem::path& path);

// "." dropped, ".." removing the name before it, never the root; surplus ".." at the start
// of a relative path vanish. The file system is never consulted.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

}  // namespace velmor::paths
