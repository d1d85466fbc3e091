#include <algorithm>
#include <array>

#include "detect/rules.h"
#include "util/unicode.h"

namespace velmor::detect::rules {
namespace {

using K = MatchKind;
using formats::CallApp;

constexpr std::array<TitlePattern, 1> kMeetMeeting = {{{K::MeetTitle, "Meet"}}};

constexpr std::array<std::string_view, 2> kTeamsExes = {"teams", "teams-for-linux"};
constexpr std::array<TitlePattern, 1> kTeamsMeeting = {{{K::Contains, " | Microsoft Teams"}}};
constexpr std::array<TitlePattern, 12> kTeamsIdle = {{
    {K::Equals, "Microsoft Teams"},
    {K::Equals, "Microsoft Teams (work or school)"},
    {K::StartsWith, "Chat |"},
    {K::StartsWith, "Activity |"},
    {K::StartsWith, "Calendar |"},
    {K::StartsWith, "Teams |"},
    {K::StartsWith, "Files |"},
    {K::StartsWith, "Assignments |"},
    {K::StartsWith, "Settings |"},
    {K::StartsWith, "Calls |"},
    {K::StartsWith, "People |"},
    {K::StartsWith, "Notifications |"},
}};

constexpr std::array<std::string_view, 1> kZoomExes = {"zoom"};
constexpr std::array<TitlePattern, 3> kZoomMeeting = {
    {{K::Equals, "Zoom Meeting"}, {K::Equals, "Zoom Webinar"}, {K::EndsAfterDash, "Zoom"}}};
constexpr std::array<TitlePattern, 3> kZoomIdle = {
    {{K::Equals, "Zoom"}, {K::Equals, "Zoom Workplace"}, {K::Equals, "Home"}}};

constexpr std::array<std::string_view, 2> kWebexExes = {"CiscoCollabHost", "webex"};
constexpr std::array<TitlePattern, 3> kWebexMeeting = {
    {{K::EndsAfterDash, "Webex"}, {K::StartsWith, "Meeting |"}, {K::Contains, "'s Personal Room"}}};
constexpr std::array<TitlePattern, 2> kWebexIdle = {
    {{K::Equals, "Webex"}, {K::Equals, "Cisco Webex Meetings"}}};

constexpr std::array<std::string_view, 1> kSlackExes = {"slack"};

const std::array<CallRule, 5> kRules = {{
    {"Google Meet", {}, kMeetMeeting, {}, CallApp::meet, std::nullopt},
    {"Microsoft Teams", kTeamsExes, kTeamsMeeting, kTeamsIdle, CallApp::teams, KnownAppKind::teams},
    {"Zoom", kZoomExes, kZoomMeeting, kZoomIdle, CallApp::zoom, KnownAppKind::zoom},
    {"Webex", kWebexExes, kWebexMeeting, kWebexIdle, CallApp::webex, KnownAppKind::webex},
    {"Slack", kSlackExes, {}, {}, CallApp::slack, KnownAppKind::slack},
}};

constexpr std::array<std::string_view, 9> kBrowsers = {"chrome",  "google-chrome", "chromium",
                                                       "firefox", "firefox-esr",   "brave",
                                                       "msedge",  "vivaldi-bin",   "opera"};

constexpr std::array<std::string_view, 6> kCallExes = {"zoom",  "teams",           "teams-for-linux",
                                                       "slack", "CiscoCollabHost", "webex"};

bool in_list(std::span<const std::string_view> list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view entry) { return equals_ascii_case(entry, name); });
}

// "Meet", then " - " or " – ", then at least one more byte.
bool meet_title(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() <= prefix.size()) return false;
  auto rest = text.substr(prefix.size());
  if (!rest.starts_with(' ')) return false;
  rest.remove_prefix(1);
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
  } else if (rest.starts_with("\u2013")) {
    rest.remove_prefix(std::string_view("\u2013").size());
  } else {
    return false;
  }
  return rest.size() >= 2 && rest.front() == ' ';
}

// "<name> - <suffix>", with or without spaces around the dash.
bool ends_after_dash(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  const auto before = unicode::trim_end(text.substr(0, text.size() - suffix.size()));
  if (before.empty() || !before.ends_with('-')) return false;
  return !unicode::trim_end(before.substr(0, before.size() - 1)).empty();
}

}  // namespace

std::span<const CallRule> call_rules() { return kRules; }

bool pattern_matches(const TitlePattern& pattern, std::string_view text) {
  switch (pattern.kind) {
    case MatchKind::Equals:
      return text == pattern.text;
    case MatchKind::StartsWith:
      return text.starts_with(pattern.text);
    case MatchKind::Contains: {
      // A title that begins with the text is the app's own window, not a meeting of it.
      const auto at = text.find(pattern.text);
      return at != std::string_view::npos && at > 0;
    }
    case MatchKind::EndsAfterDash:
      return ends_after_dash(text, pattern.text);
    case MatchKind::MeetTitle:
      return meet_title(text, pattern.text);
  }
  return false;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool equals_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_browser_exe(std::string_view name) { return in_list(kBrowsers, name); }

bool is_call_executable(std::string_view path) {
  const auto name = file_name(path);
  return is_browser_exe(name) || in_list(kCallExes, name);
}

std::optional<KnownAppKind> parse_known_app(std::string_view name) {
  return formats::enum_from_text<KnownAppKind>(name);
}

}  // namespace velmor::detect::rules
