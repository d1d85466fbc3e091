#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::update {

// A version as MAJOR.MINOR.PATCH with optional pre-release identifiers; build metadata is not kept.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  bool operator==(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence, build metadata ignored: negative, zero or positive.
int compare(const Version& a, const Version& b);

// True only when both texts read as versions and `version` ranks below `minimum`; a malformed
// minimum from the server therefore never asks for an update.
bool is_outdated(std::string_view version, const std::optional<std::string>& minimum);

}  // namespace velmor::update
