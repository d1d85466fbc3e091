#include "update/version.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace velmor::update {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
int order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_digits = all_digits(a);
  const bool b_digits = all_digits(b);
  if (a_digits && b_digits) {
    // Leading zeros are taken, and the numbers can exceed 64 bits: compare by length, then digits.
    const std::string_view x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (x.size() != y.size()) return order(x.size(), y.size());
    return order(x, y);
  }
  if (a_digits != b_digits) return a_digits ? -1 : 1;
  return order(a, b);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim_ascii(text);
  text = text.substr(0, text.find('+'));
  std::string_view core = text;
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view rest = text.substr(dash + 1);
    while (true) {
      const auto dot = rest.find('.');
      const std::string_view identifier = rest.substr(0, dot);
      if (identifier.empty()) return std::nullopt;
      version.pre_release.emplace_back(identifier);
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = number(core.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return version;
}

int compare(const Version& a, const Version& b) {
  if (int c = order(a.major, b.major)) return c;
  if (int c = order(a.minor, b.minor)) return c;
  if (int c = order(a.patch, b.patch)) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return order(a.pre_release.empty(), b.pre_release.empty());
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  }
  return order(a.pre_release.size(), b.pre_release.size());
}

bool is_outdated(std::string_view version, const std::optional<std::string>& minimum) {
  if (!minimum) return false;
  const auto own = parse_version(version);
  const auto least = parse_version(*minimum);
  return own && least && compare(*own, *least) < 0;
}

}  // namespace velmor::update
