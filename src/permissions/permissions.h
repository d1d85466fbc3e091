#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/enums.h"
#include "formats/payloads.h"
#include "formats/snapshot.h"

// The microphone permission as the user set it, the permission list of the front end and the
// attention codes of the status watch. This system keeps no microphone consent of its own (every
// program may open a PulseAudio source), so the three consent values are always absent here and
// the answer is granted; the rule over the values is kept whole for the day a store exists.
namespace velmor::permissions {

using formats::PermissionKind;
using formats::PermissionState;

// The three consent values in the order they are read: machine-wide, this user's, and this
// user's for programs without a package. An unreadable value is absent.
using ConsentValues = std::array<std::optional<std::string>, 3>;
using ConsentReader = std::function<ConsentValues()>;

// "deny" anywhere wins; every present value "allow" (or none present) is granted; anything else,
// a blank value included, is unknown. Values are trimmed of white space and compared in ASCII
// lower case.
PermissionState consent_from_values(const std::optional<std::string>& machine,
                                    const std::optional<std::string>& user,
                                    const std::optional<std::string>& unpackaged);

// The consent values of this system: none.
ConsentValues no_consent_store();

class Permissions {
 public:
  explicit Permissions(ConsentReader read = no_consent_store) : read_(std::move(read)) {}

  // The microphone from its consent values; every other kind is granted without reading.
  PermissionState microphone_consent(PermissionKind kind) const;
  std::vector<formats::PermissionStateView> states(const std::vector<PermissionKind>& kinds) const;
  // At most one code: "mic_denied" once the first run is done, "first_run_pending" before it
  // while somebody is signed in. `first_run_done` is true also when the preferences cannot be read.
  std::vector<formats::AttentionCode> read_microphone_consent(bool first_run_done, bool signed_in) const;

 private:
  ConsentReader read_;
};

// This system has no settings pane for any permission: the microphone is the user's sound
// settings, which no program opens by a name of its own. Logs that and opens nothing.
void open_microphone_settings(PermissionKind kind);

// The kind's name in log lines: "Microphone", "CallAudio", "Accessibility".
std::string_view debug_name(PermissionKind kind);

// The text without white space at either end, or the default when nothing is left.
std::string text_or_default(std::string_view text, std::string_view fallback);

}  // namespace velmor::permissions
