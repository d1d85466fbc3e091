#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "session/call_match.h"
#include "session/requests.h"

// What crosses the boundary of the recording state machine: one SessionEvent in, an ordered
// list of SessionEffects out. Monotonic times are Clock::mono_ms values; positions are
// milliseconds from the recording's originMonoMs.
namespace velmor::session {

enum class ControlKind : std::uint8_t { Pause = 0, Resume = 1, Stop = 2 };

namespace event {

struct CallStarted {
  CallMatch call;
  bool operator==(const CallStarted&) const = default;
};
struct CallEnded {
  std::string key;
  std::uint64_t last_seen_ms = 0;
  // The call moved to another window of the same app: finish at once instead of waiting.
  bool moved = false;
  bool operator==(const CallEnded&) const = default;
};
struct AskAnswered {
  bool record = false;
  bool operator==(const AskAnswered&) const = default;
};
struct RecordNow {
  bool operator==(const RecordNow&) const = default;
};
struct CaptureLost {
  bool operator==(const CaptureLost&) const = default;
};
struct Discard {
  bool operator==(const Discard&) const = default;
};
struct MarkPrivate {
  bool operator==(const MarkPrivate&) const = default;
};
struct MeetingDiscarded {
  std::string local_id;
  bool operator==(const MeetingDiscarded&) const = default;
};
struct Control {
  std::uint64_t at_ms = 0;
  ControlKind kind = ControlKind::Stop;
  bool operator==(const Control&) const = default;
};
struct WillSleep {
  std::uint64_t at_ms = 0;
  bool operator==(const WillSleep&) const = default;
};
struct DidWake {
  bool operator==(const DidWake&) const = default;
};
// Its facts travel beside the event, in Machine::unfinished_facts.
struct UnfinishedFound {
  std::string local_id;
  std::uint64_t end_ms = 0;
  bool operator==(const UnfinishedFound&) const = default;
};
struct Tick {
  bool operator==(const Tick&) const = default;
};
struct QueueFull {
  bool full = false;
  bool operator==(const QueueFull&) const = default;
};
struct DiskLow {
  bool operator==(const DiskLow&) const = default;
};
struct DiskOk {
  bool operator==(const DiskOk&) const = default;
};
// A started call was seen again under another process or window title of the same app (the app
// was restarted, or its window now names the meeting); `call` is its new match.
struct CallMoved {
  CallMatch call;
  bool operator==(const CallMoved&) const = default;
};

}  // namespace event

using SessionEvent =
    std::variant<event::CallStarted, event::CallEnded, event::AskAnswered, event::RecordNow,
                 event::CaptureLost, event::Discard, event::MarkPrivate, event::MeetingDiscarded,
                 event::Control, event::WillSleep, event::DidWake, event::UnfinishedFound, event::Tick,
                 event::QueueFull, event::DiskLow, event::DiskOk, event::CallMoved>;

namespace effect {

// The call whose audio a recording captures.
struct CallTarget {
  std::string key;
  std::uint32_t pid = 0;
  bool operator==(const CallTarget&) const = default;
};

struct StartRecording {
  std::optional<CallTarget> call;
  bool operator==(const StartRecording&) const = default;
};
struct StopCapture {
  bool operator==(const StopCapture&) const = default;
};
struct ClosePieces {
  std::uint64_t at_ms = 0;
  bool operator==(const ClosePieces&) const = default;
};
struct ResumeAt {
  std::uint64_t at_ms = 0;
  bool operator==(const ResumeAt&) const = default;
};
struct SetPaused {
  std::uint64_t at_ms = 0;
  bool paused = false;
  bool operator==(const SetPaused&) const = default;
};
struct QueueMeeting {
  std::string local_id;
  std::string account_user_id;
  formats::CreateMeetingRequest create;
};
struct Finish {
  std::string local_id;
  formats::FinishRequest finish;
};
struct Discard {
  std::string local_id;
  bool operator==(const Discard&) const = default;
};
struct MarkPrivate {
  std::string local_id;
  bool operator==(const MarkPrivate&) const = default;
};
struct ShowAsk {
  CallMatch call;
  bool operator==(const ShowAsk&) const = default;
};
struct HideAsk {
  bool operator==(const HideAsk&) const = default;
};
// The recorded call's app now runs as another process: the call audio and the mute reading follow
// it there, and the recording goes on.
struct RetargetCall {
  CallTarget call;
  bool operator==(const RetargetCall&) const = default;
};

}  // namespace effect

using SessionEffect =
    std::variant<effect::StartRecording, effect::StopCapture, effect::ClosePieces, effect::ResumeAt,
                 effect::SetPaused, effect::QueueMeeting, effect::Finish, effect::Discard,
                 effect::MarkPrivate, effect::ShowAsk, effect::HideAsk, effect::RetargetCall>;

// What the front end's commands ask of a recording.
struct UserAction {
  enum class Kind : std::uint8_t { RecordNow, Pause, Resume, Stop, Discard, MarkPrivate, AnswerAsk, Tick };
  Kind kind = Kind::Tick;
  // The answer of AnswerAsk; unused otherwise.
  bool record = false;

  static UserAction answer_ask(bool record) { return {Kind::AnswerAsk, record}; }
  bool operator==(const UserAction&) const = default;
};

// "RecordNow", ..., "AnswerAsk(true)".
std::string debug_text(const UserAction& action);

// The event that a user action sends to the machine, with `now_mono_ms` as the time a pause,
// resume or stop was asked. Tick is a command of the controller itself, never a machine event.
std::optional<SessionEvent> event_for(const UserAction& action, std::uint64_t now_mono_ms);

// The variant's name, for test messages and debug logs.
const char* name_of(const SessionEvent& event);
const char* name_of(const SessionEffect& effect);

}  // namespace velmor::session
