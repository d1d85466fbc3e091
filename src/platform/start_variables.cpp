#include "platform/start_variables.h"

#include <array>
#include <cstdlib>
#include <iterator>

extern char** environ;

namespace velmor::platform {
namespace {

// Which of kStartVariables this process set. Written before any thread starts, read after.
std::array<bool, std::size(kStartVariables)> own_set{};

}  // namespace

void set_start_variables() {
  for (std::size_t i = 0; i < std::size(kStartVariables); ++i) {
    const auto& variable = kStartVariables[i];
    if (std::getenv(variable.name) == nullptr && ::setenv(variable.name, variable.value, 0) == 0)
      own_set[i] = true;
  }
}

bool is_own_start_variable(std::string_view entry) {
  for (std::size_t i = 0; i < std::size(kStartVariables); ++i) {
    if (!own_set[i]) continue;
    const std::string_view name = kStartVariables[i].name;
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return true;
  }
  return false;
}

std::vector<std::string> own_start_variables() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::size(kStartVariables); ++i)
    if (own_set[i]) out.emplace_back(kStartVariables[i].name);
  return out;
}

std::vector<std::string> environment_for_other_programs() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!is_own_start_variable(*entry)) out.emplace_back(*entry);
  }
  return out;
}

}  // namespace velmor::platform
