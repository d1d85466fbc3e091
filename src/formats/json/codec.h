#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "formats/json/datetime.h"
#include "formats/json/reader.h"
#include "formats/json/value.h"
#include "formats/json/writer.h"
#include "util/clock.h"

namespace velmor::formats {
inline namespace json {

// How one kind of value is written and read. Every key of every record goes through the codec
// of its member's type, so a kind reads the same everywhere. A codec has:
//   static constexpr bool can_fail;                // whether writing it can fail (paths)
//   static void write(Writer&, const T&);
//   static void read(Reader&, T&);                 // throws ReadFailure through the Reader
// Codecs exist for std::string, bool, the integer types, float, double, UtcTime,
// std::filesystem::path, enumerations with an EnumOf, std::optional<X>, std::vector<X>,
// std::array<X, 2> (a pair), std::map<std::string, X> (a map by key text), Value, Fixed<"...">
// and every type with a RecordOf (record.h). A type without one does not compile.
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires {
  Codec<T>::can_fail;
};

// ---- enumerations ----------------------------------------------------------------------------

// The text forms of an enumeration, indexed by the enumerators' values, which therefore run
// from 0 in declaration order:
//   enum class Track : std::uint8_t { mic, call };
//   template <> struct EnumOf<Track> { static constexpr std::string_view names[] = {"mic", "call"}; };
template <class E>
struct EnumOf;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumOf<E>::names;
};

template <Enumeration E>
constexpr std::span<const std::string_view> enum_texts() {
  return std::span<const std::string_view>(EnumOf<E>::names);
}
template <Enumeration E>
constexpr std::string_view enum_text(E value) {
  return EnumOf<E>::names[static_cast<std::size_t>(value)];
}
template <Enumeration E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto names = enum_texts<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "`ar` or `en`", "one of `a`, `b`, `c`", "`PUT`".
std::string expected_variants(std::span<const std::string_view> names);
// "unknown variant `{text}`, expected {expected_variants}".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// Reads an enumeration value by the reader's mode and gives its index in `names`.
std::size_t read_variant(Reader& r, std::span<const std::string_view> names);

// Reads an enumeration from a command argument: a string, or an object with exactly one key
// (the text) holding null. Failures carry the message alone.
Result<std::size_t, ReadError> read_variant_argument(const Value& argument,
                                                     std::span<const std::string_view> names);
template <Enumeration E>
Result<E, ReadError> read_enum_argument(const Value& argument) {
  return static_cast<E>(TRY(read_variant_argument(argument, enum_texts<E>())));
}

template <Enumeration E>
struct Codec<E> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, E value) { w.string(enum_text(value)); }
  static void read(Reader& r, E& out) { out = static_cast<E>(read_variant(r, enum_texts<E>())); }
};

// A key that always holds one fixed text ("PUT"); any other text is refused with
// `expected "PUT", got "..."`.
template <std::size_t N>
struct FixedText {
  char chars[N]{};
  constexpr FixedText(const char (&text)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <FixedText S>
struct Fixed {
  static constexpr std::string_view text = S.view();
  friend bool operator==(Fixed, Fixed) { return true; }
};

void read_fixed_text(Reader& r, std::string_view text);

template <FixedText S>
struct Codec<Fixed<S>> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, Fixed<S>) { w.string(Fixed<S>::text); }
  static void read(Reader& r, Fixed<S>&) { read_fixed_text(r, Fixed<S>::text); }
};

// ---- scalars ---------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void read(Reader& r, std::string& out);
};

template <>
struct Codec<bool> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void read(Reader& r, bool& out);
};

// Reads an integer literal into [min, max]; `type` names it in failures ("u32").
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view type);
std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view type);
double read_float(Reader& r, std::string_view type);

template <class T>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Codec<T> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static void read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       integer_type_name<T>()));
    } else {
      out = static_cast<T>(read_unsigned(r, std::numeric_limits<T>::max(), integer_type_name<T>()));
    }
  }
};

template <>
struct Codec<double> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, double v) { w.f64(v); }
  static void read(Reader& r, double& out) { out = read_float(r, "f64"); }
};

template <>
struct Codec<float> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, float v) { w.f32(v); }
  static void read(Reader& r, float& out) { out = static_cast<float>(read_float(r, "f32")); }
};

template <>
struct Codec<UtcTime> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, UtcTime v) { w.time(v); }
  static void read(Reader& r, UtcTime& out);
};

template <>
struct Codec<std::filesystem::path> {
  static constexpr bool can_fail = true;
  static void write(Writer& w, const std::filesystem::path& v);
  static void read(Reader& r, std::filesystem::path& out);
};

template <>
struct Codec<Value> {
  static constexpr bool can_fail = false;
  static void write(Writer& w, const Value& v);
  static void read(Reader& r, Value& out) { out = r.read_value(); }
};

// ---- containers ------------------------------------------------------------------------------

template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

// null is absent. An optional of an optional keeps null apart from a missing key: null gives
// the outer value holding an absent inner one (a key that can be left out, be null, or hold X).
template <HasCodec X>
struct Codec<std::optional<X>> {
  static constexpr bool can_fail = Codec<X>::can_fail;
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void read(Reader& r, std::optional<X>& out) {
    if (r.peek() == 'n') {
      r.read_null();
      if constexpr (IsOptional<X>::value) {
        out.emplace();
      } else {
        out.reset();
      }
      return;
    }
    out.emplace();
    Codec<X>::read(r, *out);
  }
};

template <HasCodec X>
struct Codec<std::vector<X>> {
  static constexpr bool can_fail = Codec<X>::can_fail;
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<X>::write(w, x);
    w.end_array();
  }
  static void read(Reader& r, std::vector<X>& out) {
    if (r.peek() != '[') r.invalid_type("a sequence");
    r.begin_array();
    out.clear();
    bool first = true;
    while (r.next_element(first)) {
      X x{};
      Codec<X>::read(r, x);
      out.push_back(std::move(x));
    }
  }
};

// A pair: exactly two elements.
template <HasCodec X>
struct Codec<std::array<X, 2>> {
  static constexpr bool can_fail = Codec<X>::can_fail;
  static void write(Writer& w, const std::array<X, 2>& v) {
    w.begin_array();
    Codec<X>::write(w, v[0]);
    Codec<X>::write(w, v[1]);
    w.end_array();
  }
  static void read(Reader& r, std::array<X, 2>& out) {
    if (r.peek() != '[') r.invalid_type("a tuple of size 2");
    r.begin_array();
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!r.next_element(first)) {
        r.fail_last("invalid length " + std::to_string(i) + ", expected a tuple of size 2",
                    ReadFault::invalid_length);
      }
      Codec<X>::read(r, out[i]);
    }
    r.end_array();
  }
};

// A map from any key text to X, a JSON object: written in ascending byte order of its keys (the
// order of std::map over std::string); a key read twice keeps the later value. Unlike a record's
// keys, repeated keys are accepted here: the map's keys are data, not declared names.
template <HasCodec X>
struct Codec<std::map<std::string, X>> {
  static constexpr bool can_fail = Codec<X>::can_fail;
  static void write(Writer& w, const std::map<std::string, X>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<X>::write(w, value);
    }
    w.end_object();
  }
  static void read(Reader& r, std::map<std::string, X>& out) {
    if (r.peek() != '{') r.invalid_type("a map");
    r.begin_object();
    out.clear();
    bool first = true;
    std::string key;
    while (r.next_key(first, key)) {
      r.colon();
      X value{};
      Codec<X>::read(r, value);
      out.insert_or_assign(key, std::move(value));
    }
  }
};

}  // namespace json
}  // namespace velmor::formats
