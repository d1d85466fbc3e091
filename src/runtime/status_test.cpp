#include <gtest/gtest.h>

#include "runtime/status.h"

namespace velmor::runtime {
namespace {
using formats::AttentionCode;
using A = AttentionCode;

session::machine::RecordingStatus recording_status() {
  session::machine::RecordingStatus r;
  r.local_id = "11111111-1111-4111-8111-111111111111";
  r.app_label = "Zoom";
  r.elapsed_sec = 42;
  return r;
}

StatusInputs signed_in_inputs() {
  StatusInputs in;
  in.account = account::AccountInfo{"u1",     "Dana", "dana@example.com",   "w1", "Acme",
                                    "member", "d1",   formats::Language::en};
  in.policy.settings_known = true;
  return in;
}

TEST(AttentionCodes, FixedOrderEachCodeOnce) {
  StatusInputs in = signed_in_inputs();
  auto& c = in.controller;
  c.recording = recording_status();
  c.controller_stopped = c.recording_failed = c.low_disk = c.capture_stalled = true;
  c.mic_channel_lost = c.call_channel_lost = c.mic_on_fallback = c.mute_unreadable = true;
  in.contributed = {A::windows_too_old,    A::accessibility_missing, A::first_run_pending,
                    A::mic_denied,         A::call_audio_denied,     A::app_outdated,
                    A::workspace_inactive, A::keychain_unreadable};
  in.policy.settings_known = false;
  in.settings_unreadable = true;
  in.sign_in_ended = true;
  in.queue.other_account = queue::QueueHold::other_account("other@example.com");
  in.queue.counts.full = in.queue.counts.near_cap = true;
  const auto got = attention_codes(in);
  const std::vector<A> want = {A::recorder_down,       A::recording_failed,       A::low_disk,
                               A::call_audio_denied,   A::channel_gave_up,        A::mic_fallback,
                               A::mic_denied,          A::first_run_pending,      A::accessibility_missing,
                               A::mute_unreadable,     A::windows_too_old,        A::keychain_unreadable,
                               A::settings_unreadable, A::signed_out_remote,      A::app_outdated,
                               A::workspace_inactive,  A::held_for_other_account, A::queue_full};
  EXPECT_EQ(got.codes, want);
  EXPECT_EQ(got.detail.gave_up, (std::vector<formats::Track>{formats::Track::mic, formats::Track::call}));
  EXPECT_EQ(got.detail.other_account, "other@example.com");
}

TEST(AttentionCodes, Precedence) {
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> set;
    std::vector<A> want;
  };
  const std::vector<Case> cases = {
      {"nothing", [](StatusInputs&) {}, {}},
      {"mute needs accessibility",
       [](StatusInputs& in) { in.controller.mute_needs_accessibility = true; },
       {A::mute_needs_accessibility}},
      {"accessibility missing hides the mute code",
       [](StatusInputs& in) {
         in.controller.mute_needs_accessibility = in.controller.mute_unreadable = true;
         in.contributed = {A::accessibility_missing};
       },
       {A::accessibility_missing}},
      {"mute unreadable alone",
       [](StatusInputs& in) { in.controller.mute_unreadable = true; },
       {A::mute_unreadable}},
      {"channel and fallback only while recording",
       [](StatusInputs& in) {
         in.controller.mic_channel_lost = in.controller.mic_on_fallback = in.controller.capture_stalled =
             true;
       },
       {}},
      {"stalled capture while recording",
       [](StatusInputs& in) {
         in.controller.recording = recording_status();
         in.controller.capture_stalled = true;
       },
       {A::call_audio_denied}},
      {"nobody signed in while recording",
       [](StatusInputs& in) {
         in.account.reset();
         in.controller.recording = recording_status();
       },
       {A::signed_out_remote}},
      {"queue hold of the outdated app",
       [](StatusInputs& in) { in.queue.hold = queue::QueueHold::app_outdated("x"); },
       {A::app_outdated}},
      {"queue hold of an inactive workspace",
       [](StatusInputs& in) { in.queue.hold = queue::QueueHold::workspace_inactive(); },
       {A::workspace_inactive}},
      {"queue held for the sign-in the server refused",
       [](StatusInputs& in) {
         in.queue.hold = queue::QueueHold::signed_out();
         in.queue.sign_in_refused = true;
       },
       {A::signed_out_remote}},
      {"queue that waits while the sign-in is resumed",
       [](StatusInputs& in) { in.queue.hold = queue::QueueHold::signed_out(); },
       {}},
      {"queue held while the keychain cannot be read",
       [](StatusInputs& in) {
         in.queue.hold = queue::QueueHold::signed_out();
         in.contributed = {A::keychain_unreadable};
       },
       {A::keychain_unreadable}},
      {"a sign-in the server ended while the keychain cannot be read",
       [](StatusInputs& in) {
         in.queue.hold = queue::QueueHold::signed_out();
         in.contributed = {A::keychain_unreadable};
         in.sign_in_ended = true;
       },
       {A::keychain_unreadable, A::signed_out_remote}},
      {"queue hold of another account",
       [](StatusInputs& in) { in.queue.hold = queue::QueueHold::other_account("b@example.com"); },
       {A::held_for_other_account}},
      {"near the cap", [](StatusInputs& in) { in.queue.counts.near_cap = true; }, {A::queue_near_cap}},
      {"settings not read yet, and the last read failed",
       [](StatusInputs& in) {
         in.policy.settings_known = false;
         in.settings_unreadable = true;
       },
       {A::settings_unreadable}},
      {"settings not read yet, none asked for so far",
       [](StatusInputs& in) { in.policy.settings_known = false; },
       {}},
      {"a failed read with the settings kept from before",
       [](StatusInputs& in) { in.settings_unreadable = true; },
       {}},
      {"a failed read with nobody to read them for",
       [](StatusInputs& in) {
         in.account.reset();
         in.policy.settings_known = false;
         in.settings_unreadable = true;
       },
       {}},
      {"a contributed code twice",
       [](StatusInputs& in) {
         in.contributed = {A::mic_denied, A::mic_denied};
       },
       {A::mic_denied}},
  };
  for (const auto& c : cases) {
    StatusInputs in = signed_in_inputs();
    c.set(in);
    EXPECT_EQ(attention_codes(in).codes, c.want) << c.name;
  }
}

TEST(StatusView, FirstMatchWins) {
  const auto future = UtcTime{} + std::chrono::hours(24 * 365 * 60);
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> set;
    std::size_t want_index;  // of formats::StatusView
  };
  auto sending = [](StatusInputs& in) { in.queue.counts.sending = queue::SendingProgress{"Standup", 2, 5}; };
  const std::vector<Case> cases = {
      {"ready", [](StatusInputs&) {}, 1},
      {"recording beats a held queue and no account",
       [&](StatusInputs& in) {
         in.controller.recording = recording_status();
         in.account.reset();
         in.queue.hold = queue::QueueHold::signed_out();
       },
       3},
      {"signed out", [](StatusInputs& in) { in.account.reset(); }, 0},
      {"a sign-in the server refused is signed out, with the account still known",
       [&](StatusInputs& in) {
         sending(in);
         in.queue.hold = queue::QueueHold::signed_out();
         in.queue.sign_in_refused = true;
       },
       0},
      {"a queue that waits for the sign-in's resume is not",
       [](StatusInputs& in) { in.queue.hold = queue::QueueHold::signed_out(); }, 1},
      {"sending", sending, 4},
      {"an outdated app stops sending",
       [&](StatusInputs& in) {
         sending(in);
         in.queue.hold = queue::QueueHold::app_outdated("x");
       },
       1},
      {"another account's hold does not stop it",
       [&](StatusInputs& in) {
         sending(in);
         in.queue.hold = queue::QueueHold::other_account("b");
       },
       4},
      {"notes ready",
       [](StatusInputs& in) { in.latest = LatestItem{"m1", "Standup", "https://x/m1", 12, false, {}}; }, 5},
      {"auto paused", [&](StatusInputs& in) { in.policy.paused_until = future; }, 2},
  };
  for (const auto& c : cases) {
    StatusInputs in = signed_in_inputs();
    c.set(in);
    const auto snapshot = status_view(in, attention_codes(in));
    EXPECT_EQ(snapshot.status.index(), c.want_index) << c.name;
  }
}

