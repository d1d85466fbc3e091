#include "formats/json/reader.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "formats/json/writer.h"
#include "util/text.h"
#include "util/utf8.h"

namespace velmor::formats {
inline namespace json {
namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

int Reader::peek() {
  while (pos_ < in_.size() && is_space(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

void Reader::fail_at(std::size_t end, std::string message, ReadFault fault) const {
  // Line and column of the byte before `end`: columns count bytes from 1; at the very start the
  // column is 0.
  ReadError error{std::move(message), 1, 0, fault};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = end - line_start;
  throw ReadFailure{std::move(error)};
}

void Reader::fail_here(std::string message, ReadFault fault) const {
  fail_at(std::min(pos_ + 1, in_.size()), std::move(message), fault);
}

void Reader::fail_last(std::string message, ReadFault fault) const {
  fail_at(pos_, std::move(message), fault);
}

void Reader::expected_value() {
  if (peek() < 0) fail_here("EOF while parsing a value");
  fail_here("expected value");
}

void Reader::invalid_type(std::string_view wanted) {
  std::string found;
  switch (peek()) {
    case 'n':
      read_null();
      found = "null";
      break;
    case 't':
    case 'f':
      found = read_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case '"':
      found = describe_string(read_string());
      break;
    case '[':
      fail_here("invalid type: sequence, expected " + std::string(wanted), ReadFault::invalid_type);
    case '{':
      fail_here("invalid type: map, expected " + std::string(wanted), ReadFault::invalid_type);
    default:
      if (peek() == '-' || is_digit(peek())) {
        found = describe(read_number());
        break;
      }
      expected_value();
  }
  fail_last("invalid type: " + found + ", expected " + std::string(wanted), ReadFault::invalid_type);
}

void Reader::read_ident(std::string_view rest) {
  take();
  for (char want : rest) {
    if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
    if (in_[pos_] != want) {
      ++pos_;
      fail_last("expected ident");
    }
    ++pos_;
  }
}

bool Reader::read_bool() {
  if (peek() == 't') {
    read_ident("rue");
    return true;
  }
  read_ident("alse");
  return false;
}

void Reader::read_null() { read_ident("ull"); }

std::uint16_t Reader::read_hex4() {
  std::uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    const int h = hex_value(in_[pos_]);
    ++pos_;
    if (h < 0) fail_last("invalid escape");
    v = static_cast<std::uint16_t>(v * 16 + h);
  }
  return v;
}

// After the backslash. With `out` the escape is decoded and surrogates must pair up; without
// (a skipped string) only its form is checked.
void Reader::read_escape(std::string* out) {
  if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
  const char c = in_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      const std::uint16_t n = read_hex4();
      if (!out) return;
      if (n >= 0xdc00 && n <= 0xdfff) fail_last("lone leading surrogate in hex escape");
      if (n < 0xd800 || n > 0xdbff) {
        append_utf8(*out, n);
        return;
      }
      if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
      if (in_[pos_] != '\\') {
        ++pos_;
        fail_last("unexpected end of hex escape");
      }
      ++pos_;
      if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
      if (in_[pos_] != 'u') {
        ++pos_;
        fail_last("unexpected end of hex escape");
      }
      ++pos_;
      const std::uint16_t low = read_hex4();
      if (low < 0xdc00 || low > 0xdfff) fail_last("lone leading surrogate in hex escape");
      append_utf8(*out, 0x10000 + ((static_cast<std::uint32_t>(n - 0xd800) << 10) | (low - 0xdc00u)));
      return;
    }
    default:
      fail_last("invalid escape");
  }
  if (out) *out += plain;
}

void Reader::scan_string(std::string* out) {
  take();  // the opening quote
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (out) {
      const std::string_view run = in_.substr(start, pos_ - start);
      if (const auto bad = first_invalid_utf8(run)) {
        pos_ = start + *bad;
        fail_here("invalid unicode code point");
      }
      out->append(run);
    }
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    const char c = in_[pos_++];
    if (c == '"') return;
    if (c == '\\') {
      read_escape(out);
      continue;
    }
    fail_last("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

std::string Reader::read_string() {
  std::string out;
  scan_string(&out);
  return out;
}

void Reader::scan_number(Number* out) {
  const std::size_t start = pos_;
  const bool negative = in_[pos_] == '-';
  if (negative) ++pos_;
  const auto eof_or_invalid = [&] {
    if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
    ++pos_;
    fail_last("invalid number");
  };
  if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
  if (in_[pos_] == '0') {
    ++pos_;
    if (pos_ < in_.size() && is_digit(in_[pos_])) {
      ++pos_;
      fail_last("invalid number");
    }
  } else if (is_digit(in_[pos_])) {
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  } else {
    ++pos_;
    fail_last("invalid number");
  }
  bool floating = false;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    floating = true;
    ++pos_;
    if (pos_ >= in_.size() || !is_digit(in_[pos_])) eof_or_invalid();
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size() || !is_digit(in_[pos_])) eof_or_invalid();
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  const char* first = in_.data() + start;
  const char* last = in_.data() + pos_;
  if (!floating) {
    const char* digits = first + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(digits, last, magnitude);
    if (res.ec == std::errc{}) {
      if (!negative) {
        if (out) *out = Number::of_unsigned(magnitude);
        return;
      }
      // "-0" is floating, like every negative integer beyond 64 bits.
      if (magnitude != 0 &&
          magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        if (out) *out = Number::of_negative(static_cast<std::int64_t>(0 - magnitude));
        return;
      }
    }
  }
  if (!out) return;
  double value = 0;
  const auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars also refuses values that round to a subnormal or to zero; only an overflow
    // fails. The C locale keeps the decimal point a point whatever the user's locale is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    value = strtod_l(std::string(first, last).c_str(), nullptr, c_locale);
  }
  if (!std::isfinite(value)) fail_last("number out of range");
  *out = Number::of_floating(value);
}

Number Reader::read_number() {
  Number n;
  scan_number(&n);
  return n;
}

void Reader::enter() {
  if (depth_ >= kMaxDepth) fail_here("recursion limit exceeded");
  ++depth_;
}

void Reader::begin_object() {
  enter();
  take();
}

void Reader::begin_array() {
  enter();
  take();
}

bool Reader::next_key(bool& first, std::string& key) {
  int c = peek();
  if (c == '}') {
    take();
    --depth_;
    return false;
  }
  if (c < 0) fail_here("EOF while parsing an object");
  if (first) {
    first = false;
  } else {
    if (c != ',') fail_here("expected `,` or `}`");
    take();
    c = peek();
  }
  if (c == '"') {
    key = read_string();
    return true;
  }
  if (c == '}') fail_here("trailing comma");
  if (c < 0) fail_here("EOF while parsing a value");
  fail_here("key must be a string");
}

void Reader::colon() {
  const int c = peek();
  if (c == ':') {
    take();
    return;
  }
  if (c < 0) fail_here("EOF while parsing an object");
  fail_here("expected `:`");
}

bool Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    take();
    --depth_;
    return false;
  }
  if (c < 0) fail_here("EOF while parsing a list");
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_here("expected `,` or `]`");
  take();
  c = peek();
  if (c == ']') fail_here("trailing comma");
  if (c < 0) fail_here("EOF while parsing a value");
  return true;
}

