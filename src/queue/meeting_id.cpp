#include "queue/meeting_id.h"

#include <fmt/format.h>

#include <string>

#include "util/uuid.h"

namespace velmor::queue {

namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

QueueResult<void> check_meeting_id(std::string_view local_id) {
  if (!is_lower_uuid(local_id)) {
    return unexpected(QueueError::invalid(quoted(local_id) + " is not a usable meeting id"));
  }
  return {};
}

QueueResult<std::filesystem::path> meeting_folder(const std::filesystem::path& queue_folder,
                                                  std::string_view local_id) {
  if (auto usable = check_meeting_id(local_id); !usable) return unexpected(usable.error());
  return queue_folder / local_id;
}

}  // namespace velmor::queue
