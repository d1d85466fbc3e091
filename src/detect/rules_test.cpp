#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/rules.h"

namespace velmor::detect::rules {
namespace {

using formats::CallApp;
using formats::ExtraApp;
using formats::Platform;
using formats::Surface;

const CallRule& rule(std::string_view name) {
  for (const auto& r : call_rules()) {
    if (r.name == name) return r;
  }
  throw std::logic_error("no rule " + std::string(name));
}

WindowObservation seen(std::string exe, std::vector<std::string> titles, std::uint32_t pid,
                       std::uint32_t app_pid = 0) {
  WindowObservation o;
  o.exe = std::move(exe);
  o.titles = std::move(titles);
  o.pid = pid;
  o.app_pid = app_pid ? app_pid : pid;
  o.is_browser = is_browser_exe(o.exe);
  return o;
}

TEST(RuleTable, PatternKinds) {
  struct Case {
    MatchKind kind;
    std::string pattern, text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {MatchKind::MeetTitle, "Meet", "Meet - abc-defg-hij", true},
      {MatchKind::MeetTitle, "Meet", "Meet \u2013 abc-defg-hij", true},
      {MatchKind::MeetTitle, "Meet", "Meet", false},
      {MatchKind::MeetTitle, "Meet", "Meet -", false},
      {MatchKind::MeetTitle, "Meet", "Meet - ", false},
      {MatchKind::MeetTitle, "Meet", "Meet -abc", false},
      {MatchKind::MeetTitle, "Meet", "Meeting", false},
      {MatchKind::MeetTitle, "Meet", "Meeting - abc", false},
      {MatchKind::Contains, " | Microsoft Teams", "Weekly sync | Microsoft Teams", true},
      {MatchKind::Contains, " | Microsoft Teams", " | Microsoft Teams", false},
      // Only the first occurrence counts.
      {MatchKind::Contains, " | Microsoft Teams", " | Microsoft Teams | Microsoft Teams", false},
      {MatchKind::EndsAfterDash, "Zoom", "Standup - Zoom", true},
      {MatchKind::EndsAfterDash, "Zoom", "Standup-Zoom", true},
      {MatchKind::EndsAfterDash, "Zoom", "Standup\u00A0-\u00A0Zoom", true},
      {MatchKind::EndsAfterDash, "Zoom", "Zoom", false},
      {MatchKind::EndsAfterDash, "Zoom", "- Zoom", false},
      {MatchKind::EndsAfterDash, "Zoom", "  - Zoom", false},
      {MatchKind::EndsAfterDash, "Zoom", "Standup Zoom", false},
      {MatchKind::Equals, "Zoom Meeting", "Zoom Meeting", true},
      {MatchKind::Equals, "Zoom Meeting", "zoom meeting", false},
      {MatchKind::StartsWith, "Meeting |", "Meeting | Design review", true},
      {MatchKind::StartsWith, "Meeting |", "A Meeting |", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_matches({c.kind, c.pattern}, c.text), c.matches)
        << static_cast<int>(c.kind) << " '" << c.pattern << "' on '" << c.text << "'";
  }
}

TEST(RuleTable, MeetingAndIdleTitlesOfEachService) {
  struct Case {
    std::string_view rule;
    std::string title;
    bool meeting;
  };
  const std::vector<Case> cases = {
      {"Zoom", "Zoom Meeting", true},
      {"Zoom", "Zoom Webinar", true},
      {"Zoom", "Board - Zoom", true},
      {"Zoom", "Zoom", false},
      {"Zoom", "Zoom Workplace", false},
      {"Zoom", "Home", false},
      {"Zoom", "zoom meeting", false},
      {"Microsoft Teams", "Weekly sync | Microsoft Teams", true},
      // The chat window names its chat, and its title ends like a meeting's: idle wins.
      {"Microsoft Teams", "Chat | Weekly sync | Microsoft Teams", false},
      {"Microsoft Teams", "Calendar | Microsoft Teams", false},
      {"Microsoft Teams", "Microsoft Teams", false},
      {"Webex", "Amira's Personal Room", true},
      {"Webex", "Meeting | Design review", true},
      {"Webex", "Design review - Webex", true},
      {"Webex", "Webex", false},
      {"Webex", "Cisco Webex Meetings", false},
      {"Slack", "Huddle with Sam - Slack", false},
      {"Google Meet", "Meet - abc-defg-hij", true},
      {"Google Meet", "Meet", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_is_meeting(rule(c.rule), normalize_title(c.title)), c.meeting)
        << c.rule << ": " << c.title;
  }
}

TEST(RuleTable, ExecutableNamesIgnoreAsciiCaseOnTheFileNameOnly) {
  struct Case {
    std::string name;
    bool call_exe, browser;
  };
  const std::vector<Case> cases = {
      {"ZOOM", true, false},
      {"/opt/zoom/Zoom", true, false},
      {"teams-for-linux", true, false},
      {"ciscocollabhost", true, false},
      {"firefox-esr", true, true},
      {"vivaldi-bin", true, true},
      {"/usr/bin/chromium", true, true},
      {"chrome.exe", false, false},  // another system's file name is not an app here
      {"zoomer", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_call_executable(c.name), c.call_exe) << c.name;
    EXPECT_EQ(is_browser_exe(file_name(c.name)), c.browser) << c.name;
  }
  EXPECT_TRUE(rule_matches(rule("Zoom"), seen("ZOOM", {}, 1)));
  EXPECT_FALSE(rule_matches(rule("Google Meet"), seen("chrome", {}, 1)));
}

TEST(RuleTable, KnownAppNamesAreExact) {
  EXPECT_EQ(parse_known_app("teams"), KnownAppKind::teams);
  EXPECT_EQ(parse_known_app("browser"), KnownAppKind::browser);
  EXPECT_EQ(parse_known_app("Zoom"), std::nullopt);
  EXPECT_EQ(parse_known_app("meet"), std::nullopt);
  EXPECT_EQ(parse_known_app(""), std::nullopt);
}

TEST(Titles, BrowserTailsAreCutBeforeTheMeetingName) {
  struct Case {
    std::string title;
    std::string stripped;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"Meet - abc-defg-hij - Google Chrome", "Meet - abc-defg-hij", "abc-defg-hij"},
      {"Meet - abc-defg-hij - Google Chrome - Work", "Meet - abc-defg-hij", "abc-defg-hij"},
      // Edge hides a zero-width space in its own name and puts the profile before it.
      {"Meet - abc-defg-hij and 2 more pages - Work - Microsoft\u200B Edge", "Meet - abc-defg-hij",
       "abc-defg-hij"},
      {"Meet \u2013 abc-defg-hij \u2014 Mozilla Firefox", "Meet \u2013 abc-defg-hij", "abc-defg-hij"},
      {"Meet - abc-defg-hij - Chromium - Profile 2", "Meet - abc-defg-hij", "abc-defg-hij"},
      {"Quarterly Review | Microsoft Teams", "Quarterly Review | Microsoft Teams", "quarterly review"},
      {"  Board\u00A0\u00A0Sync - Zoom ", "Board Sync - Zoom", "board sync"},
      {"ÜBERSICHT - Webex - Opera", "ÜBERSICHT - Webex", "übersicht"},
      // A title that only seems to name a profile keeps it.
      {"Planning - Work", "Planning - Work", "planning - work"},
      {"Inbox and 3 more pages - Vivaldi", "Inbox", "inbox"},
      {"Zoom Workplace", "Zoom Workplace", std::nullopt},
      {"Chat | Ops | Microsoft Teams", "Chat | Ops | Microsoft Teams", std::nullopt},
      {"\u200B \u200D\uFEFF\t", "", std::nullopt},
      {"Google Chrome", "Google Chrome", "google chrome"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_browser_name(normalize_title(c.title)), c.stripped) << c.title;
    EXPECT_EQ(derive_title_key(c.title), c.key) << c.title;
  }
}

// --- the engine ---

struct Engine {
  Toggles toggles = kAllOn;
  std::vector<ExtraApp> extra;
  BrowserMemory memory;
  std::vector<session::CallMatch> run(const std::vector<WindowObservation>& observations) {
    return evaluate(observations, Platform::windows, toggles, extra, memory);
  }
};

TEST(Engine, DesktopAppsAreMatchedByExecutableAndNamedByTheirMeetingWindow) {
  Engine engine;
  const auto matches = engine.run(
      {seen("teams-for-linux", {"Chat | Ops | Microsoft Teams", "Quarterly Review | Microsoft Teams"}, 40)});
  ASSERT_EQ(matches.size(), 1u);
  const auto& m = matches[0];
  EXPECT_EQ(m.app_id, "teams-for-linux");
  EXPECT_EQ(m.app_label, "Microsoft Teams");
  EXPECT_EQ(m.window_title, "Quarterly Review | Microsoft Teams");
  EXPECT_EQ(m.title_key, "quarterly review");
  EXPECT_EQ(m.identity, (session::CallIdentity{"quarterly review", std::nullopt}));
  EXPECT_EQ(m.app, CallApp::teams);
  EXPECT_EQ(m.surface, Surface::desktop);
  EXPECT_FALSE(m.ask_first);

  // With only the chat open, the app still holds the microphone: a match without a meeting name.
  const auto chat = engine.run({seen("teams-for-linux", {"Chat | Ops | Microsoft Teams"}, 40)});
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].window_title, std::nullopt);
  EXPECT_EQ(chat[0].title_key, std::nullopt);
  EXPECT_EQ(chat[0].identity, (session::CallIdentity{std::nullopt, std::nullopt}));

  // Two processes of one app: one match, from the first by pid.
  const auto two = engine.run({seen("Zoom", {}, 50), seen("zoom", {"Zoom Meeting"}, 51)});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].app_id, "Zoom");
  EXPECT_EQ(two[0].pid, 50u);
  EXPECT_EQ(two[0].window_title, "Zoom Meeting");
  EXPECT_EQ(two[0].title_key, "zoom meeting");
}

