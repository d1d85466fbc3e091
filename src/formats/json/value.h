#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "formats/json/error.h"
#include "util/result.h"

namespace velmor::formats {
inline namespace json {

// A JSON number as the text gave it: an integer literal stays an integer (unsigned, or negative),
// anything with a fraction or an exponent (and "-0", and integers beyond 64 bits) is floating.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // negative_integer
  double f = 0;         // floating

  static Number of_unsigned(std::uint64_t v) { return {Kind::unsigned_integer, v, 0, 0}; }
  static Number of_negative(std::int64_t v) { return {Kind::negative_integer, 0, v, 0}; }
  static Number of_floating(double v) { return {Kind::floating, 0, 0, v}; }
  // The value as a double, whatever its kind (large integers round to the nearest double).
  double as_double() const {
    switch (kind) {
      case Kind::unsigned_integer: return static_cast<double>(u);
      case Kind::negative_integer: return static_cast<double>(i);
      case Kind::floating: return f;
    }
    return f;
  }
  friend bool operator==(const Number&, const Number&) = default;
};

struct Member;

// A parsed JSON value that keeps what records need to see: the order of an object's keys, keys
// given more than once, and whether a number was an integer. Command arguments and the records
// that are read in more than one shape are read from it.
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  explicit Value(bool b);
  explicit Value(Number n);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_string() const { return kind() == Kind::string; }

  // Each accessor needs the matching kind().
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The value of the first member with this key, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// Parses one JSON value (white space around it allowed) by the same rules as the record
// readers: strict syntax, valid UTF-8 in every string, at most 127 levels of nesting.
Result<Value, ReadError> parse_value(std::string_view input);

}  // namespace json
}  // namespace velmor::formats
