#include "formats/payloads.h"

namespace velmor::formats {

std::optional<UtcTime> read_server_time(std::string_view body) {
  auto stamp = read_record<Stamp>(body);
  if (!stamp) return std::nullopt;
  return stamp->server_time;
}

}  // namespace velmor::formats
