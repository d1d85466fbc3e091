#pragma once
// The disk side of the model search: the file operations it reaches the disk through, the places
// it looks in, the folders the desktop keeps private, and link resolution with a bound.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/result.h"

namespace velmor::transcribe::found {

// Which table of places and private folders applies; this build uses `desktop` (value 1).
enum class Platform : std::uint8_t { mac = 0, desktop = 1 };

enum class EntryKind : std::uint8_t { file, folder, link, broken_link };

struct FolderEntry {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  EntryKind kind = EntryKind::file;
  std::filesystem::path target;  // a link's stored target, possibly relative
  // The entry's name as the system gave it, for opening it.
  std::string raw_name;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct FileFacts {
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;  // 0 before 1970
  bool is_folder = false;
  bool is_regular = false;
  // What a user cannot set back: the hash cache trusts a digest only while these stay.
  std::uint64_t inode = 0;
  std::uint64_t changed_ms = 0;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

struct HashOutcome {
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
  bool stopped = false;
  std::error_code error;
};

using StopTest = std::function<bool()>;
using HashProgress = std::function<void(std::uint64_t bytes_so_far)>;

// The search's only door to the disk, so tests can refuse what root would read.
class ModelDisk {
 public:
  virtual ~ModelDisk() = default;
  // The stored target when the path itself is a link, none when it is not.
  virtual Result<std::optional<std::filesystem::path>, std::error_code> link_target(
      const std::filesystem::path& path) = 0;
  virtual Result<std::vector<FolderEntry>, std::error_code> list_folder(
      const std::filesystem::path& folder) = 0;
  virtual Result<FileFacts, std::error_code> stat(const std::filesystem::path& path) = 0;
  virtual Result<std::string, std::error_code> read_limited(const std::filesystem::path& path,
                                                            std::uint64_t limit) = 0;
  virtual HashOutcome hash_file(const std::filesystem::path& path, const StopTest& stop,
                                const HashProgress& progress) = 0;
};

// The computer's own file system. Only regular files are opened, and without blocking, so a FIFO
// or a device named like a model never holds the search.
class LocalDisk final : public ModelDisk {
 public:
  Result<std::optional<std::filesystem::path>, std::error_code> link_target(
      const std::filesystem::path& path) override;
  Result<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) override;
  Result<FileFacts, std::error_code> stat(const std::filesystem::path& path) override;
  Result<std::string, std::error_code> read_limited(const std::filesystem::path& path,
                                                    std::uint64_t limit) override;
  HashOutcome hash_file(const std::filesystem::path& path, const StopTest& stop,
                        const HashProgress& progress) override;

  static constexpr std::size_t kHashBlock = 1'048'576;
};

// One row of the table of places where other programs keep speech models.
struct KnownPlace {
  Platform platform = Platform::desktop;
  std::vector<std::string> apps;        // none, one or several app names
  std::optional<std::string> variable;  // the environment variable of the base; none: the home folder
  std::vector<std::string> pieces;
  bool hub_cache = false;
  std::uint32_t level = 0;
};
const std::vector<KnownPlace>& known_places();

struct SearchPlace {
  std::vector<std::string> apps;
  std::filesystem::path folder;
  std::string display;
  bool hub_cache = false;
  bool is_protected = false;
  std::uint32_t level = 0;
  friend bool operator==(const SearchPlace&, const SearchPlace&) = default;
};

// Only variables with a non-blank value are present.
using EnvironmentValues = std::map<std::string, std::string>;

std::vector<std::string> path_words(const std::filesystem::path& path, Platform platform);
std::optional<std::filesystem::path> protected_folder(const std::filesystem::path& home, Platform platform,
                                                      const std::filesystem::path& path);
std::string display_folder(const std::filesystem::path& home, Platform platform,
                           const std::filesystem::path& path);
std::vector<SearchPlace> resolve_places(const std::filesystem::path& home,
                                        const EnvironmentValues& environment, Platform platform,
                                        const std::vector<KnownPlace>& rows);

struct ResolveOutcome {
  enum class Kind : std::uint8_t { resolved, is_protected, denied, failed };
  Kind kind = Kind::failed;
  std::filesystem::path path;
  friend bool operator==(const ResolveOutcome&, const ResolveOutcome&) = default;
};
inline constexpr int kMaxLinks = 16;
ResolveOutcome resolve_links(ModelDisk& disk, const std::filesystem::path& home, Platform platform,
                             const std::filesystem::path& path, bool stop_at_protected);

}  // namespace velmor::transcribe::found
