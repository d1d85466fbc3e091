#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::formats {
inline namespace json {

// What kind of fault stopped a read; lets a caller log a failure without the values it found.
enum class ReadFault : std::uint8_t {
  syntax,            // malformed JSON, early end, trailing characters, nesting too deep
  missing_field,     // "missing field `k`"
  duplicate_field,   // "duplicate field `k`"
  unknown_variant,   // "unknown variant `x`, expected ..."
  invalid_type,      // "invalid type: {found}, expected {wanted}"
  invalid_value,     // "invalid value: {found}, expected {wanted}"
  invalid_length,    // "invalid length {n}, expected {wanted}"
  invalid_time,      // a date-time text that is not RFC 3339
  no_matching_form,  // "data did not match any variant of untagged enum {Name}"
};

// A failed read: the reader's message and where it stopped. A read from an already parsed
// value (a command argument) has no position: line and column are then 0.
struct ReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  ReadFault fault = ReadFault::syntax;

  bool has_position() const { return line != 0; }
  // The message, then " at line L column C" when there is a position.
  std::string text() const;
  // Like text(), but without any value taken from the input (a found string or number, an
  // unknown variant): for reads of secrets such as tokens and signed links.
  std::string loggable() const;
  // The fault's name ("invalid type", "missing field", ...).
  std::string_view fault_text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The one way a write can fail: a path that is not valid Unicode.
struct WriteError {
  std::string message;  // "path contains invalid UTF-8 characters"
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

}  // namespace json
}  // namespace velmor::formats
