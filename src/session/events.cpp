#include "session/events.h"

namespace velmor::session {

std::string debug_text(const UserAction& action) {
  switch (action.kind) {
    case UserAction::Kind::RecordNow:
      return "RecordNow";
    case UserAction::Kind::Pause:
      return "Pause";
    case UserAction::Kind::Resume:
      return "Resume";
    case UserAction::Kind::Stop:
      return "Stop";
    case UserAction::Kind::Discard:
      return "Discard";
    case UserAction::Kind::MarkPrivate:
      return "MarkPrivate";
    case UserAction::Kind::AnswerAsk:
      return action.record ? "AnswerAsk(true)" : "AnswerAsk(false)";
    case UserAction::Kind::Tick:
      return "Tick";
  }
  return "Tick";
}

std::optional<SessionEvent> event_for(const UserAction& action, std::uint64_t now_mono_ms) {
  switch (action.kind) {
    case UserAction::Kind::RecordNow:
      return event::RecordNow{};
    case UserAction::Kind::Pause:
      return event::Control{now_mono_ms, ControlKind::Pause};
    case UserAction::Kind::Resume:
      return event::Control{now_mono_ms, ControlKind::Resume};
    case UserAction::Kind::Stop:
      return event::Control{now_mono_ms, ControlKind::Stop};
    case UserAction::Kind::Discard:
      return event::Discard{};
    case UserAction::Kind::MarkPrivate:
      return event::MarkPrivate{};
    case UserAction::Kind::AnswerAsk:
      return event::AskAnswered{action.record};
    case UserAction::Kind::Tick:
      return std::nullopt;
  }
  return std::nullopt;
}

const char* name_of(const SessionEvent& event) {
  static constexpr const char* kNames[] = {
      "CallStarted", "CallEnded",        "AskAnswered", "RecordNow", "CaptureLost", "Discard",
      "MarkPrivate", "MeetingDiscarded", "Control",     "WillSleep", "DidWake",     "UnfinishedFound",
      "Tick",        "QueueFull",        "DiskLow",     "DiskOk",    "CallMoved"};
  static_assert(std::size(kNames) == std::variant_size_v<SessionEvent>);
  return kNames[event.index()];
}

const char* name_of(const SessionEffect& effect) {
  static constexpr const char* kNames[] = {"StartRecording", "StopCapture",  "ClosePieces", "ResumeAt",
                                           "SetPaused",      "QueueMeeting", "Finish",      "Discard",
                                           "MarkPrivate",    "ShowAsk",      "HideAsk",     "RetargetCall"};
  static_assert(std::size(kNames) == std::variant_size_v<SessionEffect>);
  return kNames[effect.index()];
}

}  // namespace velmor::session
