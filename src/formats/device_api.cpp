#include "formats/device_api.h"

namespace velmor::formats {

Value wire_tree(const Wire& wire) {
  Value::Object members;
  members.push_back(Member{"mac", Value(wire.mac)});
  members.push_back(Member{"windows", Value(wire.windows)});
  return Value(std::move(members));
}

}  // namespace velmor::formats
