#pragma once
// Records described once, read and written by the JSON core.
//
// A record is a plain struct plus a RecordOf specialization that lists its keys in wire order
// with the kind of each (the member's C++ type picks how the value is written and read, see
// codec.h). Everything else comes from the core: key order, null for absent optionals,
// skipping undeclared keys, refusing repeated ones, the array form, the failure texts.
//
//   struct Gap {
//     std::uint64_t from_ms = 0;
//     std::uint64_t to_ms = 0;
//     GapWhy why = GapWhy::sleep;
//     std::optional<std::string> note;
//     bool private_ = false;                       // a default comes from the initializer
//     std::optional<std::optional<UtcTime>> until; // left out / null / a time
//   };
//   template <> struct RecordOf<Gap> {
//     static constexpr auto name = "Gap";         // shown in "struct Gap" failures
//     static constexpr auto keys = Keys{
//         required("fromMs", &Gap::from_ms),      // missing: "missing field `fromMs`"
//         required("toMs", &Gap::to_ms),
//         required("why", &Gap::why),             // an enumeration with an EnumOf<GapWhy>
//         optional("note", &Gap::note),           // missing or null: absent; written as null
//         defaulted("private", &Gap::private_),   // missing: keeps the initializer's value
//         left_out_when_absent("until", &Gap::until),  // not written at all when absent
//     };
//   };
//
//   std::string body = write_compact(gap);           // {"fromMs":0,...}
//   std::string file = write_pretty(gap);            // two-space indent, no final line feed
//   Result<Gap, ReadError> back = read_record<Gap>(body);   // bytes or text
//   if (!back) log::warn(kLog, "...: {}", back.error().text());  // "... at line 1 column 9"
//
// read_only(key) makes a key that is read but never written. A key left out when absent is
// also absent when missing, in the array form too. A key that always holds one text is a
// Fixed<"PUT"> member. Failed reads of secrets are logged with ReadError::loggable(), which
// keeps the fault and position but no value from the input. A record with forms (one JSON
// object whose tag key names the form) is a std::variant of form records:
//
//   struct Ready { RecordMode record_mode = RecordMode::auto_; };
//   struct SignedOut {};
//   template <> struct RecordOf<Ready> { static constexpr auto name = "Ready";
//     static constexpr auto keys = Keys{required("recordMode", &Ready::record_mode)}; };
//   template <> struct RecordOf<SignedOut> { static constexpr auto name = "SignedOut";
//     static constexpr auto keys = Keys{}; };
//   using StatusView = std::variant<SignedOut, Ready>;
//   template <> struct RecordOf<StatusView> {
//     static constexpr auto name = "StatusView";
//     static constexpr auto tag = "kind";         // written first; read from anywhere
//     static constexpr auto forms = Forms{form<SignedOut>("signed_out"), form<Ready>("ready")};
//   };
//
// A record that may also come in other shapes (read in order: the object, then each shape;
// always written as the object) adds `untagged`:
//   static constexpr auto untagged = Shapes{shape(+[](std::string v) { return Wire{v, v}; })};
//
// Read from an already parsed value (command arguments): read_record<T>(const Value&), and
// read_enum_argument<E>(const Value&) for an enumeration argument; their failures carry the
// message alone.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "formats/json/codec.h"
#include "formats/json/error.h"
#include "formats/json/reader.h"
#include "formats/json/value.h"
#include "formats/json/writer.h"
#include "util/result.h"

namespace velmor::formats {
inline namespace json {

template <class T>
struct RecordOf;

enum class Presence : std::uint8_t { required, defaulted, optional };

template <class T, class M>
struct KeyOf {
  std::string_view name;
  M T::*member;
  Presence presence;
  bool written = true;
  bool left_out_when_absent = false;
};

template <class T, class M>
constexpr KeyOf<T, M> required(std::string_view name, M T::*member) {
  return {name, member, Presence::required};
}
template <class T, class M>
constexpr KeyOf<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::defaulted};
}
template <class T, class M>
constexpr KeyOf<T, std::optional<M>> optional(std::string_view name, std::optional<M> T::*member) {
  return {name, member, Presence::optional};
}
template <class T, class M>
constexpr KeyOf<T, std::optional<M>> left_out_when_absent(std::string_view name,
                                                          std::optional<M> T::*member) {
  return {name, member, Presence::defaulted, true, true};
}
template <class T, class M>
constexpr KeyOf<T, M> read_only(KeyOf<T, M> key) {
  key.written = false;
  return key;
}

