#include "formats/json/value.h"

#include "formats/json/reader.h"

namespace velmor::formats {
inline namespace json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Result<Value, ReadError> parse_value(std::string_view input) {
  Reader r(input);
  try {
    Value v = r.read_value();
    r.finish();
    return v;
  } catch (ReadFailure& failure) {
    return unexpected(std::move(failure.error));
  }
}

}  // namespace json
}  // namespace velmor::formats
