#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "formats/enums.h"

namespace velmor::session {

// What a call shows of the meeting it belongs to: its title and, where the app exposes one,
// the meeting's own id.
struct CallIdentity {
  std::optional<std::string> title;
  std::optional<std::string> meeting_id;
  bool operator==(const CallIdentity&) const = default;
};

// Whether two sightings belong to the same meeting. Meeting ids decide when both sides have
// one; otherwise a missing title matches anything, and a title matches its own continuation
// after a space (an app that appends " | Microsoft Teams" to the same meeting's title).
bool same_identity(const CallIdentity& a, const CallIdentity& b);

// One match of the call-detection rules; equal app ids mean the same running call.
struct CallMatch {
  formats::CallApp app = formats::CallApp::unknown;
  formats::Surface surface = formats::Surface::desktop;
  // The executable's file name of the matched app's root process; the key of a call.
  std::string app_id;
  // The app's display name, stored as the recording's appLabel.
  std::string app_label;
  std::optional<std::string> window_title;
  // The meeting's title without the app's own name; absent when the window shows none.
  std::optional<std::string> title_key;
  std::optional<CallIdentity> identity;
  std::uint32_t pid = 0;
  // In auto mode this call is asked about instead of started.
  bool ask_first = false;
  bool operator==(const CallMatch&) const = default;
};

}  // namespace velmor::session