// The sending card says what the queue says of the meeting: whether it waits out a back-off, and
// whether its pieces waited through a lost connection.
TEST(StatusView, TheSendingCardCarriesTheQueuesWaitAndDroppedConnection) {
  for (bool waiting : {false, true}) {
    for (bool dropped : {false, true}) {
      StatusInputs in = signed_in_inputs();
      in.queue.counts.sending = queue::SendingProgress{"Standup", 2, 5, waiting, dropped, dropped && waiting};
      const auto snapshot = status_view(in, attention_codes(in));
      const auto* sending = std::get_if<formats::status::Sending>(&snapshot.status);
      ASSERT_NE(sending, nullptr);
      EXPECT_EQ(*sending, (formats::status::Sending{"Standup", 2, 5, waiting, dropped, dropped && waiting}))
          << "waiting " << waiting << ", dropped " << dropped;
    }
  }
}

// A meeting this computer stopped recording never shows as recording, whatever the server's list
// last said of it: while it waits in the queue, after its finish went, and once it is all sent.
TEST(StatusView, AMeetingStoppedHereNeverShowsAsRecording) {
  using formats::RecentStatus;
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> set;
    RecentStatus want;
  };
  const std::vector<Case> cases = {
      {"another computer records it", [](StatusInputs&) {}, RecentStatus::recording},
      {"waiting here before its finish",
       [](StatusInputs& in) {
         in.queue.pending = {{"local-1", "Weekly", "srv-1"}};
       },
       RecentStatus::uploading},
      {"its finish went, its pieces go up", [](StatusInputs& in) { in.queue.stopped = {"srv-1"}; },
       RecentStatus::uploading},
      {"still recording here",
       [](StatusInputs& in) {
         in.controller.recording = recording_status();
         in.controller.recording->local_id = "local-1";
         in.queue.pending = {{"local-1", "Weekly", "srv-1"}};
       },
       RecentStatus::recording},
  };
  for (const auto& c : cases) {
    StatusInputs in = signed_in_inputs();
    in.recent = {{"srv-1", "Weekly", RecentStatus::recording, {}, {}}};
    c.set(in);
    const auto s = status_view(in, attention_codes(in));
    ASSERT_EQ(s.recent.size(), 1U) << c.name;
    EXPECT_EQ(s.recent[0].status, c.want) << c.name;
  }
}