TEST(Engine, SwitchesOffTheDesktopAppButNotItsMeetingsInABrowser) {
  const std::vector<WindowObservation> poll = {seen("Zoom", {"Zoom Meeting"}, 50),
                                               seen("chrome", {"Board - Zoom - Google Chrome"}, 60)};
  for (const bool by_setting : {false, true}) {
    Engine engine;
    if (by_setting) {
      engine.extra = {{Platform::windows, "known:zoom", "", false}};
    } else {
      engine.toggles[static_cast<std::size_t>(KnownAppKind::zoom)] = false;
    }
    const auto matches = engine.run(poll);
    ASSERT_EQ(matches.size(), 1u) << by_setting;
    EXPECT_EQ(matches[0].app_id, "chrome");
    EXPECT_EQ(matches[0].app, CallApp::zoom);
    EXPECT_EQ(matches[0].surface, Surface::browser);
  }
  // "known:zoom" for the other platform, or on, leaves Zoom on.
  for (const auto& entry :
       {ExtraApp{Platform::mac, "known:zoom", "", false}, ExtraApp{Platform::windows, "known:zoom", "", true},
        ExtraApp{Platform::windows, "known:Zoom", "", false}}) {
    Engine engine;
    engine.extra = {entry};
    EXPECT_EQ(engine.run(poll).size(), 2u) << entry.app_id;
  }
}

