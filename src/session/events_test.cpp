#include "session/events.h"

#include <gtest/gtest.h>

namespace velmor::session {
namespace {

TEST(UserAction, BecomesOneMachineEventExceptTick) {
  using K = UserAction::Kind;
  struct Case {
    UserAction action;
    const char* text;
    std::optional<SessionEvent> want;
  };
  const Case cases[] = {
      {{K::RecordNow}, "RecordNow", event::RecordNow{}},
      {{K::Pause}, "Pause", event::Control{77, ControlKind::Pause}},
      {{K::Resume}, "Resume", event::Control{77, ControlKind::Resume}},
      {{K::Stop}, "Stop", event::Control{77, ControlKind::Stop}},
      {{K::Discard}, "Discard", event::Discard{}},
      {{K::MarkPrivate}, "MarkPrivate", event::MarkPrivate{}},
      {UserAction::answer_ask(true), "AnswerAsk(true)", event::AskAnswered{true}},
      {UserAction::answer_ask(false), "AnswerAsk(false)", event::AskAnswered{false}},
      {{K::Tick}, "Tick", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.action), c.text);
    EXPECT_EQ(event_for(c.action, 77), c.want) << c.text;
  }
}

TEST(CallIdentity, SameMeeting) {
  using Id = CallIdentity;
  struct Case {
    Id a, b;
    bool want;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt}, {"Standup", std::nullopt}, true},
      {{"Standup", std::nullopt}, {"Standup", std::nullopt}, true},
      {{"Standup", std::nullopt}, {"Standup | Microsoft Teams", std::nullopt}, true},
      {{"Standup | Microsoft Teams", std::nullopt}, {"Standup", std::nullopt}, true},
      {{"Standup", std::nullopt}, {"Standups", std::nullopt}, false},
      {{"Standup", std::nullopt}, {"Retro", std::nullopt}, false},
      {{"Standup", "1"}, {"Retro", std::nullopt}, false},
      {{"Standup", "1"}, {"Retro", "1"}, true},
      {{"Standup", "1"}, {"Standup", "2"}, false},
      {{std::nullopt, "1"}, {std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_identity(c.a, c.b), c.want)
        << c.a.title.value_or("-") << "/" << c.a.meeting_id.value_or("-") << " vs " << c.b.title.value_or("-")
        << "/" << c.b.meeting_id.value_or("-");
  }
}

}  // namespace
}  // namespace velmor::session
