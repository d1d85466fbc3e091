#include "queue/meeting_id.h"

#include <fmt/format.h>

#include <string>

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

bool usable_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

QueueResult<void> check_meeting_id(std::string_view local_id) {
  bool usable = !local_id.empty() && local_id.size() <= 64;
  for (char c : local_id) usable = usable && usable_byte(c);
  if (!usable) return unexpected(QueueError::invalid(quoted(local_id) + " is not a usable meeting id"));
  return {};
}

}  // namespace velmor::queue