// The finish goes out before the pieces, so the server lists the meeting as processing while it
// still goes up from here; and a meeting held open for its call to come back is neither uploading
// nor recording.
TEST(StatusView, PiecesStillHereSayUploadingAndAMeetingHeldForItsCallSaysItWaits) {
  using formats::RecentStatus;
  struct Case {
    const char* name;
    RecentStatus listed;
    std::function<void(StatusInputs&)> set;
    RecentStatus want_server_row;
  };
  const std::vector<Case> cases = {
      {"listed as processing, pieces here", RecentStatus::processing,
       [](StatusInputs& in) {
         in.queue.holding = {"local-1", "srv-1"};
       },
       RecentStatus::uploading},
      {"listed as ready, pieces here", RecentStatus::ready,
       [](StatusInputs& in) {
         in.queue.holding = {"local-1", "srv-1"};
       },
       RecentStatus::uploading},
      {"listed as processing, all sent", RecentStatus::processing, [](StatusInputs&) {},
       RecentStatus::processing},
      {"held for its call, all pieces up", RecentStatus::recording,
       [](StatusInputs& in) {
         in.controller.awaiting_call = "local-1";
         in.queue.pending = {{"local-1", "Weekly", "srv-1"}};
       },
       RecentStatus::waiting_for_call},
      {"held for its call, pieces still going up", RecentStatus::recording,
       [](StatusInputs& in) {
         in.controller.awaiting_call = "local-1";
         in.queue.pending = {{"local-1", "Weekly", "srv-1"}};
         in.queue.holding = {"local-1", "srv-1"};
       },
       RecentStatus::uploading},
      {"recording here with pieces going up", RecentStatus::recording,
       [](StatusInputs& in) {
         in.controller.recording = recording_status();
         in.controller.recording->local_id = "local-1";
         in.queue.pending = {{"local-1", "Weekly", "srv-1"}};
         in.queue.holding = {"local-1", "srv-1"};
       },
       RecentStatus::recording},
  };
  for (const auto& c : cases) {
    StatusInputs in = signed_in_inputs();
    in.recent = {{"srv-1", "Weekly", c.listed, {}, {}}};
    c.set(in);
    const auto s = status_view(in, attention_codes(in));
    ASSERT_EQ(s.recent.size(), 1U) << c.name;
    EXPECT_EQ(s.recent[0].status, c.want_server_row) << c.name;
  }

  // Not yet on the server's list: the journal's own row says the same.
  StatusInputs in = signed_in_inputs();
  in.controller.awaiting_call = "local-2";
  in.queue.pending = {{"local-2", "Standup", std::nullopt}};
  auto s = status_view(in, attention_codes(in));
  ASSERT_EQ(s.recent.size(), 1U);
  EXPECT_EQ(s.recent[0].status, RecentStatus::waiting_for_call);
  in.queue.holding = {"local-2"};
  s = status_view(in, attention_codes(in));
  EXPECT_EQ(s.recent[0].status, RecentStatus::uploading_local);
}

