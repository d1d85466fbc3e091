#include "ipc/args.h"

#include <stdexcept>

#include "formats/json/codec.h"
#include "formats/json/reader.h"

namespace velmor::ipc {
namespace {

using formats::Value;

std::string invalid_type(const Value& found, std::string_view wanted) {
  return "invalid type: " + formats::Reader::describe(found) + ", expected " + std::string(wanted);
}

// One argument from its JSON value (nullptr when the key is missing); the reason on failure.
Result<Args::Item, std::string> read_item(const CommandSpec& command, const ArgSpec& arg,
                                          const Value* found) {
  if (found == nullptr) {
    if (arg.type == ArgType::string_or_null) return Args::Item{};
    return unexpected("command " + std::string(command.name) + " missing required key " +
                      std::string(arg.key));
  }
  switch (arg.type) {
    case ArgType::boolean:
      if (found->kind() != Value::Kind::boolean) return unexpected(invalid_type(*found, "a boolean"));
      return Args::Item{found->as_bool()};
    case ArgType::number:
      if (found->kind() != Value::Kind::number) return unexpected(invalid_type(*found, "f64"));
      return Args::Item{found->as_number().as_double()};
    case ArgType::string:
      if (!found->is_string()) return unexpected(invalid_type(*found, "a string"));
      return Args::Item{found->as_string()};
    case ArgType::string_or_null:
      if (found->is_null()) return Args::Item{};
      if (!found->is_string()) return unexpected(invalid_type(*found, "a string"));
      return Args::Item{found->as_string()};
    case ArgType::choice: {
      auto choice = formats::read_enum_argument<formats::Choice>(*found);
      if (!choice) return unexpected(choice.error().message);
      return Args::Item{*choice};
    }
    case ArgType::settings_change:
      return Args::Item{*found};
  }
  return unexpected(std::string("unknown argument type"));
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

Result<Args, std::string> Args::read(const CommandSpec& command, const Payload& payload) {
  Args args;
  if (command.args.empty()) return args;
  if (std::holds_alternative<RawBytes>(payload)) {
    const auto& first = command.args.front();
    return unexpected(invalid_args(command.name, first.key,
                                   "command " + std::string(command.name) + " expected a value for key " +
                                       std::string(first.key) + " but the IPC call used a bytes payload"));
  }
  auto parsed = formats::parse_value(std::get<std::string>(payload));
  if (!parsed) return unexpected(invalid_args(command.name, command.args.front().key, parsed.error().text()));
  for (const auto& arg : command.args) {
    auto item = read_item(command, arg, parsed->find(arg.key));
    if (!item) return unexpected(invalid_args(command.name, arg.key, item.error()));
    args.items_.emplace_back(arg.key, std::move(*item));
  }
  return args;
}

const Args::Item& Args::item(std::string_view key) const {
  for (const auto& [name, item] : items_) {
    if (name == key) return item;
  }
  throw std::logic_error("the command reads no argument " + std::string(key));
}

bool Args::boolean(std::string_view key) const { return std::get<bool>(item(key)); }
double Args::number(std::string_view key) const { return std::get<double>(item(key)); }
const std::string& Args::string(std::string_view key) const { return std::get<std::string>(item(key)); }
std::optional<std::string> Args::string_or_null(std::string_view key) const {
  const auto& found = item(key);
  if (std::holds_alternative<std::monostate>(found)) return std::nullopt;
  return std::get<std::string>(found);
}
formats::Choice Args::choice(std::string_view key) const { return std::get<formats::Choice>(item(key)); }
const formats::Value& Args::value(std::string_view key) const { return std::get<formats::Value>(item(key)); }

}  // namespace velmor::ipc
