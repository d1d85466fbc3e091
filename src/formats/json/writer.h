#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace velmor::formats {
inline namespace json {

// Builds JSON text in one of the two layouts. The caller says what comes (keys, values,
// brackets); the writer puts the separators, line feeds and indentation.
class Writer {
 public:
  enum class Layout : std::uint8_t { compact, pretty };
  explicit Writer(Layout layout) : pretty_(layout == Layout::pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  // Text; a string that is not valid UTF-8 is written with each bad sequence as U+FFFD, so
  // that the file stays readable.
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void time(UtcTime t);
  // Bytes that are already one JSON value (used for number and literal tokens).
  void raw(std::string_view token);

  // A value that cannot be written; the whole write then fails with this message.
  void fail(std::string message);
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  std::string failure_;
  std::vector<bool> has_members_;  // one per open bracket
  bool pretty_;
  bool after_key_ = false;
};

// The number and time texts, also used by failure messages and tests.
std::string format_f64(double v);  // "3.0", "1e16", "0.00001"; "null" when not finite
std::string format_f32(float v);
// Every digit written out, never an exponent ("2.0", "0.00000015"; "NaN", "inf"): failure messages.
std::string format_positional(double v);
std::string format_time(UtcTime t);                            // "2025-03-01T09:30:00.120Z"

}  // namespace json
}  // namespace velmor::formats
