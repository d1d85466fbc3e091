#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "formats/enums.h"
#include "formats/json/value.h"
#include "ipc/commands.h"
#include "util/result.h"

namespace velmor::ipc {

// A payload the framework delivered as bytes instead of a JSON object.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

// The arguments of one call: JSON text (an object), or raw bytes, which every command with
// front-end arguments refuses.
using Payload = std::variant<std::string, RawBytes>;

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The front-end arguments of one call, read by the command's table entry.
class Args {
 public:
  using Item = std::variant<std::monostate, bool, double, std::string, formats::Choice, formats::Value>;

  // Reads every argument in table order; the first one that cannot be read is the failure,
  // with the invalid-arguments text. Keys the command does not read are ignored.
  static Result<Args, std::string> read(const CommandSpec& command, const Payload& payload);

  // Each accessor needs an argument of that type in the command's table entry.
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  const std::string& string(std::string_view key) const;
  std::optional<std::string> string_or_null(std::string_view key) const;
  formats::Choice choice(std::string_view key) const;
  // The settings change as the front end sent it, read into a record by the command's body.
  const formats::Value& value(std::string_view key) const;

 private:
  const Item& item(std::string_view key) const;
  std::vector<std::pair<std::string_view, Item>> items_;
};

}  // namespace velmor::ipc
