#pragma once
#include <filesystem>
#include <string_view>

#include "queue/error.h"

namespace velmor::queue {

// A local meeting id names the meeting's folder in the queue folder, so it is checked before
// any path is built from it. It is the recording side's own rule, the lower-case UUID every
// meeting is given, so the journal takes no id that the recording side would not make.
// The error shows the id quoted, with escapes, then " is not a usable meeting id".
QueueResult<void> check_meeting_id(std::string_view local_id);

// The meeting's folder inside `queue_folder`; the only way the queue turns an id into a path.
QueueResult<std::filesystem::path> meeting_folder(const std::filesystem::path& queue_folder,
                                                  std::string_view local_id);

}  // namespace velmor::queue