namespace detail {

template <std::size_t I, class Item>
struct ListItem {
  Item item;
};
template <class Indices, class... Items>
struct List;
template <std::size_t... I, class... Items>
struct List<std::index_sequence<I...>, Items...> : ListItem<I, Items>... {
  static constexpr std::size_t size = sizeof...(Items);
  constexpr List(Items... items) : ListItem<I, Items>{items}... {}  // NOLINT(google-explicit-constructor)
};

// Calls fn(std::integral_constant<std::size_t, I>, item) for each item in order.
template <std::size_t... I, class... Items, class Fn>
constexpr void for_each_indexed(const List<std::index_sequence<I...>, Items...>& list, Fn&& fn) {
  (fn(std::integral_constant<std::size_t, I>{}, static_cast<const ListItem<I, Items>&>(list).item), ...);
}

}  // namespace detail

// The lists a RecordOf holds: its keys, its forms and its other shapes. Each is a plain struct
// of its items rather than a std::tuple, whose deduction and constrained constructors every
// unit that includes a record header would pay for again, once per record.
template <class... K>
struct Keys : detail::List<std::index_sequence_for<K...>, K...> {
  using detail::List<std::index_sequence_for<K...>, K...>::List;
};
template <class... K>
Keys(K...) -> Keys<K...>;

template <class F>
struct FormOf {
  using type = F;
  std::string_view name;
};
template <class F>
constexpr FormOf<F> form(std::string_view name) {
  return {name};
}

template <class S, class T>
struct ShapeOf {
  using source = S;
  T (*convert)(S);
};
template <class S, class T>
constexpr ShapeOf<S, T> shape(T (*convert)(S)) {
  return {convert};
}

template <class... F>
struct Forms : detail::List<std::index_sequence_for<F...>, F...> {
  using detail::List<std::index_sequence_for<F...>, F...>::List;
};
template <class... F>
Forms(F...) -> Forms<F...>;

template <class... S>
struct Shapes : detail::List<std::index_sequence_for<S...>, S...> {
  using detail::List<std::index_sequence_for<S...>, S...>::List;
};
template <class... S>
Shapes(S...) -> Shapes<S...>;

template <class T>
concept Record = requires {
  RecordOf<T>::name;
  RecordOf<T>::keys;
};
template <class T>
concept ShapedRecord = Record<T> && requires {
  RecordOf<T>::untagged;
};
template <class T>
concept TaggedRecord = requires {
  RecordOf<T>::name;
  RecordOf<T>::tag;
  RecordOf<T>::forms;
};