TEST(Engine, MeetInABrowserGivesTheSameNameWhateverTheBrowserAdds) {
  for (const auto* title :
       {"Meet - abc-defg-hij - Google Chrome", "Meet - abc-defg-hij - Google Chrome - Work",
        "Meet - abc-defg-hij and 3 more pages - Work - Microsoft\u200B Edge"}) {
    Engine engine;
    const auto matches = engine.run({seen("msedge", {"Inbox", title}, 70)});
    ASSERT_EQ(matches.size(), 1u) << title;
    EXPECT_EQ(matches[0].app_label, "Google Meet");
    EXPECT_EQ(matches[0].app, CallApp::meet);
    EXPECT_EQ(matches[0].title_key, "abc-defg-hij") << title;
    EXPECT_EQ(matches[0].window_title, title);
  }
}

TEST(Engine, ABrowserKeepsItsMeetingWhileItHoldsTheMicrophone) {
  Engine engine;
  const auto first = engine.run({seen("chrome", {"Meet - abc-defg-hij - Google Chrome"}, 71, 70)});
  ASSERT_EQ(first.size(), 1u);
  // The user looks at another tab; a second renderer of the same browser joins.
  const auto later = engine.run(
      {seen("chrome", {"Inbox - Google Chrome"}, 71, 70), seen("chrome", {"Inbox - Google Chrome"}, 72, 70)});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], first[0]);
  // No process of the browser records any more: the memory goes.
  EXPECT_TRUE(engine.run({}).empty());
  EXPECT_TRUE(engine.memory.empty());
  EXPECT_TRUE(engine.run({seen("chrome", {"Inbox - Google Chrome"}, 71, 70)}).empty());
}

