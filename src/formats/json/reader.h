#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/json/error.h"
#include "formats/json/value.h"

namespace velmor::formats {
inline namespace json {

// The cursor that every value reader works on. It reads straight from the input, one token at
// a time, so that the first fault in reading order is the one reported, with its position.
// A failure throws ReadFailure; read_record() turns it into a ReadError and nothing escapes it.
// Custom codecs (see codec.h) use this interface; records never need to.
class Reader {
 public:
  // How enumeration values are accepted. `stream`: a string, or a one-key object with null.
  // `parsed`: the rules for values that were parsed before (command arguments, the fields of a
  // record read in one of several shapes): a string or a one-key map, anything else being the
  // wrong type "string or map"; with `unit_from_empty_map` the one key may also hold {}.
  enum class Mode : std::uint8_t { stream, parsed };

  explicit Reader(std::string_view input, Mode mode = Mode::stream, bool unit_from_empty_map = false)
      : in_(input), mode_(mode), unit_from_empty_map_(unit_from_empty_map) {}

  Mode mode() const { return mode_; }
  bool unit_from_empty_map() const { return unit_from_empty_map_; }

  // Skips white space and answers the next byte without taking it, or -1 at the end.
  int peek();
  void take() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // Failures. `fail_here` points at the next byte (the one peeked), `fail_last` at the last byte
  // taken (the end of the value just read).
  [[noreturn]] void fail_here(std::string message, ReadFault fault = ReadFault::syntax) const;
  [[noreturn]] void fail_last(std::string message, ReadFault fault = ReadFault::syntax) const;
  // "invalid type: {found}, expected {wanted}" for the value that comes next (it is taken).
  [[noreturn]] void invalid_type(std::string_view wanted);
  // "expected value", or the early-end message when nothing follows.
  [[noreturn]] void expected_value();

  // Scalars; each expects its first byte to be next (after peek()).
  std::string read_string();
  Number read_number();
  bool read_bool();
  void read_null();

  // Objects: begin_object() takes `{` (one level deeper); next_key() gives each key in turn, or
  // false once `}` is taken; colon() takes the `:` before the member's value.
  void begin_object();
  bool next_key(bool& first, std::string& key);
  void colon();
  // Arrays: begin_array() takes `[`; next_element() says whether an element follows, or takes
  // `]` and answers false; end_array() takes the `]` of an array read to a fixed length.
  void begin_array();
  bool next_element(bool& first);
  void end_array();

  // A value the caller does not want: checked for well-formed JSON only (strings are scanned
  // for their end, numbers for their syntax); its nesting does not count.
  void skip_value();
  // A value taken in as a tree (its nesting counts).
  Value read_value();
  // Only white space may follow the value.
  void finish();

  // Texts used by failure messages.
  static std::string describe(const Number& n);  // "integer `5`", "floating point `1.5`"
  static std::string describe(const Value& v);   // "null", "map", "string \"x\"", ...
  static std::string describe_string(std::string_view s);

  static constexpr int kMaxDepth = 127;

 private:
  [[noreturn]] void fail_at(std::size_t end, std::string message, ReadFault fault) const;
  void enter();
  void read_ident(std::string_view rest);
  void scan_string(std::string* out);
  void read_escape(std::string* out);
  std::uint16_t read_hex4();
  void scan_number(Number* out);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Mode mode_;
  bool unit_from_empty_map_;
};

// What Reader throws; caught by read_record() and never seen outside the JSON core.
struct ReadFailure {
  ReadError error;
};

}  // namespace json
}  // namespace velmor::formats
