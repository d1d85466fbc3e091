#include "formats/snapshot.h"

#include <gtest/gtest.h>

#include "formats/payloads.h"

namespace velmor::formats {
namespace {

UtcTime at(int year, unsigned month, unsigned day) {
  return UtcTime(std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}});
}

TEST(Snapshot, SignedOutIdleProgram) {
  Snapshot snapshot;
  snapshot.app_version = "0.1.0";
  EXPECT_EQ(
      write_snapshot_json(snapshot),
      R"({"platform":"windows","locale":"en","appVersion":"0.1.0","privateAllowed":false,"consentLine":null,)"
      R"("account":null,"status":{"kind":"signed_out"},"attention":[],"attentionDetail":{"otherAccount":null,)"
      R"("gaveUp":[]},"recordBlocked":null,"autoPaused":null,"callDetected":null,"ask":null,"recent":[],)"
      R"("queue":{"pieces":0,"bytes":0,"meetings":0,"retryableHeld":0,"held":0,"heldReason":null},)"
      R"("update":{"state":"up_to_date","version":null}})");
}

TEST(Snapshot, StatusForms) {
  struct Case {
    StatusView status;
    const char* want;
  };
  const Case cases[] = {
      {status::Recording{65, CallApp::zoom, "Zoom", std::nullopt, std::nullopt, false, true, true},
       R"({"kind":"recording","elapsedSec":65,"app":"zoom","appLabel":"Zoom","title":null,"muted":null,)"
       R"("paused":false,"private":true,"badgeVisible":true})"},
      {status::Ready{RecordMode::ask}, R"({"kind":"ready","recordMode":"ask"})"},
      {status::AutoPaused{PauseEnd{at(9999, 12, 31)}}, R"({"kind":"auto_paused","until":null})"},
      {status::AutoPaused{PauseEnd{at(2025, 3, 1)}},
       R"({"kind":"auto_paused","until":"2025-03-01T00:00:00Z"})"},
      {status::Sending{"Standup", 2, 9},
       R"({"kind":"sending","title":"Standup","sent":2,"total":9,"waiting":false,"connectionDropped":false,)"
       R"("keychainUnreadable":false})"},
      {status::Sending{"Standup", 0, 1, true},
       R"({"kind":"sending","title":"Standup","sent":0,"total":1,"waiting":true,"connectionDropped":false,)"
       R"("keychainUnreadable":false})"},
      {status::Sending{"Standup", 1, 3, false, true},
       R"({"kind":"sending","title":"Standup","sent":1,"total":3,"waiting":false,"connectionDropped":true,)"
       R"("keychainUnreadable":false})"},
      {status::Sending{"Standup", 0, 2, true, false, true},
       R"({"kind":"sending","title":"Standup","sent":0,"total":2,"waiting":true,"connectionDropped":false,)"
       R"("keychainUnreadable":true})"},
      {status::NotesReady{"m1", "Standup", 31, "https://x/m1", false, std::nullopt},
       R"({"kind":"notes_ready","meetingId":"m1","title":"Standup","durationMin":31,"url":"https://x/m1",)"
       R"("review":false,"sentTo":null})"},
      {status::NotesReady{"m1", "S", 1, "u", true, std::vector<SentToView>{}},
       R"({"kind":"notes_ready","meetingId":"m1","title":"S","durationMin":1,"url":"u","review":true,"sentTo":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.status), c.want);
}

TEST(Snapshot, RecentLeavesWaitingAheadOutWhenAbsent) {
  EXPECT_EQ(write_compact(RecentView{"a", "A", RecentStatus::processing, "https://x/a", 1}),
            R"({"id":"a","title":"A","status":"processing","url":"https://x/a","waitingAhead":1})");
  EXPECT_EQ(write_compact(RecentView{"b", "B", RecentStatus::uploading_local, std::nullopt, std::nullopt}),
            R"({"id":"b","title":"B","status":"uploading_local","url":null})");
  EXPECT_EQ(write_compact(RecentView{"c", "C", RecentStatus::waiting_for_call, std::nullopt, std::nullopt}),
            R"({"id":"c","title":"C","status":"waiting_for_call","url":null})");
}

TEST(Snapshot, PauseInYear9999OrLaterIsNull) {
  EXPECT_EQ(write_compact(AutoPausedView{PauseEnd{at(9999, 1, 1)}}), R"({"until":null})");
  EXPECT_EQ(write_compact(AutoPausedView{PauseEnd{std::nullopt}}), R"({"until":null})");
  EXPECT_EQ(write_compact(AutoPausedView{PauseEnd{at(9998, 12, 31)}}), R"({"until":"9998-12-31T00:00:00Z"})");
}

TEST(Payloads, CompactForms) {
  EXPECT_EQ(write_compact(WindowVisibility{"settings", false}), R"({"label":"settings","visible":false})");
  EXPECT_EQ(write_compact(AppearanceEvent{Appearance::dark}), R"({"appearance":"dark"})");
  EXPECT_EQ(write_compact(SignInNotice{SignInNoticeKind::wrong_state}), R"({"kind":"wrong_state"})");
  EXPECT_EQ(write_compact(std::vector<PermissionStateView>{{PermissionKind::microphone, PermissionState::denied}}),
            R"([{"permission":"microphone","state":"denied"}])");
  EXPECT_EQ(write_compact(FirstRunTestResult{TrackTestOutcome::working, TrackTestOutcome::no_buffers}),
            R"({"mic":"working","call":"no_buffers"})");
  EXPECT_EQ(write_compact(TrackLevels{0.0f, 1.0f}), R"({"mic":0.0,"call":1.0})");
  EXPECT_EQ(write_compact(TrackLevels{0.25f, 0.62f}), R"({"mic":0.25,"call":0.62})");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(write_compact(TrackLevels{nan, std::numeric_limits<float>::infinity()}), R"({"mic":null,"call":null})");
}

TEST(Payloads, ServerTimeFromAnswerBodies) {
  EXPECT_EQ(read_server_time(R"({"id":"m","serverTime":"2025-03-01T10:00:00+02:00","x":[1]})"),
            at(2025, 3, 1) + std::chrono::hours(8));
  for (const char* none : {"", "{}", R"({"serverTime":null})", R"({"serverTime":"soon"})", "[]",
                           R"({"serverTime":"2025-03-01T10:00:00Z","serverTime":"2025-03-01T10:00:00Z"})"}) {
    EXPECT_EQ(read_server_time(none), std::nullopt) << none;
  }
  EXPECT_EQ(read_server_time(R"(["2025-03-01T00:00:00Z"])"), at(2025, 3, 1));
}

}  // namespace
}  // namespace velmor::formats