TEST(Engine, ExtraAppsMatchByExecutableAndABrowserOneIsAskedAbout) {
  Engine engine;
  engine.extra = {{Platform::windows, "CHROME", "  ", true},
                  {Platform::windows, "jitsi", "Jitsi", true},
                  {Platform::windows, "off", "Off", false}};
  const auto matches = engine.run({seen("chrome", {"Inbox - Google Chrome"}, 80), seen("jitsi", {}, 81),
                                   seen("jitsi", {}, 82), seen("off", {}, 83)});
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].app_id, "chrome");
  EXPECT_EQ(matches[0].app_label, "chrome");  // a blank name shows the executable
  EXPECT_TRUE(matches[0].ask_first);
  EXPECT_EQ(matches[0].surface, Surface::browser);
  EXPECT_EQ(matches[0].app, CallApp::other);
  EXPECT_EQ(matches[0].window_title, std::nullopt);
  EXPECT_EQ(matches[1].app_id, "jitsi");
  EXPECT_EQ(matches[1].app_label, "Jitsi");
  EXPECT_FALSE(matches[1].ask_first);
  EXPECT_EQ(matches[1].pid, 81u);
  EXPECT_TRUE(engine.memory.empty());
}

TEST(Engine, NothingMatchesAZeroWidthTitleOrAnUnknownApp) {
  Engine engine;
  EXPECT_TRUE(
      engine.run({seen("chrome", {"\u200B\u200C \uFEFF"}, 90), seen("obs", {"Zoom Meeting"}, 91)}).empty());
}

TEST(NewApps, ReportsWhatNoRuleOrExtraAppExplains) {
  const std::vector<WindowObservation> poll = {
      seen("Zoom", {}, 10),
      seen("chrome", {"Meet - abc-defg-hij - Google Chrome"}, 20),
      seen("firefox", {"Inbox - Mozilla Firefox"}, 30),
      seen("obs", {}, 40),
      seen("OBS", {}, 41),
      seen("listed", {}, 50),
      seen("", {}, 60),
  };
  const std::vector<ExtraApp> extra = {{Platform::windows, "LISTED", "Listed", false},
                                       {Platform::mac, "obs", "OBS", true}};
  EXPECT_EQ(find_new_apps(poll, Platform::windows, extra),
            (std::vector<formats::SeenApp>{{"firefox", "firefox"}, {"obs", "obs"}}));
}

TEST(Engine, PackagedNamesOfAppsAndBrowsersAreMatched) {
  BrowserMemory memory;
  const auto matches = evaluate(
      {seen("zoom", {"Zoom Meeting"}, 5), seen("firefox-esr", {"Meet - abc-defg-hij — Mozilla Firefox"}, 6)},
      Platform::windows, kAllOn, {}, memory);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].app, CallApp::zoom);
  EXPECT_EQ(matches[0].app_id, "zoom");
  EXPECT_EQ(matches[1].app, CallApp::meet);
  EXPECT_EQ(matches[1].surface, Surface::browser);
}

}  // namespace
}  // namespace velmor::detect::rules
