#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/report.h"
#include "formats/device_api.h"
#include "formats/enums.h"
#include "formats/prefs.h"
#include "formats/settings_view.h"
#include "platform/audio.h"
#include "session/call_match.h"

// The fixed knowledge of call detection (the meeting services, the browsers, the executables
// that head an application) and the pure functions over it: from the desktop's raw scan to one
// observation per microphone user, and from the observations of one poll to the calls they show.
// Nothing here keeps state but the browser memory that the caller hands in.
namespace velmor::detect::rules {

// How a window-title pattern is compared; bytes, case-sensitive.
enum class MatchKind : std::uint8_t { Equals, StartsWith, Contains, EndsAfterDash, MeetTitle };

struct TitlePattern {
  MatchKind kind = MatchKind::Equals;
  std::string_view text;
};

// The account's switches of the built-in apps, in the enumeration's order.
using formats::KnownAppKind;
using Toggles = std::array<bool, 5>;
inline constexpr Toggles kAllOn = {true, true, true, true, true};
inline bool toggle_on(const Toggles& toggles, KnownAppKind kind) {
  return toggles[static_cast<std::size_t>(kind)];
}

struct CallRule {
  std::string_view name;
  std::span<const std::string_view> exe_names;  // the app's executables here, compared without case
  std::span<const TitlePattern> meeting_titles;
  std::span<const TitlePattern> idle_titles;
  formats::CallApp app = formats::CallApp::other;
  std::optional<KnownAppKind> toggle;
};

// The five meeting services in the order of evaluation: Google Meet, Microsoft Teams, Zoom,
// Webex, Slack.
std::span<const CallRule> call_rules();

bool pattern_matches(const TitlePattern& pattern, std::string_view text);

// The part of a path after the last '/' or '\'.
std::string_view file_name(std::string_view path);
bool equals_ascii_case(std::string_view a, std::string_view b);
bool is_browser_exe(std::string_view name);
// Where the walk to an application's root process stops: a browser or a meeting app.
bool is_call_executable(std::string_view path);
// "teams", "zoom", "webex", "slack", "browser" exactly.
std::optional<KnownAppKind> parse_known_app(std::string_view name);

// --- window titles ---

// Without zero-width characters, with every run of white space one space, none at the ends.
std::string normalize_title(std::string_view title);
// The text before " <sep> <name> <sep> ..." for the last such occurrence of `name`.
std::optional<std::string_view> find_middle_browser_name(std::string_view title, std::string_view name);
// The text before a last separator that is followed only by a profile label.
std::optional<std::string_view> strip_profile(std::string_view title);
// The text before a separator and a browser name at the end; the title unchanged when none fits.
std::string_view strip_end_browser_name(std::string_view title);
// A normalised title without what the browser adds to a page's title.
std::string strip_browser_name(std::string_view normalized);
bool title_is_meeting(const CallRule& rule, std::string_view normalized);
// The meeting's name in lower case, from a title as read; none for an idle title.
std::optional<std::string> derive_title_key(std::string_view title);

// --- the rule engine ---

// What one browser showed last, so its meeting is still known while another tab is in front.
struct BrowserMemoryEntry {
  std::string exe;
  std::uint32_t app_pid = 0;
  session::CallMatch match;
};
using BrowserMemory = std::vector<BrowserMemoryEntry>;

bool rule_matches(const CallRule& rule, const WindowObservation& observation);
const formats::ExtraApp* find_extra_app(const std::vector<formats::ExtraApp>& extra_apps,
                                        formats::Platform platform, std::string_view exe);
void remember_browser_match(BrowserMemory& memory, std::string_view exe, std::uint32_t app_pid,
                            const session::CallMatch& match);
void forget_unseen_browsers(BrowserMemory& memory,
                            const std::vector<std::pair<std::string, std::uint32_t>>& seen);

// The calls that one poll's observations show: desktop apps in table order, then browsers, then
// the account's extra apps.
std::vector<session::CallMatch> evaluate(const std::vector<WindowObservation>& observations,
                                         formats::Platform platform, const Toggles& toggles,
                                         const std::vector<formats::ExtraApp>& extra_apps,
                                         BrowserMemory& memory);
// The apps using the microphone that no rule and no extra app explains, each once.
std::vector<formats::SeenApp> find_new_apps(const std::vector<WindowObservation>& observations,
                                            formats::Platform platform,
                                            const std::vector<formats::ExtraApp>& extra_apps);

// --- the desktop snapshot ---

struct WindowEntry {
  std::string title;
  std::uint32_t pid = 0;
  bool operator==(const WindowEntry&) const = default;
};

// The raw scan of one poll.
struct WindowSnapshot {
  std::vector<platform::AudioSession> mic_sessions;
  std::vector<platform::ProcessEntry> processes;
  // Top of the stacking order first; only windows of candidate processes.
  std::vector<WindowEntry> windows;
  // Both the audio-session scan and the process scan succeeded.
  bool complete = false;
};

using ProcessMap = std::unordered_map<std::uint32_t, platform::ProcessEntry>;
// A later entry with the same pid replaces an earlier one.
ProcessMap process_map(const std::vector<platform::ProcessEntry>& processes);

inline constexpr int kMaxChainSteps = 32;

// The top process of the application that `pid` belongs to: up to the first browser or meeting
// app, then up through parents of the same executable.
std::optional<platform::ProcessEntry> app_root(const ProcessMap& map, std::uint32_t pid);
// One observation per process with an active microphone session, sorted by pid. The program's
// own process, and processes of its executable that descend from it, are left out.
std::vector<WindowObservation> observe_windows(const WindowSnapshot& snapshot, std::uint32_t own_pid);
// The processes whose windows the snapshot must read: every process of an observed application.
std::vector<std::uint32_t> mic_app_processes(const WindowSnapshot& snapshot, std::uint32_t own_pid);

}  // namespace velmor::detect::rules
