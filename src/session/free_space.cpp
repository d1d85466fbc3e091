#include <sys/statvfs.h>

#include "session/ports.h"

namespace velmor::session {

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

FreeSpaceProbe folder_free_space(std::filesystem::path folder) {
  return [folder = std::move(folder)]() -> std::optional<std::uint64_t> {
    if (auto free = free_bytes(folder)) return free;
    // The queue folder may not exist yet; its parent is on the same volume.
    if (folder.has_parent_path() && folder.parent_path() != folder) return free_bytes(folder.parent_path());
    return std::nullopt;
  };
}

}  // namespace velmor::session
