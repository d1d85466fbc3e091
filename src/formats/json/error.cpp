#include "formats/json/error.h"

namespace velmor::formats {
inline namespace json {

std::string ReadError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string_view ReadError::fault_text() const {
  switch (fault) {
    case ReadFault::syntax:
      return "malformed JSON";
    case ReadFault::missing_field:
      return "missing field";
    case ReadFault::duplicate_field:
      return "duplicate field";
    case ReadFault::unknown_variant:
      return "unknown variant";
    case ReadFault::invalid_type:
      return "invalid type";
    case ReadFault::invalid_value:
      return "invalid value";
    case ReadFault::invalid_length:
      return "invalid length";
    case ReadFault::invalid_time:
      return "invalid date-time";
    case ReadFault::no_matching_form:
      return "no matching form";
  }
  return "malformed JSON";
}

std::string ReadError::loggable() const {
  // Syntax messages, field names, lengths and date-time faults carry nothing of the input's
  // values; the others may quote a found string or number.
  std::string shown;
  switch (fault) {
    case ReadFault::syntax:
    case ReadFault::missing_field:
    case ReadFault::duplicate_field:
    case ReadFault::invalid_length:
    case ReadFault::invalid_time:
    case ReadFault::no_matching_form:
      shown = message;
      break;
    default:
      shown = std::string(fault_text());
  }
  if (!has_position()) return shown;
  return shown + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace json
}  // namespace velmor::formats