// Record now is offered as blocked exactly while the controller would ignore it.
TEST(StatusView, RecordNowIsBlockedWhileTheControllerWouldIgnoreIt) {
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> set;
    std::optional<A> want;
  };
  const std::vector<Case> cases = {
      {"nothing wrong", [](StatusInputs&) {}, std::nullopt},
      {"low disk", [](StatusInputs& in) { in.controller.low_disk = true; }, A::low_disk},
      {"controller stopped",
       [](StatusInputs& in) { in.controller.controller_stopped = in.controller.low_disk = true; },
       A::recorder_down},
      {"recording (no Record now shown)",
       [](StatusInputs& in) {
         in.controller.low_disk = true;
         in.controller.recording = recording_status();
       },
       std::nullopt},
      {"signed out (no Record now shown)",
       [](StatusInputs& in) {
         in.controller.low_disk = true;
         in.account.reset();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    StatusInputs in = signed_in_inputs();
    c.set(in);
    EXPECT_EQ(status_view(in, attention_codes(in)).record_blocked, c.want) << c.name;
  }
}

TEST(AttentionCodes, AServerThatCannotBeReachedIsToldLastAndOnlyToAnAccount) {
  StatusInputs in = signed_in_inputs();
  in.contributed = {A::server_unreachable, A::keychain_unreadable};
  in.queue.counts.near_cap = true;
  EXPECT_EQ(attention_codes(in).codes,
            (std::vector<A>{A::keychain_unreadable, A::queue_near_cap, A::server_unreachable}));
  in.account.reset();
  in.queue.counts.near_cap = false;
  EXPECT_EQ(attention_codes(in).codes, (std::vector<A>{A::keychain_unreadable}));
}

TEST(StatusView, OtherFields) {
  StatusInputs in = signed_in_inputs();
  in.policy.language = formats::Language::ar;
  in.policy.consent_line = formats::ConsentLine{"Recorded", "مسجل"};
  in.policy.paused_until = UtcTime{} + std::chrono::hours(1);
  in.call_detected = session::CallMatch{};
  in.call_detected->app_label = "Teams";
  in.queue.pending = {{"a", "Pending A", std::nullopt}, {"b", "Pending B", "srv-b"}};
  for (int i = 0; i < 6; ++i)
    in.recent.push_back({"r" + std::to_string(i), "Recent", formats::RecentStatus::ready, {}, {}});
  in.recent[0].id = "srv-b";
  auto s = status_view(in, attention_codes(in));
  EXPECT_EQ(s.locale, formats::Language::ar);
  EXPECT_EQ(s.consent_line, "مسجل");
  ASSERT_TRUE(s.auto_paused);
  ASSERT_TRUE(s.call_detected);
  EXPECT_EQ(s.call_detected->app_label, "Teams");
  ASSERT_EQ(s.recent.size(), kRecentRows);
  EXPECT_EQ(s.recent[0].id, "a");
  EXPECT_EQ(s.recent[0].status, formats::RecentStatus::uploading_local);
  EXPECT_EQ(s.recent[1].id, "srv-b") << "a pending meeting the list holds is not shown twice";

  // A stopped meeting that the server still lists as recording is uploading while it waits here.
  in.recent[0].status = formats::RecentStatus::recording;
  in.recent[1].status = formats::RecentStatus::recording;
  s = status_view(in, attention_codes(in));
  EXPECT_EQ(s.recent[1].status, formats::RecentStatus::uploading) << "waits in the queue";
  EXPECT_EQ(s.recent[2].status, formats::RecentStatus::recording) << "not in this computer's queue";

  in.controller.recording = recording_status();
  in.queue.pending = {{recording_status().local_id, "Now", "srv-b"}};
  s = status_view(in, attention_codes(in));
  EXPECT_EQ(s.recent[0].status, formats::RecentStatus::recording) << "the meeting being recorded";
  in.queue.pending = {{recording_status().local_id, "Now", std::nullopt}};
  s = status_view(in, attention_codes(in));
  EXPECT_FALSE(s.call_detected) << "no detected call while recording";
  EXPECT_EQ(s.recent[0].id, "srv-b") << "the meeting being recorded is not a recent row";
}

class ScriptedViews final : public QueueViews {
 public:
  int reads = 0;
  queue::QueueCounts next;
  queue::QueueCounts counts() override {
    ++reads;
    return next;
  }
  std::optional<queue::QueueHold> held;
  std::optional<queue::QueueHold> stored;
  std::optional<queue::QueueHold> hold() override { return held; }
  std::optional<queue::QueueHold> stored_hold() override { return stored; }
  std::optional<queue::QueueHold> waiting_for_other_account() override { return std::nullopt; }
  std::vector<queue::PendingMeeting> pending_meetings(const std::string&) override { return {}; }
};

// Nobody signed in holds the queue too; only a hold the server's answer left is a refused sign-in.
TEST(QueueViewCache, OnlyAStoredSignedOutHoldIsARefusedSignIn) {
  ScriptedViews views;
  views.held = queue::QueueHold::signed_out();
  EXPECT_FALSE(QueueViewCache(0).get(&views, "u1", 1'000).sign_in_refused);
  views.stored = queue::QueueHold::workspace_inactive();
  EXPECT_FALSE(QueueViewCache(0).get(&views, "u1", 1'000).sign_in_refused);
  views.stored = queue::QueueHold::signed_out();
  EXPECT_TRUE(QueueViewCache(0).get(&views, "u1", 1'000).sign_in_refused);
}

TEST(QueueViewCache, ReadsTheJournalAtMostOncePerSecond) {
  ScriptedViews views;
  QueueViewCache cache;
  views.next.pieces = 3;
  EXPECT_EQ(cache.get(&views, "u1", 10'000).counts.pieces, 3u);
  views.next.pieces = 4;
  EXPECT_EQ(cache.get(&views, "u1", 10'999).counts.pieces, 3u) << "within 1000 ms the same numbers";
  EXPECT_EQ(views.reads, 1);
  EXPECT_EQ(cache.get(&views, "u1", 11'000).counts.pieces, 4u);
  EXPECT_EQ(cache.get(&views, "u2", 11'001).counts.pieces, 4u);
  EXPECT_EQ(views.reads, 3) << "another account reads again";
}

}  // namespace
}  // namespace velmor::runtime
