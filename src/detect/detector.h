#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "detect/report.h"
#include "detect/rules.h"
#include "formats/device_api.h"
#include "session/call_match.h"
#include "session/events.h"

// Turns the matches of single polls into calls that start and end: a call is confirmed at its
// second sighting and ends after 15 s without one. Its clock leaves out the time the computer
// slept, so a sleep does not end calls; a prompt memory keeps a call that must be asked about
// from being offered again and again.
namespace velmor::detect::rules {

struct TrackedCall {
  std::string app_id;
  formats::CallApp app = formats::CallApp::unknown;
  std::uint64_t last_seen_ms = 0;
  std::uint32_t sightings = 0;
  bool seen = false;
  bool confirmed = false;
  // The match the session last heard of for this call, once confirmed: a sighting under another
  // process or window title of the same app moves the call there.
  std::optional<session::CallMatch> reported;
  bool operator==(const TrackedCall&) const = default;
};

namespace tracker {
struct Ended {
  std::string app_id;
  std::uint64_t last_seen_ms = 0;
  // Another app's call in the same executable took its place.
  bool switched = false;
  bool operator==(const Ended&) const = default;
};
struct Started {
  session::CallMatch match;
  bool operator==(const Started&) const = default;
};
// A confirmed call was seen under another process or window title of its app.
struct Moved {
  session::CallMatch match;
  bool operator==(const Moved&) const = default;
};
}  // namespace tracker
using TrackerEvent = std::variant<tracker::Ended, tracker::Started, tracker::Moved>;

struct PromptState {
  enum class Tag : std::uint8_t { Asked, Declined, RetryAt };
  Tag tag = Tag::Asked;
  std::uint64_t until_ms = 0;  // for RetryAt
  bool operator==(const PromptState&) const = default;
};
using PromptMemory = std::map<std::string, PromptState>;

struct DetectorTiming {
  std::uint64_t end_after_ms = 15'000;
  // A gap between complete polls longer than this is a sleep; it counts as one poll interval.
  std::uint64_t sleep_gap_ms = 4'000;
  std::uint64_t poll_interval_ms = 2'000;
  std::uint64_t prompt_unanswered_ms = 300'000;
  std::uint64_t prompt_retry_ms = 60'000;
};

bool same_call(const TrackedCall& tracked, const session::CallMatch& match);
// Confirmed calls unseen for `end_after_ms`; before this poll's sightings count.
std::vector<TrackerEvent> expire_unseen(std::vector<TrackedCall>& tracked, std::uint64_t now_ms,
                                        std::uint64_t end_after_ms = 15'000);
// Confirmed calls of the same executable that were not seen in this poll.
std::vector<TrackerEvent> end_same_app(std::vector<TrackedCall>& tracked, const session::CallMatch& match);
std::vector<TrackerEvent> track(std::vector<TrackedCall>& tracked, std::vector<session::CallMatch> matches,
                                std::uint64_t now_ms, std::uint64_t end_after_ms = 15'000);

bool may_prompt(const PromptMemory& memory, const session::CallMatch& match, std::uint64_t now_ms);
void remember_prompt(PromptMemory& memory, const session::CallMatch& match);
void retry_prompt_later(PromptMemory& memory, const session::CallMatch& match, std::uint64_t now_ms,
                        std::uint64_t retry_ms = 60'000);

// The five switches: all on, but for "known:<kind>" entries of this platform that are off.
Toggles toggles_from_settings(formats::Platform platform, const std::vector<formats::ExtraApp>& extra_apps);

// One per program; its owner serialises every call.
class CallDetector {
 public:
  explicit CallDetector(formats::Platform platform, DetectorTiming timing = {});

  void apply_settings(std::vector<formats::ExtraApp> extra_apps);
  // The call starts and ends of one poll, in the order to send them. An incomplete poll changes
  // nothing.
  std::vector<session::SessionEvent> step(const PollReport& report);

  // The ask window was answered: the prompt it showed is taken out; declining remembers it.
  std::optional<session::CallMatch> take_prompt();
  void decline(const std::string& app_id);

  // The last complete poll's matches whose calls started and have not ended.
  std::vector<session::CallMatch> started_matches() const;

  formats::Platform platform() const { return platform_; }
  const Toggles& toggles() const { return toggles_; }
  const std::vector<formats::ExtraApp>& extra_apps() const { return extra_apps_; }
  std::uint64_t offset_ms() const { return offset_ms_; }
  const std::vector<TrackedCall>& tracked() const { return tracked_; }
  const PromptMemory& prompt_memory() const { return prompt_memory_; }
  const std::optional<session::CallMatch>& current_prompt() const { return current_prompt_; }

  static constexpr std::size_t kTimeRingSize = 128;

 private:
  bool active(const session::CallMatch& match) const;
  std::uint64_t real_time(std::uint64_t detector_ms) const;
  void announce(const session::CallMatch& match, std::uint64_t now, std::vector<session::SessionEvent>& out);

  const formats::Platform platform_;
  const DetectorTiming timing_;
  Toggles toggles_ = kAllOn;
  std::vector<formats::ExtraApp> extra_apps_;
  BrowserMemory browser_memory_;
  std::vector<TrackedCall> tracked_;
  std::vector<std::pair<std::string, formats::CallApp>> active_;
  std::vector<session::CallMatch> last_matches_;
  std::optional<std::uint64_t> last_poll_ms_;
  std::uint64_t offset_ms_ = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> time_ring_;
  std::optional<session::CallMatch> current_prompt_;
  std::uint64_t prompt_at_ms_ = 0;
  PromptMemory prompt_memory_;
};

inline CallDetector new_detector(formats::Platform platform) { return CallDetector(platform); }

}  // namespace velmor::detect::rules
