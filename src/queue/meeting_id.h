#pragma once
#include <string_view>

#include "queue/error.h"

namespace velmor::queue {

// A local meeting id names the meeting's folder in the queue folder, so it is checked before
// any path is built from it: 1 to 64 bytes, each an ASCII letter, an ASCII digit, '-' or '_'.
// The error shows the id quoted, with escapes, then " is not a usable meeting id".
QueueResult<void> check_meeting_id(std::string_view local_id);

}  // namespace velmor::queue
