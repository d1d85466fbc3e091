#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/enums.h"
#include "formats/json/error.h"
#include "formats/json/record.h"
#include "util/clock.h"
#include "util/result.h"

// The recording facts: what the recording side knows about one recording, kept as facts.json in
// the meeting's folder so that a later run can continue or finish a meeting a crash left open.
namespace velmor::formats {

// Offsets are whole milliseconds from the recording's originMonoMs.
struct TimeSpan {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  bool operator==(const TimeSpan&) const = default;
};

struct Gap {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  GapWhy why = GapWhy::sleep;
  bool operator==(const Gap&) const = default;
};

// From `at_ms` on, the recording went on in a call of this app and surface.
struct AppSwitch {
  std::uint64_t at_ms = 0;
  CallApp app = CallApp::unknown;
  Surface surface = Surface::desktop;
  bool operator==(const AppSwitch&) const = default;
};

struct DeviceOs {
  OsKind name = OsKind::windows;
  std::string version;
  bool operator==(const DeviceOs&) const = default;
};

// The system of the computer this program runs on: "windows" (the kind this build stands in
// for) and the system's version as dot-separated whole numbers, "unknown" when it gives none.
const DeviceOs& running_os();

struct PieceFact {
  Track track = Track::mic;
  std::uint32_t n = 0;
  std::uint64_t start_offset_ms = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const PieceFact&) const = default;
};

// The call that the recording follows now.
struct CurrentCall {
  CallApp app = CallApp::unknown;
  Surface surface = Surface::desktop;
  std::string app_id;
  bool operator==(const CurrentCall&) const = default;
};

inline constexpr const char* kDefaultInputDevice = "Default microphone";

struct RecordingFacts {
  std::string local_id;
  std::string account_user_id;
  UtcTime started_at{};
  std::uint64_t origin_mono_ms = 0;
  Trigger trigger = Trigger::manual;
  CallApp app = CallApp::in_person;
  std::optional<Surface> surface;
  std::optional<std::string> app_id;
  std::optional<CurrentCall> current_call;
  std::string app_label;
  std::optional<std::string> window_title;
  std::optional<std::string> title_key;
  std::vector<Track> tracks;
  bool private_ = false;
  std::vector<AppSwitch> app_switches;
  std::vector<Gap> gaps;
  std::vector<TimeSpan> pauses;
  std::optional<std::uint64_t> pause_open;
  std::vector<TimeSpan> mute_timeline;
  std::string input_device = kDefaultInputDevice;
  std::string app_version;
  // An older file without the key reads as made on the computer that reads it.
  DeviceOs os = running_os();
  std::vector<PieceFact> pieces;
  std::optional<std::uint64_t> call_ended_ms;
  bool paused = false;
  bool operator==(const RecordingFacts&) const = default;
};

template <>
struct RecordOf<TimeSpan> {
  static constexpr auto name = "TimeSpan";
  static constexpr auto keys =
      Keys{required("fromMs", &TimeSpan::from_ms), required("toMs", &TimeSpan::to_ms)};
};

template <>
struct RecordOf<Gap> {
  static constexpr auto name = "Gap";
  static constexpr auto keys =
      Keys{required("fromMs", &Gap::from_ms), required("toMs", &Gap::to_ms), required("why", &Gap::why)};
};

template <>
struct RecordOf<AppSwitch> {
  static constexpr auto name = "AppSwitch";
  static constexpr auto keys = Keys{required("atMs", &AppSwitch::at_ms), required("app", &AppSwitch::app),
                                    required("surface", &AppSwitch::surface)};
};

template <>
struct RecordOf<DeviceOs> {
  static constexpr auto name = "DeviceOs";
  static constexpr auto keys =
      Keys{required("name", &DeviceOs::name), required("version", &DeviceOs::version)};
};

template <>
struct RecordOf<PieceFact> {
  static constexpr auto name = "PieceFact";
  static constexpr auto keys = Keys{required("track", &PieceFact::track), required("n", &PieceFact::n),
                                    required("startOffsetMs", &PieceFact::start_offset_ms),
                                    required("durationMs", &PieceFact::duration_ms)};
};

template <>
struct RecordOf<CurrentCall> {
  static constexpr auto name = "CurrentCall";
  static constexpr auto keys =
      Keys{required("app", &CurrentCall::app), required("surface", &CurrentCall::surface),
           required("appId", &CurrentCall::app_id)};
};

// Every key but the five required ones takes its default when missing, in the array form too
// (an array may end after `tracks`); null is accepted only where the member is optional.
template <>
struct RecordOf<RecordingFacts> {
  static constexpr auto name = "RecordingFacts";
  static constexpr auto keys = Keys{
      required("localId", &RecordingFacts::local_id),
      defaulted("accountUserId", &RecordingFacts::account_user_id),
      required("startedAt", &RecordingFacts::started_at),
      defaulted("originMonoMs", &RecordingFacts::origin_mono_ms),
      required("trigger", &RecordingFacts::trigger),
      required("app", &RecordingFacts::app),
      defaulted("surface", &RecordingFacts::surface),
      defaulted("appId", &RecordingFacts::app_id),
      defaulted("currentCall", &RecordingFacts::current_call),
      defaulted("appLabel", &RecordingFacts::app_label),
      defaulted("windowTitle", &RecordingFacts::window_title),
      defaulted("titleKey", &RecordingFacts::title_key),
      required("tracks", &RecordingFacts::tracks),
      defaulted("private", &RecordingFacts::private_),
      defaulted("appSwitches", &RecordingFacts::app_switches),
      defaulted("gaps", &RecordingFacts::gaps),
      defaulted("pauses", &RecordingFacts::pauses),
      defaulted("pauseOpen", &RecordingFacts::pause_open),
      defaulted("muteTimeline", &RecordingFacts::mute_timeline),
      defaulted("inputDevice", &RecordingFacts::input_device),
      defaulted("appVersion", &RecordingFacts::app_version),
      defaulted("os", &RecordingFacts::os),
      defaulted("pieces", &RecordingFacts::pieces),
      defaulted("callEndedMs", &RecordingFacts::call_ended_ms),
      defaulted("paused", &RecordingFacts::paused),
  };
};

// The compact text is the facts' fingerprint: the file is written again only when it changes.
std::string write_recording_facts_json(const RecordingFacts& facts);
// The form stored in facts.json.
std::string write_recording_facts_pretty(const RecordingFacts& facts);
// The whole content of a facts.json; only white space may follow the record.
Result<RecordingFacts, ReadError> read_recording_facts(std::string_view bytes);

// The most a facts.json may hold: a day-long meeting's pieces, switches and mute spans take well
// under a megabyte; anything beyond this is damage.
inline constexpr std::size_t kMaxFactsBytes = 16 * 1024 * 1024;

}  // namespace velmor::formats