void Reader::end_array() {
  const int c = peek();
  if (c == ']') {
    take();
    --depth_;
    return;
  }
  if (c < 0) fail_here("EOF while parsing a list");
  if (c == ',') {
    take();
    if (peek() == ']') fail_here("trailing comma");
  }
  fail_here("trailing characters");
}

void Reader::skip_value() {
  // Iterative, so that a deeply nested value that is skipped cannot exhaust the stack.
  std::vector<char> open;
  for (;;) {
    // A value.
    switch (peek()) {
      case -1:
        fail_here("EOF while parsing a value");
      case 'n':
        read_null();
        break;
      case 't':
      case 'f':
        read_bool();
        break;
      case '"':
        scan_string(nullptr);
        break;
      case '[':
        take();
        if (peek() == ']') {
          take();
          break;
        }
        open.push_back(']');
        continue;
      case '{':
        take();
        if (peek() == '}') {
          take();
          break;
        }
        open.push_back('}');
        if (peek() != '"') fail_here(peek() < 0 ? "EOF while parsing an object" : "key must be a string");
        scan_string(nullptr);
        colon();
        continue;
      default:
        if (peek() == '-' || is_digit(peek())) {
          scan_number(nullptr);
          break;
        }
        fail_here("expected value");
    }
    // After a value: close what ends here, or go on to the next element or member.
    for (;;) {
      if (open.empty()) return;
      const int c = peek();
      if (c == open.back()) {
        take();
        open.pop_back();
        continue;
      }
      if (c < 0) fail_here(open.back() == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (c != ',') fail_here(open.back() == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      take();
      const int next = peek();
      if (next == open.back()) fail_here("trailing comma");
      if (next < 0) fail_here("EOF while parsing a value");
      if (open.back() == '}') {
        if (next != '"') fail_here("key must be a string");
        scan_string(nullptr);
        colon();
      }
      break;
    }
  }
}

Value Reader::read_value() {
  switch (peek()) {
    case 'n':
      read_null();
      return Value();
    case 't':
    case 'f':
      return Value(read_bool());
    case '"':
      return Value(read_string());
    case '[': {
      begin_array();
      Value::Array items;
      bool first = true;
      while (next_element(first)) items.push_back(read_value());
      return Value(std::move(items));
    }
    case '{': {
      begin_object();
      Value::Object members;
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        colon();
        Value v = read_value();
        members.push_back(Member{std::move(key), std::move(v)});
      }
      return Value(std::move(members));
    }
    default:
      if (peek() == '-' || is_digit(peek())) return Value(read_number());
      expected_value();
  }
}

void Reader::finish() {
  if (peek() >= 0) fail_here("trailing characters");
}

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::negative_integer:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating:
      break;
  }
  return "floating point `" + format_positional(n.f) + "`";
}

std::string Reader::describe_string(std::string_view s) { return "string " + quoted_for_message(s); }

std::string Reader::describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number:
      return describe(v.as_number());
    case Value::Kind::string:
      return describe_string(v.as_string());
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "null";
}

}  // namespace json
}  // namespace velmor::formats
