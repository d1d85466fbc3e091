#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/enums.h"
#include "formats/facts.h"
#include "session/call_match.h"
#include "session/events.h"
#include "util/clock.h"

// The recording state machine: a pure step from one event to an ordered list of effects, which
// the session controller carries out. It reads time only from the Clock handed to each step.
namespace velmor::session::machine {

inline constexpr std::uint64_t kAskTimeoutMs = 300'000;
inline constexpr std::uint64_t kLengthLimitMs = 28'740'000;  // 479 minutes
inline constexpr std::uint64_t kCallBackWindowMs = 120'000;
inline constexpr std::uint64_t kSleepLimitMs = 600'000;
inline constexpr std::uint64_t kQuickWakeMs = 15'000;
inline constexpr std::uint64_t kResightingWaitMs = 30'000;
inline constexpr std::uint64_t kTakeOverWindowMs = 15'000;

struct RecordPolicyInputs {
  // Until then no detected call is started or asked about.
  std::optional<UtcTime> paused_until;
  // The effective mode: manual until the server settings are known and the first run is done.
  formats::RecordMode mode = formats::RecordMode::manual;
  bool call_audio_available = true;
  bool operator==(const RecordPolicyInputs&) const = default;
};

struct Recording {
  formats::RecordingFacts facts;
  // The call the recording follows; absent for an in-person recording.
  std::optional<CallMatch> call;
  // The call app's microphone state, once known.
  std::optional<bool> muted;
  bool operator==(const Recording&) const = default;
};

namespace state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Recording {
  machine::Recording recording;
  bool operator==(const Recording&) const = default;
};
// The recorded call ended; capture is stopped and the pieces are closed while the machine
// waits for the call to come back.
struct AfterCall {
  machine::Recording recording;
  std::uint64_t call_ended_ms = 0;
  bool operator==(const AfterCall&) const = default;
};
// Cut by sleep or by a crash of an earlier run; waits for the same call to be seen again.
struct Interrupted {
  machine::Recording recording;
  std::optional<std::uint64_t> deadline_ms;
  std::uint64_t end_ms = 0;             // position where the pieces were closed
  std::uint64_t interrupted_at_ms = 0;  // monotonic
  std::uint64_t resume_ms = 0;          // position at which a continuation resumes
  formats::GapWhy gap_why = formats::GapWhy::sleep;
  bool operator==(const Interrupted&) const = default;
};
// Capture stopped because the data folder's disk is full or low on space. The meeting waits for room
// and then goes on with a gap; a stop or the end of its call finishes it with the gap up to then.
struct DiskWait {
  machine::Recording recording;
  std::uint64_t end_ms = 0;  // position where the pieces were closed
  bool operator==(const DiskWait&) const = default;
};
}  // namespace state

using SessionState =
    std::variant<state::Idle, state::Recording, state::AfterCall, state::Interrupted, state::DiskWait>;

// The reason of the gap that a wait for disk space leaves: the recorder could not write.
inline constexpr formats::GapWhy kDiskGapWhy = formats::GapWhy::crash;

struct DeclinedCall {
  enum class Kind : std::uint8_t { UntilCallEnds, Until };
  Kind kind = Kind::UntilCallEnds;
  std::uint64_t until_ms = 0;
  std::string key;
  bool operator==(const DeclinedCall&) const = default;
};

struct StartedCall {
  std::string key;
  std::uint64_t started_at_ms = 0;
  bool operator==(const StartedCall&) const = default;
};

struct Machine {
  // Put here by the start-up handling just before it sends UnfinishedFound; the step takes them.
  std::optional<formats::RecordingFacts> unfinished_facts;
  SessionState state;
  // Empty while nobody is signed in.
  std::string user_id;
  std::string app_version;
  formats::DeviceOs os;
  std::string input_device = formats::kDefaultInputDevice;
  std::vector<CallMatch> active_calls;
  std::vector<StartedCall> started_calls;
  std::vector<DeclinedCall> declined;
  // Every recording the machine finished; late pieces and mute spans still land here. The
  // controller removes an entry when it carries out the meeting's Finish or discards it.
  std::vector<formats::RecordingFacts> finished;
  std::optional<CallMatch> asked_call;
  std::uint64_t asked_at_ms = 0;
  RecordPolicyInputs policy;
  std::uint64_t now_ms = 0;
  UtcTime now{};
  bool queue_full = false;
  bool disk_low = false;
  // The next recording the ask window starts is to be private.
  bool private_next = false;
};

struct RecordingStatus {
  std::string local_id;
  std::string app_label;
  std::optional<std::string> window_title;
  std::uint64_t elapsed_sec = 0;
  bool paused = false;
  bool private_ = false;
  std::optional<bool> muted;
  formats::Trigger trigger = formats::Trigger::manual;
  formats::CallApp app = formats::CallApp::in_person;
  bool operator==(const RecordingStatus&) const = default;
};

enum class Decision : std::uint8_t { Ignore = 0, Ask = 1, Start = 2 };

std::vector<SessionEffect> step(Machine& machine, const SessionEvent& event, const Clock& clock);

// In state Recording only; elapsed_sec is that of the last step.
std::optional<RecordingStatus> status(const Machine& machine);

Decision decide(const Machine& machine, const CallMatch& call);

// The recording of Recording, AfterCall or Interrupted; nothing while Idle.
Recording* current_recording(Machine& machine);
const Recording* current_recording(const Machine& machine);

struct SameCall {
  CallMatch call;
  bool same_app = true;
};

// The first call of `calls` that is the same call as `target`; failing that, when the target
// has a title key, the first that is the same meeting moved to another app or surface.
std::optional<SameCall> find_same_call(const std::vector<CallMatch>& calls, const CallMatch& target);

// The call a recording followed, rebuilt from its facts (a meeting continued after a crash).
CallMatch call_from_facts(const formats::RecordingFacts& facts);

// Updates that arrive while a recording runs or after the machine finished it, found by local
// id: the current recording first, then `finished`. An unknown id is dropped.
void add_mute_spans(Machine& machine, const std::string& local_id,
                    const std::vector<formats::TimeSpan>& spans);
void set_input_device(Machine& machine, const std::string& local_id, const std::string& description);
void add_gap(Machine& machine, const std::string& local_id, std::uint64_t from_ms, std::uint64_t to_ms,
             formats::GapWhy why = formats::GapWhy::sleep);
void add_piece_fact(Machine& machine, const std::string& local_id, const formats::PieceFact& piece);

}  // namespace velmor::session::machine