namespace detail {

template <class K>
struct KeyMember;
template <class T, class M>
struct KeyMember<KeyOf<T, M>> {
  using type = M;
};

template <class... K>
constexpr bool keys_can_fail(const Keys<K...>&) {
  return (false || ... || Codec<typename KeyMember<K>::type>::can_fail);
}
template <class L>
constexpr bool keys_can_fail(const L&) {
  static_assert(sizeof(L) == 0, "a record's keys are listed as Keys{...}");
  return false;
}
template <class... F>
constexpr bool forms_can_fail(const Forms<F...>&) {
  return (false || ... || Codec<typename F::type>::can_fail);
}

template <class T>
constexpr bool record_can_fail() {
  return keys_can_fail(RecordOf<T>::keys);
}

template <class T>
void write_keys(Writer& w, const T& record) {
  for_each_indexed(RecordOf<T>::keys, [&](auto, const auto& key) {
    if (!key.written) return;
    const auto& value = record.*(key.member);
    if constexpr (IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
      if (key.left_out_when_absent && !value.has_value()) return;
    }
    w.key(key.name);
    Codec<std::remove_cvref_t<decltype(value)>>::write(w, value);
  });
}

template <class T>
void write_record(Writer& w, const T& record) {
  w.begin_object();
  write_keys(w, record);
  w.end_object();
}

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_struct_length(std::size_t n, std::string_view name, std::size_t count);

// Reads the record's object or array form into `out`, which starts default-constructed (so
// defaulted keys keep their initializers).
template <class T>
void read_fields(Reader& r, T& out, bool allow_array = true) {
  constexpr const auto& keys = RecordOf<T>::keys;
  constexpr std::size_t count = std::remove_cvref_t<decltype(keys)>::size;
  const int c = r.peek();
  if (c == '{') {
    r.begin_object();
    std::array<bool, count> seen{};
    bool first = true;
    std::string key;
    while (r.next_key(first, key)) {
      bool matched = false;
      for_each_indexed(keys, [&](auto index, const auto& k) {
        if (matched || k.name != key) return;
        matched = true;
        if (seen[index]) r.fail_last(duplicate_field(k.name), ReadFault::duplicate_field);
        seen[index] = true;
        r.colon();
        auto& member = out.*(k.member);
        Codec<std::remove_cvref_t<decltype(member)>>::read(r, member);
      });
      if (!matched) {
        r.colon();
        r.skip_value();
      }
    }
    for_each_indexed(keys, [&](auto index, const auto& k) {
      if (!seen[index] && k.presence == Presence::required) {
        r.fail_last(missing_field(k.name), ReadFault::missing_field);
      }
    });
  } else if (c == '[' && allow_array) {
    r.begin_array();
    bool first = true;
    bool ended = false;
    for_each_indexed(keys, [&](auto index, const auto& k) {
      if (!ended) {
        if (r.next_element(first)) {
          auto& member = out.*(k.member);
          Codec<std::remove_cvref_t<decltype(member)>>::read(r, member);
          return;
        }
        ended = true;
      }
      if (k.presence != Presence::defaulted) {
        r.fail_last(invalid_struct_length(index, RecordOf<T>::name, count), ReadFault::invalid_length);
      }
    });
    if (!ended) r.end_array();
  } else {
    r.invalid_type(std::string("struct ") + RecordOf<T>::name);
  }
}

// Reads `T` from a value parsed before, with `read` (a function of Reader& and T&); the
// failure carries the message alone.
template <class T, class Fn>
Result<T, ReadError> read_parsed(const Value& value, bool unit_from_empty_map, Fn&& read) {
  Writer w(Writer::Layout::compact);
  Codec<Value>::write(w, value);
  const std::string text = w.take();
  Reader r(text, Reader::Mode::parsed, unit_from_empty_map);
  try {
    T out{};
    read(r, out);
    r.finish();
    return out;
  } catch (ReadFailure& failure) {
    failure.error.line = 0;
    failure.error.column = 0;
    return unexpected(std::move(failure.error));
  }
}

// The first fault of a form's fields, in the order a record with forms refuses them: a field
// given twice or missing, then a value of the wrong kind, then any other fault of a value (an
// unknown text of an enumeration). Nothing when the fields read.
template <class F>
std::optional<ReadError> form_fault(const Value& rest) {
  std::optional<ReadError> fault;
  std::optional<ReadError> other;
  for_each_indexed(RecordOf<F>::keys, [&](auto, const auto& k) {
    if (fault) return;
    std::size_t given = 0;
    for (const Member& m : rest.as_object()) given += m.key == k.name ? 1 : 0;
    if (given > 1) fault = ReadError{duplicate_field(k.name), 0, 0, ReadFault::duplicate_field};
    if (given == 0 && k.presence == Presence::required) {
      fault = ReadError{missing_field(k.name), 0, 0, ReadFault::missing_field};
    }
  });
  if (fault) return fault;
  for_each_indexed(RecordOf<F>::keys, [&](auto, const auto& k) {
    const Value* value = rest.find(k.name);
    if (fault || value == nullptr) return;
    using M = typename KeyMember<std::remove_cvref_t<decltype(k)>>::type;
    auto read = read_parsed<M>(*value, true, [](Reader& r, M& x) { Codec<M>::read(r, x); });
    if (read) return;
    if (read.error().fault == ReadFault::invalid_type) {
      fault = std::move(read.error());
    } else if (!other) {
      other = std::move(read.error());
    }
  });
  return fault ? fault : other;
}

// The index of the tag's form, and the object without the tag, or the failure.
struct TagFound {
  std::size_t form;
  Value rest;
};
Result<TagFound, ReadError> find_tag(const Value& value, std::string_view tag,
                                     std::span<const std::string_view> form_names);

}  // namespace detail

template <Record T>
requires(!ShapedRecord<T>) struct Codec<T> {
  static constexpr bool can_fail = detail::record_can_fail<T>();
  static void write(Writer& w, const T& v) { detail::write_record(w, v); }
  static void read(Reader& r, T& out) { detail::read_fields(r, out); }
};

template <ShapedRecord T>
struct Codec<T> {
  static constexpr bool can_fail = detail::record_can_fail<T>();
  static void write(Writer& w, const T& v) { detail::write_record(w, v); }
  static void read(Reader& r, T& out) {
    if (r.peek() < 0) r.expected_value();
    const Value value = r.read_value();
    const auto read_object = [](Reader& inner, T& record) { detail::read_fields(inner, record, false); };
    if (value.is_object()) {
      if (auto record = detail::read_parsed<T>(value, false, read_object)) {
        out = std::move(*record);
        return;
      }
    }
    bool done = false;
    detail::for_each_indexed(RecordOf<T>::untagged, [&](auto, const auto& s) {
      if (done) return;
      using S = typename std::remove_cvref_t<decltype(s)>::source;
      auto source =
          detail::read_parsed<S>(value, false, [](Reader& inner, S& x) { Codec<S>::read(inner, x); });
      if (source) {
        out = s.convert(std::move(*source));
        done = true;
      }
    });
    if (!done) {
      r.fail_last(std::string("data did not match any variant of untagged enum ") + RecordOf<T>::name,
                  ReadFault::no_matching_form);
    }
  }
};

