#pragma once
#include <optional>
#include <string>

#include "formats/device_api.h"
#include "formats/enums.h"
#include "session/machine.h"
#include "util/clock.h"

// The values from which the record policy is computed, and the settings values the status view
// shows. One copy lives in the runtime handle behind its own lock.
namespace velmor::runtime {

struct PolicyState {
  std::optional<formats::ConsentLine> consent_line;
  std::optional<UtcTime> paused_until;
  bool settings_known = false;
  bool badge_visible = false;
  bool call_audio_available = true;
  bool private_allowed = true;
  bool first_run_done = true;
  formats::RecordMode record_mode = formats::RecordMode::auto_;
  std::optional<formats::Language> language;
  bool operator==(const PolicyState&) const = default;
};

// Nothing starts by itself until the account's settings are known and the first run is done.
formats::RecordMode effective_mode(const PolicyState& policy);

session::machine::RecordPolicyInputs policy_inputs(const PolicyState& policy);

}  // namespace velmor::runtime
