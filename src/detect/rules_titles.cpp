#include <algorithm>
#include <array>

#include "detect/rules.h"
#include "util/unicode.h"

namespace velmor::detect::rules {
namespace {

// Between the parts of a title: hyphen-minus, em dash or en dash, with a space on each side.
constexpr std::array<std::string_view, 3> kSeparators = {" - ", " \u2014 ", " \u2013 "};
constexpr std::array<std::string_view, 8> kBrowserNames = {
    "Google Chrome", "Microsoft Edge", "Mozilla Firefox", "Brave", "Safari", "Chromium", "Vivaldi", "Opera"};
constexpr std::array<std::string_view, 4> kZeroWidth = {"\u200B", "\u200C", "\u200D", "\uFEFF"};

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_profile_label(std::string_view text) {
  if (text == "Personal" || text == "Work") return true;
  return text.starts_with("Profile ") && all_ascii_digits(text.substr(8));
}

// Cuts " and <n> more page(s)" from the end.
std::string_view strip_tab_count(std::string_view text) {
  const auto at = text.rfind(" and ");
  if (at == std::string_view::npos) return text;
  auto rest = text.substr(at + 5);
  const auto digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return text;
  rest.remove_prefix(digits);
  return rest == " more pages" || rest == " more page" ? text.substr(0, at) : text;
}

// The text before a separator and `name` at the end.
std::optional<std::string_view> before_end_name(std::string_view title, std::string_view name) {
  if (title.size() <= name.size() || !title.ends_with(name)) return std::nullopt;
  const auto rest = title.substr(0, title.size() - name.size());
  for (auto separator : kSeparators) {
    if (rest.ends_with(separator)) return rest.substr(0, rest.size() - separator.size());
  }
  return std::nullopt;
}

// The text before `suffix` when what precedes it ends with `mark` (after white space).
std::optional<std::string_view> cut_app_suffix(std::string_view text, std::string_view suffix, char mark) {
  if (!text.ends_with(suffix)) return std::nullopt;
  const auto before = unicode::trim_end(text.substr(0, text.size() - suffix.size()));
  if (before.empty() || before.back() != mark) return std::nullopt;
  return before.substr(0, before.size() - 1);
}

}  // namespace

std::string normalize_title(std::string_view title) {
  std::string kept;
  kept.reserve(title.size());
  for (std::size_t i = 0; i < title.size();) {
    const auto zero_width = std::find_if(kZeroWidth.begin(), kZeroWidth.end(),
                                         [&](std::string_view z) { return title.substr(i).starts_with(z); });
    if (zero_width != kZeroWidth.end()) {
      i += zero_width->size();
    } else {
      kept.push_back(title[i++]);
    }
  }
  std::string out;
  for (auto piece : unicode::split_at_space(kept)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::optional<std::string_view> find_middle_browser_name(std::string_view title, std::string_view name) {
  auto at = title.rfind(name);
  while (at != std::string_view::npos) {
    const auto before = title.substr(0, at);
    const auto after = title.substr(at + name.size());
    for (auto separator : kSeparators) {
      if (before.size() <= separator.size() || !before.ends_with(separator)) continue;
      const bool separated_after =
          std::any_of(kSeparators.begin(), kSeparators.end(),
                      [&](std::string_view s) { return after.size() > s.size() && after.starts_with(s); });
      if (separated_after) return before.substr(0, before.size() - separator.size());
    }
    if (at == 0) break;
    at = title.rfind(name, at - 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> strip_profile(std::string_view title) {
  for (auto separator : kSeparators) {
    const auto at = title.rfind(separator);
    if (at != std::string_view::npos && is_profile_label(title.substr(at + separator.size()))) {
      return title.substr(0, at);
    }
  }
  return std::nullopt;
}

std::string_view strip_end_browser_name(std::string_view title) {
  for (auto name : kBrowserNames) {
    const auto before = before_end_name(title, name);
    if (!before) continue;
    // Edge writes the profile before its own name.
    if (name == "Microsoft Edge") {
      if (auto without_profile = strip_profile(*before)) return *without_profile;
    }
    return *before;
  }
  return title;
}

std::string strip_browser_name(std::string_view normalized) {
  std::string_view result = normalized;
  const auto chrome = find_middle_browser_name(normalized, "Google Chrome");
  const auto chromium = find_middle_browser_name(normalized, "Chromium");
  if (chrome || chromium) {
    result = chrome && chromium ? (chrome->size() >= chromium->size() ? *chrome : *chromium)
             : chrome           ? *chrome
                                : *chromium;
  } else if (auto without_profile = strip_profile(normalized);
             without_profile && strip_end_browser_name(*without_profile) != *without_profile) {
    result = strip_end_browser_name(*without_profile);
  } else {
    result = strip_end_browser_name(normalized);
  }
  return std::string(unicode::trim(strip_tab_count(result)));
}

bool title_is_meeting(const CallRule& rule, std::string_view normalized) {
  const auto stripped = strip_browser_name(normalized);
  auto matches = [&](const TitlePattern& p) { return pattern_matches(p, stripped); };
  return std::any_of(rule.meeting_titles.begin(), rule.meeting_titles.end(), matches) &&
         std::none_of(rule.idle_titles.begin(), rule.idle_titles.end(), matches);
}

std::optional<std::string> derive_title_key(std::string_view title) {
  const std::string stripped = strip_browser_name(normalize_title(title));
  if (stripped.empty()) return std::nullopt;
  for (const auto& rule : call_rules()) {
    for (const auto& idle : rule.idle_titles) {
      if (pattern_matches(idle, stripped)) return std::nullopt;
    }
  }
  std::string_view name = stripped;
  if (auto cut = cut_app_suffix(name, "Microsoft Teams", '|')) {
    name = *cut;
  } else if (auto zoom = cut_app_suffix(name, "Zoom", '-')) {
    name = *zoom;
  } else if (auto webex = cut_app_suffix(name, "Webex", '-')) {
    name = *webex;
  }
  if (name.size() >= 5 && name.starts_with("Meet ")) {
    if (name.substr(5).starts_with('-')) {
      name.remove_prefix(6);
    } else if (name.substr(5).starts_with("\u2013")) {
      name.remove_prefix(5 + std::string_view("\u2013").size());
    }
  }
  auto key = unicode::to_lower(unicode::trim(name));
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace velmor::detect::rules
