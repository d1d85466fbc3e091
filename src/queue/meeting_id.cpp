#include "queue/meeting_id.h"

#include <string>

#include "util/text.h"
#include "util/uuid.h"

namespace velmor::queue {

QueueResult<void> check_meeting_id(std::string_view local_id) {
  if (!is_lower_uuid(local_id)) {
    return unexpected(QueueError::invalid(quoted_for_message(local_id) + " is not a usable meeting id"));
  }
  return {};
}

QueueResult<std::filesystem::path> meeting_folder(const std::filesystem::path& queue_folder,
                                                  std::string_view local_id) {
  TRY(check_meeting_id(local_id));
  return queue_folder / local_id;
}

}  // namespace velmor::queue
