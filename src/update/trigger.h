#pragma once
#include <cstdint>
#include <string_view>

namespace velmor::update {

// Why the update task is asked to look at the feed. The runtime sends `Runtime` when the server
// says this build is outdated (queue hold or sign-in) and `Outdated` when the account's minimum
// version is above it; the power side sends `Wake`; a person's check sends `Manual`.
enum class UpdateTrigger : std::uint8_t { Runtime, Outdated, Wake, Manual };

// The reason of one check; its name goes into the log lines.
enum class CheckKind : std::uint8_t { launch, schedule, wake, person, app_outdated, min_version };

constexpr std::string_view check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::launch:
      return "launch";
    case CheckKind::schedule:
      return "schedule";
    case CheckKind::wake:
      return "wake";
    case CheckKind::person:
      return "person";
    case CheckKind::app_outdated:
      return "app_outdated";
    case CheckKind::min_version:
      return "min_version";
  }
  return "launch";
}

}  // namespace velmor::update
