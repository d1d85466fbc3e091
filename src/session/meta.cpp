#include "session/meta.h"

#include <system_error>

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
  auto folder = meeting_folder(queue_folder, local_id);
  if (!folder) return;
  std::error_code error;
  std::filesystem::remove(*folder / "facts.json", error);
  if (error && error != std::errc::no_such_file_or_directory) {
    log::warn(kLog, "could not remove a facts file: {}", error.message());
  }
}

}  // namespace velmor::session::meta
