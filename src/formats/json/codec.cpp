#include "formats/json/codec.h"

#include "formats/json/datetime.h"
#include "formats/json/record.h"
#include "util/utf8.h"

namespace velmor::formats {
inline namespace json {
namespace {

constexpr const char* kNotSingleKey = "invalid value: map, expected map with a single key";

}  // namespace

std::string expected_variants(std::span<const std::string_view> names) {
  const auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(text) + "`, expected " + expected_variants(names);
}

std::size_t read_variant(Reader& r, std::span<const std::string_view> names) {
  const auto match = [&](const std::string& text) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    r.fail_last(unknown_variant(text, names), ReadFault::unknown_variant);
  };
  const int c = r.peek();
  if (c == '"') return match(r.read_string());
  if (c == '{') {
    r.begin_object();
    bool first = true;
    std::string key;
    if (!r.next_key(first, key)) r.fail_last(kNotSingleKey, ReadFault::invalid_value);
    const std::size_t index = match(key);
    r.colon();
    const int v = r.peek();
    if (v == 'n') {
      r.read_null();
    } else if (v == '{' && r.mode() == Reader::Mode::parsed && r.unit_from_empty_map()) {
      r.begin_object();
      bool inner_first = true;
      std::string inner;
      if (r.next_key(inner_first, inner))
        r.fail_last("invalid type: map, expected unit", ReadFault::invalid_type);
    } else {
      r.invalid_type("unit");
    }
    if (r.next_key(first, key)) r.fail_last(kNotSingleKey, ReadFault::invalid_value);
    return index;
  }
  if (r.mode() == Reader::Mode::parsed) r.invalid_type("string or map");
  r.expected_value();
}

Result<std::size_t, ReadError> read_variant_argument(const Value& argument,
                                                     std::span<const std::string_view> names) {
  return detail::read_parsed<std::size_t>(argument, false,
                                          [&](Reader& r, std::size_t& out) { out = read_variant(r, names); });
}

void read_fixed_text(Reader& r, std::string_view text) {
  const std::string wanted = "\"" + std::string(text) + "\"";
  if (r.peek() != '"') r.invalid_type(wanted);
  const std::string found = r.read_string();
  if (found != text) r.fail_last("expected " + wanted + ", got \"" + found + "\"", ReadFault::invalid_value);
}

void Codec<std::string>::read(Reader& r, std::string& out) {
  if (r.peek() != '"') r.invalid_type("a string");
  out = r.read_string();
}

void Codec<bool>::read(Reader& r, bool& out) {
  const int c = r.peek();
  if (c != 't' && c != 'f') r.invalid_type("a boolean");
  out = r.read_bool();
}

namespace {

Number read_integer_literal(Reader& r, std::string_view type) {
  const int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) r.invalid_type(type);
  const Number n = r.read_number();
  if (n.kind == Number::Kind::floating) {
    r.fail_last("invalid type: " + Reader::describe(n) + ", expected " + std::string(type),
                ReadFault::invalid_type);
  }
  return n;
}

[[noreturn]] void out_of_range(Reader& r, const Number& n, std::string_view type) {
  r.fail_last("invalid value: " + Reader::describe(n) + ", expected " + std::string(type),
              ReadFault::invalid_value);
}

}  // namespace

std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view type) {
  const Number n = read_integer_literal(r, type);
  if (n.kind == Number::Kind::negative_integer || n.u > max) out_of_range(r, n, type);
  return n.u;
}

std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view type) {
  const Number n = read_integer_literal(r, type);
  if (n.kind == Number::Kind::unsigned_integer) {
    if (n.u > static_cast<std::uint64_t>(max)) out_of_range(r, n, type);
    return static_cast<std::int64_t>(n.u);
  }
  if (n.i < min) out_of_range(r, n, type);
  return n.i;
}

double read_float(Reader& r, std::string_view type) {
  const int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) r.invalid_type(type);
  const Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return static_cast<double>(n.u);
    case Number::Kind::negative_integer:
      return static_cast<double>(n.i);
    case Number::Kind::floating:
      break;
  }
  return n.f;
}

void Codec<UtcTime>::read(Reader& r, UtcTime& out) {
  if (r.peek() != '"') r.invalid_type("an RFC 3339 formatted date and time string");
  const std::string text = r.read_string();
  auto time = parse_time(text);
  if (!time) r.fail_last(time.error(), ReadFault::invalid_time);
  out = *time;
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
  if (!is_valid_utf8(v.native())) {
    w.fail("path contains invalid UTF-8 characters");
    w.null();
    return;
  }
  w.string(v.native());
}

void Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
  if (r.peek() != '"') r.invalid_type("path string");
  out = std::filesystem::path(r.read_string());
}

void Codec<Value>::write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      w.null();
      return;
    case Value::Kind::boolean:
      w.boolean(v.as_bool());
      return;
    case Value::Kind::number: {
      const Number& n = v.as_number();
      switch (n.kind) {
        case Number::Kind::unsigned_integer:
          w.unsigned_integer(n.u);
          return;
        case Number::Kind::negative_integer:
          w.signed_integer(n.i);
          return;
        case Number::Kind::floating:
          w.f64(n.f);
          return;
      }
      return;
    }
    case Value::Kind::string:
      w.string(v.as_string());
      return;
    case Value::Kind::array:
      w.begin_array();
      for (const Value& item : v.as_array()) write(w, item);
      w.end_array();
      return;
    case Value::Kind::object:
      w.begin_object();
      for (const Member& m : v.as_object()) {
        w.key(m.key);
        write(w, m.value);
      }
      w.end_object();
      return;
  }
}

namespace detail {

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_struct_length(std::size_t n, std::string_view name, std::size_t count) {
  return "invalid length " + std::to_string(n) + ", expected struct " + std::string(name) + " with " +
         std::to_string(count) + (count == 1 ? " element" : " elements");
}

Result<TagFound, ReadError> find_tag(const Value& value, std::string_view tag,
                                     std::span<const std::string_view> form_names) {
  const auto failure = [](std::string message, ReadFault fault) {
    return unexpected(ReadError{std::move(message), 0, 0, fault});
  };
  // Refused in this order whatever the order of the keys: no tag or a second one, a tag that is
  // not a text, a text that names no form.
  const Value* found = nullptr;
  Value::Object rest;
  for (const Member& m : value.as_object()) {
    if (m.key != tag) {
      rest.push_back(m);
      continue;
    }
    if (found) return failure(duplicate_field(tag), ReadFault::duplicate_field);
    found = &m.value;
  }
  if (!found) return failure(missing_field(tag), ReadFault::missing_field);
  if (!found->is_string()) {
    return failure("invalid type: " + Reader::describe(*found) + ", expected variant identifier",
                   ReadFault::invalid_type);
  }
  for (std::size_t i = 0; i < form_names.size(); ++i) {
    if (form_names[i] == found->as_string()) return TagFound{i, Value(std::move(rest))};
  }
  return failure(unknown_variant(found->as_string(), form_names), ReadFault::unknown_variant);
}

}  // namespace detail
}  // namespace json
}  // namespace velmor::formats
