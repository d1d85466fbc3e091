#pragma once
#include <chrono>
#include <string>

#include "formats/device_api.h"

namespace velmor::e2e {

// The app version the scenarios that drive the queue themselves announce to the devserver.
inline constexpr const char* kScenarioAppVersion = "1.4.2";

// The create request of a scenario's two-track meeting, as the recording side sends it.
inline formats::CreateMeetingRequest two_track_meeting(const std::string& id) {
  formats::CreateMeetingRequest create;
  create.client_meeting_id = id;
  create.started_at = UtcTime(std::chrono::seconds(1'767'225'600));
  create.window_title = "Weekly sync";
  create.tracks = {formats::Track::mic, formats::Track::call};
  create.app_version = kScenarioAppVersion;
  create.os.version = "6.1.0";
  return create;
}

}  // namespace velmor::e2e