template <TaggedRecord V>
struct Codec<V> {
  static constexpr std::size_t kForms = std::remove_cvref_t<decltype(RecordOf<V>::forms)>::size;

  static constexpr std::array<std::string_view, kForms> form_names() {
    std::array<std::string_view, kForms> names{};
    detail::for_each_indexed(RecordOf<V>::forms, [&](auto index, const auto& f) { names[index] = f.name; });
    return names;
  }
  static constexpr std::array<std::string_view, kForms> kNames = form_names();

  static constexpr bool can_fail = detail::forms_can_fail(RecordOf<V>::forms);

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& held) {
          using F = std::remove_cvref_t<decltype(held)>;
          w.begin_object();
          w.key(RecordOf<V>::tag);
          detail::for_each_indexed(RecordOf<V>::forms, [&](auto, const auto& f) {
            if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::type, F>)
              w.string(f.name);
          });
          detail::write_keys(w, held);
          w.end_object();
        },
        v);
  }

  static void read(Reader& r, V& out) {
    if (r.peek() != '{') r.invalid_type(std::string("internally tagged enum ") + RecordOf<V>::name);
    const Value value = r.read_value();
    auto found = detail::find_tag(value, RecordOf<V>::tag, kNames);
    if (!found) r.fail_last(found.error().message, found.error().fault);
    std::optional<ReadError> failure;
    detail::for_each_indexed(RecordOf<V>::forms, [&](auto index, const auto& f) {
      if (index != found->form) return;
      using F = typename std::remove_cvref_t<decltype(f)>::type;
      if (auto fault = detail::form_fault<F>(found->rest)) {
        failure = std::move(*fault);
        return;
      }
      auto record =
          detail::read_parsed<F>(found->rest, true, [](Reader& inner, F& x) { Codec<F>::read(inner, x); });
      if (record) {
        out = V{std::move(*record)};
      } else {
        failure = std::move(record.error());
      }
    });
    if (failure) r.fail_last(failure->message, failure->fault);
  }
};

// ---- the entry points ------------------------------------------------------------------------

// Reads a record (or any value with a codec) from bytes or text; both follow the same rules,
// UTF-8 checked in every string that is taken in. Never gives a partial record.
template <HasCodec T>
Result<T, ReadError> read_record(std::string_view input) {
  Reader r(input);
  try {
    T out{};
    Codec<T>::read(r, out);
    r.finish();
    return out;
  } catch (ReadFailure& failure) {
    return unexpected(std::move(failure.error));
  }
}
template <HasCodec T>
Result<T, ReadError> read_record(std::span<const std::uint8_t> bytes) {
  return read_record<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <HasCodec T>
Result<T, ReadError> read_record(std::span<const std::byte> bytes) {
  return read_record<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// From a value the framework parsed before (a command argument); no line and column.
template <HasCodec T>
Result<T, ReadError> read_record(const Value& parsed) {
  return detail::read_parsed<T>(parsed, false, [](Reader& r, T& out) { Codec<T>::read(r, out); });
}

// Whether writing T can fail (only records that hold a path can). For such records the writers
// answer Result<std::string, WriteError>, for all others the text itself.
template <HasCodec T>
constexpr bool write_can_fail = Codec<T>::can_fail;

template <HasCodec T>
auto write_with(const T& record, Writer::Layout layout) {
  Writer w(layout);
  Codec<T>::write(w, record);
  if constexpr (write_can_fail<T>) {
    if (w.failed()) return Result<std::string, WriteError>(unexpected(WriteError{w.failure()}));
    return Result<std::string, WriteError>(w.take());
  } else {
    return w.take();
  }
}
// No white space at all.
template <HasCodec T>
auto write_compact(const T& record) {
  return write_with(record, Writer::Layout::compact);
}
// Two spaces per level, LF line ends, no line feed after the final bracket.
template <HasCodec T>
auto write_pretty(const T& record) {
  return write_with(record, Writer::Layout::pretty);
}

}  // namespace json
}  // namespace velmor::formats
