#include "session/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/uuid.h"

namespace velmor::session::meta {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::session::meta"};

}  // namespace

bool is_meeting_id(std::string_view local_id) { return is_lower_uuid(local_id); }

Result<std::filesystem::path, std::string> meeting_folder(const std::filesystem::path& queue_folder,
                                                          std::string_view local_id) {
  if (!is_meeting_id(local_id)) {
    log::error(kLog, "a meeting id that is not a lower-case uuid was refused as a folder name");
    return unexpected(std::string("not a meeting id"));
  }
  return queue_folder / std::string(local_id);
}

formats::DeviceOs os_version_text() { return formats::running_os(); }

void remove_facts(const std::filesystem::path& queue_folder, std::string_view local_id) {
  if (!meeting_folder(queue_folder, local_id)) return;
  // Where the facts were written: never a file reached through a link swapped in for a folder.
  auto folder =
      held_folder(queue_folder.parent_path()).open(queue_folder.filename() / std::string(local_id), false);
  if (!folder) {
    // A meeting folder that is gone took its facts with it.
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(queue_folder / std::string(local_id), error)))
      log::warn(kLog, "could not remove a facts file: {}", folder.error());
    return;
  }
  if (::unlinkat(folder->get(), "facts.json", 0) != 0 && errno != ENOENT) {
    log::warn(kLog, "could not remove a facts file: {}", std::strerror(errno));
  }
}

}  // namespace velmor::session::meta
