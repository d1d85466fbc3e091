#include "session/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "session/meta.h"
#include "session/testing/calls.h"
#include "util/log.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

namespace velmor::session::machine {
namespace {

using namespace std::chrono_literals;
using formats::CallApp;
using formats::GapWhy;
using formats::RecordMode;
using formats::Surface;
using formats::Trigger;

constexpr std::uint64_t kT0 = 10'000'000;  // monotonic time of the first step of every scenario
const UtcTime kWall0 = UtcTime(std::chrono::seconds(1'800'000'000)) + 250ms;

using testing::call;

std::string describe(const SessionEffect& effect) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, effect::StartRecording>) {
          return "StartRecording(" + (e.call ? e.call->key : std::string()) + ")";
        } else if constexpr (std::is_same_v<E, effect::StopCapture>) {
          return "StopCapture";
        } else if constexpr (std::is_same_v<E, effect::ClosePieces>) {
          return "ClosePieces(" + std::to_string(e.at_ms) + ")";
        } else if constexpr (std::is_same_v<E, effect::ResumeAt>) {
          return "ResumeAt(" + std::to_string(e.at_ms) + ")";
        } else if constexpr (std::is_same_v<E, effect::SetPaused>) {
          return "SetPaused(" + std::to_string(e.at_ms) + (e.paused ? ",on)" : ",off)");
        } else if constexpr (std::is_same_v<E, effect::QueueMeeting>) {
          return "QueueMeeting";
        } else if constexpr (std::is_same_v<E, effect::Finish>) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.finish.ended_at -
                                                                                e.finish.meta.started_at);
          return "Finish(" + std::to_string(ms.count()) + ")";
        } else if constexpr (std::is_same_v<E, effect::Discard>) {
          return "Discard";
        } else if constexpr (std::is_same_v<E, effect::MarkPrivate>) {
          return "MarkPrivate";
        } else if constexpr (std::is_same_v<E, effect::ShowAsk>) {
          return "ShowAsk(" + e.call.app_id + ")";
        } else if constexpr (std::is_same_v<E, effect::RetargetCall>) {
          return "RetargetCall(" + e.call.key + ":" + std::to_string(e.call.pid) + ")";
        } else {
          return "HideAsk";
        }
      },
      effect);
}

std::string describe(const std::vector<SessionEffect>& effects) {
  std::string text;
  for (const auto& e : effects) text += (text.empty() ? "" : " ") + describe(e);
  return text;
}

std::string describe(const SessionState& state) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, state::Idle>) {
          return "Idle";
        } else if constexpr (std::is_same_v<S, state::Recording>) {
          return "Recording";
        } else if constexpr (std::is_same_v<S, state::AfterCall>) {
          return "AfterCall";
        } else if constexpr (std::is_same_v<S, state::DiskWait>) {
          return "DiskWait(end " + std::to_string(s.end_ms) + ")";
        } else {
          return std::string("Interrupted(") +
                 (s.deadline_ms ? "deadline " + std::to_string(*s.deadline_ms - kT0) : "no deadline") +
                 ", end " + std::to_string(s.end_ms) + ", resume " + std::to_string(s.resume_ms) + ")";
        }
      },
      state);
}

// One machine on a manual clock; every step names its time as milliseconds after kT0.
struct Session {
  ManualClock clock{kT0, kWall0};
  Machine m;

  explicit Session(RecordMode mode = RecordMode::auto_) {
    m.user_id = "user-1";
    m.app_version = "1.4.0";
    m.os = {formats::OsKind::windows, "10.0.19045"};
    m.policy.mode = mode;
  }

  std::vector<SessionEffect> at(std::uint64_t after_t0, const SessionEvent& event) {
    clock.set_mono_ms(kT0 + after_t0);
    clock.set_now(kWall0 + std::chrono::milliseconds(after_t0));
    return step(m, event, clock);
  }
  std::string run(std::uint64_t after_t0, const SessionEvent& event) { return describe(at(after_t0, event)); }

  const formats::RecordingFacts& facts() const {
    const auto* rec = current_recording(m);
    EXPECT_NE(rec, nullptr);
    static const formats::RecordingFacts kNone;
    return rec ? rec->facts : kNone;
  }
};

event::CallEnded ended(std::string key, std::uint64_t last_seen_after_t0, bool moved = false) {
  return {std::move(key), kT0 + last_seen_after_t0, moved};
}
event::Control control(ControlKind kind, std::uint64_t at_after_t0) { return {kT0 + at_after_t0, kind}; }

struct Step {
  std::uint64_t t;  // after kT0
  SessionEvent event;
  std::string want;
};

struct Scenario {
  std::string name;
  std::function<void(Session&)> setup;
  std::vector<Step> steps;
  std::string end_state;
  std::function<void(const Session&)> check;
};

void run_scenarios(const std::vector<Scenario>& scenarios) {
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Session s;
    if (scenario.setup) scenario.setup(s);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const auto& st = scenario.steps[i];
      EXPECT_EQ(s.run(st.t, st.event), st.want)
          << "step " << i << " (" << name_of(st.event) << " at +" << st.t << ")";
    }
    EXPECT_EQ(describe(s.m.state), scenario.end_state);
    if (scenario.check) scenario.check(s);
  }
}

// A call recorded from kT0 that ended at +60,000.
const std::vector<Step> kRecordedCallEnded = {
    {0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
    {60'000, ended("k1", 60'000), "ClosePieces(60000) StopCapture"},
};

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SessionMachine, CallEndAndComeBack) {
  run_scenarios({
      {"the call back 119,999 ms after its end continues the meeting", nullptr,
       concat(kRecordedCallEnded,
              {{179'999, event::CallStarted{call("k1")}, "ResumeAt(179999) StartRecording(k1)"}}),
       "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{{60'000, 179'999, GapWhy::app_switch}}));
         EXPECT_FALSE(s.facts().call_ended_ms);
         EXPECT_TRUE(s.m.finished.empty());
       }},
      {"the call back 120,000 ms after its end is a new meeting", nullptr,
       concat(kRecordedCallEnded,
              {{180'000, event::CallStarted{call("k1")}, "Finish(60000) StartRecording(k1) QueueMeeting"}}),
       "Recording",
       [](const Session& s) {
         ASSERT_EQ(s.m.finished.size(), 1u);
         EXPECT_NE(s.m.finished[0].local_id, s.facts().local_id);
         EXPECT_EQ(s.m.finished[0].call_ended_ms, 60'000u);
       }},
      {"a tick 119,999 ms after the end waits, at 120,000 it finishes", nullptr,
       concat(kRecordedCallEnded, {{179'999, event::Tick{}, ""}, {180'000, event::Tick{}, "Finish(60000)"}}),
       "Idle", nullptr},
      {"the same meeting in the browser continues with an app switch",
       nullptr,
       {{0, event::CallStarted{call("k1", CallApp::teams, Surface::desktop, "weekly sync")},
         "StartRecording(k1) QueueMeeting"},
        {60'000, ended("k1", 60'000), "ClosePieces(60000) StopCapture"},
        {70'000, event::CallStarted{call("k2", CallApp::meet, Surface::browser, "weekly sync")},
         "ResumeAt(70000) StartRecording(k2)"}},
       "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().app_switches,
                   (std::vector<formats::AppSwitch>{{70'000, CallApp::meet, Surface::browser}}));
         EXPECT_EQ(s.facts().app, CallApp::teams);
         EXPECT_EQ(s.facts().app_id, "k1");
         EXPECT_EQ(s.facts().current_call, (formats::CurrentCall{CallApp::meet, Surface::browser, "k2"}));
       }},
      {"a call that started just before the end takes the meeting over",
       nullptr,
       {{0, event::CallStarted{call("k1", CallApp::teams, Surface::desktop, "weekly sync")},
         "StartRecording(k1) QueueMeeting"},
        {50'000, event::CallStarted{call("k2", CallApp::meet, Surface::browser, "weekly sync")}, ""},
        {60'000, ended("k1", 58'000), "ClosePieces(58000) StopCapture ResumeAt(60000) StartRecording(k2)"}},
       "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{{58'000, 60'000, GapWhy::app_switch}}));
       }},
      {"a moved call finishes at once",
       nullptr,
       {{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
        {60'000, ended("k1", 59'000, true), "ClosePieces(59000) StopCapture Finish(59000)"}},
       "Idle",
       nullptr},
  });
}

TEST(SessionMachine, SleepAndWake) {
  const std::vector<Step> slept = {
      {0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
      {100'000, event::WillSleep{kT0 + 100'000}, "ClosePieces(100000) StopCapture"},
  };
  run_scenarios({
      {"a wake 14,999 ms after the notice with the call listed continues at once", nullptr,
       concat(slept, {{114'999, event::DidWake{}, "ResumeAt(114999) StartRecording(k1)"}}), "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{{100'000, 114'999, GapWhy::sleep}}));
       }},
      {"a wake at 15,000 ms waits 30,000 ms for a sighting", nullptr,
       concat(slept, {{115'000, event::DidWake{}, ""}}),
       "Interrupted(deadline 145000, end 100000, resume 115000)", nullptr},
      {"a sighting within the wait continues with a sleep gap", nullptr,
       concat(slept, {{115'000, event::DidWake{}, ""},
                      {120'000, event::CallStarted{call("k1")}, "ResumeAt(115000) StartRecording(k1)"}}),
       "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{{100'000, 115'000, GapWhy::sleep}}));
       }},
      {"at the deadline a listed call continues, an unlisted one finishes", nullptr,
       concat(slept, {{115'000, event::DidWake{}, ""},
                      {144'999, event::Tick{}, ""},
                      {145'000, event::Tick{}, "ResumeAt(115000) StartRecording(k1)"}}),
       "Recording", nullptr},
      {"the call gone at the deadline finishes at the sleep's cut", nullptr,
       concat(slept, {{115'000, event::DidWake{}, ""},
                      {116'000, ended("k1", 99'000), ""},
                      {145'000, event::Tick{}, "Finish(100000)"}}),
       "Idle", nullptr},
      {"a wake 600,000 ms after the notice still waits for a sighting", nullptr,
       concat(slept, {{700'000, event::DidWake{}, ""}}),
       "Interrupted(deadline 730000, end 100000, resume 700000)", nullptr},
      {"a wake 600,001 ms after the notice finishes at the sleep's cut", nullptr,
       concat(slept, {{700'001, event::DidWake{}, "Finish(100000)"}}), "Idle",
       [](const Session& s) { EXPECT_TRUE(s.m.active_calls.empty()); }},
      {"a tick 600,001 ms into a sleep without wake finishes like a late wake", nullptr,
       concat(slept, {{700'000, event::Tick{}, ""}, {700'001, event::Tick{}, "Finish(100000)"}}), "Idle",
       nullptr},
      {"an in-person recording that slept is finished at the wake",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {5'000, event::WillSleep{kT0 + 5'000}, "ClosePieces(5000) StopCapture"},
        {6'000, event::DidWake{}, "Finish(5000)"}},
       "Idle",
       nullptr},
      {"a sleep notice later than the step is taken at the step",
       nullptr,
       {{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
        {5'000, event::WillSleep{kT0 + 9'000}, "ClosePieces(5000) StopCapture"}},
       "Interrupted(no deadline, end 5000, resume 5000)",
       nullptr},
  });
}

// The meeting app's process was replaced while its call went on (a crash and a new start, an update,
// the next meeting joined at once): whatever follows the call follows the new process.
TEST(SessionMachine, AMovedCallIsFollowed) {
  const auto untitled = [] {
    auto c = call("k1", CallApp::zoom);
    c.window_title.reset();
    c.pid = 100;
    return c;
  };
  const auto moved = [](std::uint32_t pid, std::string title, std::string key) {
    auto c = call("k1", CallApp::zoom, Surface::desktop, std::move(key));
    c.window_title = std::move(title);
    c.pid = pid;
    return event::CallMoved{c};
  };
  const auto follows = [](std::uint32_t pid) {
    return [pid](const Session& s) {
      const auto* rec = current_recording(s.m);
      ASSERT_TRUE(rec && rec->call);
      EXPECT_EQ(rec->call->pid, pid);
      ASSERT_EQ(s.m.active_calls.size(), 1u);
      EXPECT_EQ(s.m.active_calls[0].pid, pid);
    };
  };
  const auto ask_mode = [](Session& s) { s.m.policy.mode = RecordMode::ask; };
  run_scenarios({
      {"the recording's capture moves to the new process, and the meeting takes its title",
       nullptr,
       {{0, event::CallStarted{untitled()}, "StartRecording(k1) QueueMeeting"},
        {6'000, moved(200, "Budget review - Zoom", "budget review"), "RetargetCall(k1:200)"},
        {8'000, moved(200, "Forecast - Zoom", "forecast"), ""}},
       "Recording",
       [&](const Session& s) {
         follows(200)(s);
         // The first title the meeting had stays its title; the key follows the call.
         EXPECT_EQ(s.facts().window_title, "Budget review - Zoom");
         EXPECT_EQ(s.facts().title_key, "forecast");
       }},
      {"a titled meeting keeps its title",
       nullptr,
       {{0, event::CallStarted{call("k1", CallApp::zoom)}, "StartRecording(k1) QueueMeeting"},
        {6'000, moved(4242, "Budget review - Zoom", "budget review"), ""}},
       "Recording",
       [](const Session& s) { EXPECT_EQ(s.facts().window_title, "Weekly sync | Microsoft Teams"); }},
      {"another app's call, or one never started, is not moved",
       nullptr,
       {{0, event::CallStarted{untitled()}, "StartRecording(k1) QueueMeeting"},
        {2'000,
         [] {
           auto other = call("k1", CallApp::teams);
           other.pid = 300;
           return event::CallMoved{other};
         }(),
         ""},
        {4'000, event::CallMoved{call("k9")}, ""}},
       "Recording",
       follows(100)},
      {"a recording started later starts on the new process",
       [](Session& s) { s.m.policy.mode = RecordMode::manual; },
       {{0, event::CallStarted{untitled()}, ""},
        {6'000, moved(200, "Budget review - Zoom", "budget review"), ""},
        {8'000, event::RecordNow{}, "StartRecording(k1) QueueMeeting"}},
       "Recording",
       follows(200)},
      {"an answered ask starts on the new process",
       ask_mode,
       {{0, event::CallStarted{untitled()}, "ShowAsk(k1)"},
        {6'000, moved(200, "Budget review - Zoom", "budget review"), ""},
        {8'000, event::AskAnswered{true}, "HideAsk StartRecording(k1) QueueMeeting"}},
       "Recording",
       follows(200)},
      {"a recording cut by sleep goes on with the new process",
       nullptr,
       {{0, event::CallStarted{untitled()}, "StartRecording(k1) QueueMeeting"},
        {10'000, event::WillSleep{kT0 + 10'000}, "ClosePieces(10000) StopCapture"},
        {12'000, moved(200, "Budget review - Zoom", "budget review"), ""},
        {14'000, event::DidWake{}, "ResumeAt(14000) StartRecording(k1)"}},
       "Recording",
       follows(200)},
  });
}

TEST(SessionMachine, LengthLimit) {
  run_scenarios({
      {"the limit cuts at the first tick after 28,739,999 ms and keeps trigger and call",
       nullptr,
       {{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
        {28'739'999, event::Tick{}, ""},
        {28'740'000, event::Tick{},
         "ClosePieces(28740000) StopCapture Finish(28740000) StartRecording(k1) QueueMeeting"}},
       "Recording",
       [](const Session& s) {
         ASSERT_EQ(s.m.finished.size(), 1u);
         EXPECT_NE(s.facts().local_id, s.m.finished[0].local_id);
         EXPECT_EQ(s.facts().trigger, Trigger::auto_);
         EXPECT_EQ(s.facts().origin_mono_ms, kT0 + 28'740'000);
         EXPECT_FALSE(s.facts().paused);
       }},
      {"a paused recording is paused in its new writer before the sources start",
       nullptr,
       {{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
        {1'000, event::MarkPrivate{}, "MarkPrivate"},
        {2'000, control(ControlKind::Pause, 2'000), "SetPaused(2000,on)"},
        {28'740'000, event::Tick{},
         "ClosePieces(28740000) StopCapture Finish(28740000) ResumeAt(0) SetPaused(0,on) StartRecording(k1) "
         "QueueMeeting"}},
       "Recording",
       [](const Session& s) {
         EXPECT_TRUE(s.facts().paused);
         EXPECT_EQ(s.facts().pause_open, 0u);
         EXPECT_TRUE(s.facts().private_);
         EXPECT_FALSE(s.m.private_next);
         EXPECT_EQ(s.m.finished[0].pauses, (std::vector<formats::TimeSpan>{{2'000, 28'740'000}}));
       }},
      {"a continuation at 28,739,999 ms goes on in the same recording", nullptr,
       concat({{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
               {28'700'000, ended("k1", 28'700'000), "ClosePieces(28700000) StopCapture"}},
              {{28'739'999, event::CallStarted{call("k1")}, "ResumeAt(28739999) StartRecording(k1)"}}),
       "Recording", [](const Session& s) { EXPECT_TRUE(s.m.finished.empty()); }},
      {"a continuation at 28,740,000 ms finishes at the cut and starts anew", nullptr,
       concat({{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
               {28'700'000, ended("k1", 28'700'000), "ClosePieces(28700000) StopCapture"}},
              {{28'740'000, event::CallStarted{call("k1")},
                "Finish(28700000) StartRecording(k1) QueueMeeting"}}),
       "Recording", [](const Session& s) { EXPECT_EQ(s.m.finished.size(), 1u); }},
  });
}

TEST(SessionMachine, AskWindow) {
  const auto ask_mode = [](Session& s) { s.m.policy.mode = RecordMode::ask; };
  run_scenarios({
      {"an ask 299,999 ms old stays, at 300,000 ms it is hidden",
       ask_mode,
       {{0, event::CallStarted{call("k1")}, "ShowAsk(k1)"},
        {299'999, event::Tick{}, ""},
        {300'000, event::Tick{}, "HideAsk"},
        {300'001, event::AskAnswered{true}, ""}},
       "Idle",
       nullptr},
      {"record answered: a private recording when marked during the ask",
       ask_mode,
       {{0, event::CallStarted{call("k1")}, "ShowAsk(k1)"},
        {1'000, event::MarkPrivate{}, ""},
        {2'000, event::AskAnswered{true}, "HideAsk StartRecording(k1) QueueMeeting"}},
       "Recording",
       [](const Session& s) {
         EXPECT_TRUE(s.facts().private_);
         EXPECT_EQ(s.facts().trigger, Trigger::asked);
         EXPECT_FALSE(s.m.private_next);
       }},
      {"no answered: the call is not asked about again until it ends",
       ask_mode,
       {{0, event::CallStarted{call("k1")}, "ShowAsk(k1)"},
        {1'000, event::AskAnswered{false}, "HideAsk"},
        {2'000, event::CallStarted{call("k1")}, ""},
        {3'000, ended("k1", 3'000), ""},
        {4'000, event::CallStarted{call("k1")}, "ShowAsk(k1)"}},
       "Idle",
       nullptr},
      {"record answered while the queue is full starts nothing",
       ask_mode,
       {{0, event::CallStarted{call("k1")}, "ShowAsk(k1)"},
        {1'000, event::QueueFull{true}, ""},
        {2'000, event::AskAnswered{true}, "HideAsk"}},
       "Idle",
       nullptr},
      {"low disk hides the ask, and a late record answer starts nothing",
       ask_mode,
       {{0, event::CallStarted{call("k1")}, "ShowAsk(k1)"},
        {1'000, event::DiskLow{}, "HideAsk"},
        {2'000, event::AskAnswered{true}, ""}},
       "Idle",
       [](const Session& s) { EXPECT_FALSE(s.m.asked_call); }},
      {"the asked call ending hides the ask and forgets the private mark",
       ask_mode,
       {{0, event::CallStarted{call("k1")}, "ShowAsk(k1)"},
        {1'000, event::MarkPrivate{}, ""},
        {2'000, ended("k1", 2'000), "HideAsk"}},
       "Idle",
       [](const Session& s) { EXPECT_FALSE(s.m.private_next); }},
      {"auto mode asks about an announced call",
       nullptr,
       {{0, event::CallStarted{[] {
           auto c = call("k1");
           c.ask_first = true;
           return c;
         }()},
         "ShowAsk(k1)"}},
       "Idle",
       nullptr},
  });

  // The state the ruling guards against: an ask still on screen while the disk is low.
  Session s(RecordMode::ask);
  EXPECT_EQ(s.run(0, event::CallStarted{call("k1")}), "ShowAsk(k1)");
  s.m.disk_low = true;
  EXPECT_EQ(s.run(1'000, event::AskAnswered{true}), "HideAsk");
  EXPECT_EQ(describe(s.m.state), "Idle");
}

TEST(SessionMachine, PauseResumeAndStop) {
  // A gap from 60,000 to 179,999 ms, then the pause and resume requests.
  const auto gap = concat(kRecordedCallEnded,
                          {{179'999, event::CallStarted{call("k1")}, "ResumeAt(179999) StartRecording(k1)"}});
  run_scenarios({
      {"a pause asked inside a gap starts at the gap's end", nullptr,
       concat(gap, {{180'000, control(ControlKind::Pause, 100'000), "SetPaused(179999,on)"}}), "Recording",
       [](const Session& s) { EXPECT_EQ(s.facts().pause_open, 179'999u); }},
      {"a resume at the pause's start records no pause",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {5'000, control(ControlKind::Pause, 5'000), "SetPaused(5000,on)"},
        {6'000, control(ControlKind::Resume, 5'000), "SetPaused(5000,off)"}},
       "Recording",
       [](const Session& s) {
         EXPECT_TRUE(s.facts().pauses.empty());
         EXPECT_FALSE(s.facts().paused);
         EXPECT_FALSE(s.facts().pause_open);
       }},
      {"a resume before the pause's start records no pause either",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {5'000, control(ControlKind::Pause, 5'000), "SetPaused(5000,on)"},
        {6'000, control(ControlKind::Resume, 4'000), "SetPaused(4000,off)"}},
       "Recording",
       [](const Session& s) { EXPECT_TRUE(s.facts().pauses.empty()); }},
      {"a request later than the step is taken at the step; doubled requests push nothing",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {5'000, control(ControlKind::Pause, 9'000), "SetPaused(5000,on)"},
        {6'000, control(ControlKind::Pause, 6'000), ""},
        {7'000, control(ControlKind::Resume, 7'000), "SetPaused(7000,off)"},
        {8'000, control(ControlKind::Resume, 8'000), ""}},
       "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().pauses, (std::vector<formats::TimeSpan>{{5'000, 7'000}}));
       }},
      {"a stop while paused closes the pause at the cut",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {5'000, control(ControlKind::Pause, 5'000), "SetPaused(5000,on)"},
        {9'000, control(ControlKind::Stop, 9'000), "ClosePieces(9000) StopCapture Finish(9000)"},
        {10'000, control(ControlKind::Pause, 10'000), ""}},
       "Idle",
       [](const Session& s) {
         EXPECT_EQ(s.m.finished[0].pauses, (std::vector<formats::TimeSpan>{{5'000, 9'000}}));
       }},
      {"a stopped call is not started again until it ends",
       nullptr,
       {{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
        {5'000, control(ControlKind::Stop, 5'000), "ClosePieces(5000) StopCapture Finish(5000)"},
        {6'000, event::CallStarted{call("k1")}, ""},
        {7'000, ended("k1", 7'000), ""},
        {8'000, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"}},
       "Recording",
       nullptr},
      {"a call stopped after its end is blocked until 120,000 ms after that end", nullptr,
       concat(kRecordedCallEnded,
              {{70'000, control(ControlKind::Stop, 70'000), "Finish(60000)"},
               {179'999, event::CallStarted{call("k1")}, ""},
               {180'000, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"}}),
       "Recording", nullptr},
      {"discard drops the meeting without finishing it",
       nullptr,
       {{0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
        {5'000, event::Discard{}, "StopCapture Discard"}},
       "Idle",
       [](const Session& s) { EXPECT_TRUE(s.m.finished.empty()); }},
      {"capture lost stops the recording",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {5'000, event::CaptureLost{}, "ClosePieces(5000) StopCapture Finish(5000)"},
        {6'000, event::RecordNow{}, "StartRecording() QueueMeeting"}},
       "Recording",
       nullptr},
  });
}

const formats::Gap kDiskGap(std::uint64_t from, std::uint64_t to) { return {from, to, kDiskGapWhy}; }

// Low disk stops capture at once; the meeting waits for room and goes on, and whatever ends it
// while it waits finishes it with the wait as a gap.
TEST(SessionMachine, DiskWait) {
  const std::vector<Step> call_waits = {
      {0, event::CallStarted{call("k1")}, "StartRecording(k1) QueueMeeting"},
      {5'000, event::DiskLow{}, "ClosePieces(5000) StopCapture"},
      {6'000, event::CallStarted{call("k2")}, ""},
      {7'000, event::DiskLow{}, ""},
      {8'000, event::RecordNow{}, ""},
  };
  const auto finished_gaps = [](std::vector<formats::Gap> want) {
    return [want](const Session& s) {
      ASSERT_EQ(s.m.finished.size(), 1u);
      EXPECT_EQ(s.m.finished[0].gaps, want);
    };
  };
  run_scenarios({
      {"room again while the call runs: the same meeting goes on, the wait a gap", nullptr,
       concat(call_waits, {{20'000, event::DiskOk{}, "ResumeAt(20000) StartRecording(k1)"}}), "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{kDiskGap(5'000, 20'000)}));
         EXPECT_TRUE(s.m.finished.empty());
         EXPECT_FALSE(s.m.disk_low);
       }},
      {"the call ends while waiting: finished at its end", nullptr,
       concat(call_waits, {{31'000, ended("k1", 30'000), "Finish(30000)"}}), "Idle",
       finished_gaps({kDiskGap(5'000, 30'000)})},
      {"a stop while waiting finishes at the stop", nullptr,
       concat(call_waits,
              {{9'000, control(ControlKind::Stop, 9'000), "Finish(9000)"}, {10'000, event::DiskOk{}, ""}}),
       "Idle", finished_gaps({kDiskGap(5'000, 9'000)})},
      {"a discard while waiting drops the meeting", nullptr,
       concat(call_waits, {{9'000, event::Discard{}, "Discard"}}), "Idle",
       [](const Session& s) { EXPECT_TRUE(s.m.finished.empty()); }},
      {"an in-person recording goes on paused as it was",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {2'000, control(ControlKind::Pause, 2'000), "SetPaused(2000,on)"},
        {5'000, event::DiskLow{}, "ClosePieces(5000) StopCapture"},
        {9'000, event::DiskOk{}, "ResumeAt(9000) SetPaused(9000,on) StartRecording()"}},
       "Recording",
       [](const Session& s) {
         EXPECT_EQ(s.facts().pauses, (std::vector<formats::TimeSpan>{{2'000, 5'000}}));
         EXPECT_EQ(s.facts().pause_open, 9'000u);
         EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{kDiskGap(5'000, 9'000)}));
       }},
      {"the length limit ends a long wait",
       nullptr,
       {{0, event::RecordNow{}, "StartRecording() QueueMeeting"},
        {5'000, event::DiskLow{}, "ClosePieces(5000) StopCapture"},
        {kLengthLimitMs, event::Tick{}, "Finish(" + std::to_string(kLengthLimitMs) + ")"}},
       "Idle",
       finished_gaps({kDiskGap(5'000, kLengthLimitMs)})},
      {"a meeting waiting for its call to come back is finished", nullptr,
       concat(kRecordedCallEnded, {{70'000, event::DiskLow{}, "Finish(60000)"}}), "Idle", nullptr},
  });
}

TEST(SessionMachine, Policy) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> change;
    Decision want;
  };
  const Case cases[] = {
      {"auto starts", [](Machine&) {}, Decision::Start},
      {"ask mode asks", [](Machine& m) { m.policy.mode = RecordMode::ask; }, Decision::Ask},
      {"manual ignores", [](Machine& m) { m.policy.mode = RecordMode::manual; }, Decision::Ignore},
      {"no call audio", [](Machine& m) { m.policy.call_audio_available = false; }, Decision::Ignore},
      {"paused until later", [](Machine& m) { m.policy.paused_until = kWall0 + 1s; }, Decision::Ignore},
      {"pause over", [](Machine& m) { m.policy.paused_until = kWall0; }, Decision::Start},
      {"queue full", [](Machine& m) { m.queue_full = true; }, Decision::Ignore},
      {"nobody signed in", [](Machine& m) { m.user_id.clear(); }, Decision::Ignore},
      {"disk low", [](Machine& m) { m.disk_low = true; }, Decision::Ignore},
      {"declined until it ends",
       [](Machine& m) {
         m.declined.push_back({DeclinedCall::Kind::UntilCallEnds, 0, "k1"});
       },
       Decision::Ignore},
      {"declined until a later time",
       [](Machine& m) {
         m.declined.push_back({DeclinedCall::Kind::Until, kT0 + 1, "k1"});
       },
       Decision::Ignore},
      {"declined until now",
       [](Machine& m) {
         m.declined.push_back({DeclinedCall::Kind::Until, kT0, "k1"});
       },
       Decision::Start},
  };
  for (const auto& c : cases) {
    Session s;
    s.m.now_ms = kT0;
    s.m.now = kWall0;
    c.change(s.m);
    EXPECT_EQ(decide(s.m, call("k1")), c.want) << c.name;
  }

  velmor::testing::LogLines logs;
  Session s;
  s.m.user_id.clear();
  EXPECT_EQ(s.run(0, event::RecordNow{}), "");
  s.m.policy.mode = RecordMode::ask;
  s.m.user_id = "user-1";
  EXPECT_EQ(s.run(1'000, event::CallStarted{call("k1")}), "ShowAsk(k1)");
  s.m.user_id.clear();  // signed out while the ask shows
  EXPECT_EQ(s.run(2'000, event::AskAnswered{true}), "HideAsk");
  EXPECT_EQ(logs.lines("velmor_desktop_lib::session::machine"),
            std::vector<std::string>{"not recording: nobody is signed in"});
}

TEST(SessionMachine, RecordNowChoosesTheCall) {
  Session s(RecordMode::manual);
  EXPECT_EQ(s.run(0, event::CallStarted{call("k1")}), "");
  EXPECT_EQ(s.run(1'000, event::RecordNow{}), "StartRecording(k1) QueueMeeting");
  const auto& f = s.facts();
  EXPECT_EQ(f.trigger, Trigger::manual);
  EXPECT_EQ(f.tracks, (std::vector<formats::Track>{formats::Track::mic, formats::Track::call}));
  EXPECT_EQ(f.app_label, "Microsoft Teams");
  EXPECT_EQ(f.started_at, std::chrono::floor<std::chrono::milliseconds>(kWall0 + 1s));
  EXPECT_EQ(f.origin_mono_ms, kT0 + 1'000);
  EXPECT_TRUE(meta::is_meeting_id(f.local_id));
  EXPECT_EQ(f.os.version, "10.0.19045");
  EXPECT_EQ(s.run(2'000, event::RecordNow{}), "");

  Session without_audio(RecordMode::manual);
  without_audio.m.policy.call_audio_available = false;
  without_audio.run(0, event::CallStarted{call("k1")});
  EXPECT_EQ(without_audio.run(1'000, event::RecordNow{}), "StartRecording() QueueMeeting");
  EXPECT_EQ(without_audio.facts().app, CallApp::in_person);
  EXPECT_EQ(without_audio.facts().tracks, std::vector<formats::Track>{formats::Track::mic});

  // Record now during the wait after a call finishes that meeting first.
  Session after;
  for (const auto& st : kRecordedCallEnded) after.run(st.t, st.event);
  EXPECT_EQ(after.run(70'000, event::RecordNow{}), "Finish(60000) StartRecording() QueueMeeting");

  const auto status_now = status(after.m);
  ASSERT_TRUE(status_now);
  EXPECT_EQ(status_now->trigger, Trigger::in_person);
  after.run(72'999, event::Tick{});
  EXPECT_EQ(status(after.m)->elapsed_sec, 2u);
}

// An unfinished meeting of an earlier run that started `elapsed_at_report` ms before the report.
struct Unfinished {
  std::optional<std::uint64_t> call_ended_ms;
  std::uint64_t end_ms;
  std::uint64_t elapsed;
  bool with_call_track = true;
};

TEST(SessionMachine, UnfinishedFound) {
  struct Case {
    const char* name;
    Unfinished u;
    std::string want;
    std::string end_state;
  };
  const Case cases[] = {
      {"ended call, back within 120,000 ms",
       {50'000, 60'000, 170'000},
       "",
       "Interrupted(deadline 30000, end 50000, resume 170000)"},
      {"ended call, 120,001 ms ago", {50'000, 60'000, 170'001}, "Finish(60000)", "Idle"},
      {"running call, within 600,000 ms",
       {std::nullopt, 60'000, 660'000},
       "",
       "Interrupted(deadline 30000, end 60000, resume 660000)"},
      {"running call, 600,001 ms ago", {std::nullopt, 60'000, 660'001}, "Finish(60000)", "Idle"},
      {"microphone only, never continued", {std::nullopt, 60'000, 61'000, false}, "Finish(60000)", "Idle"},
  };
  for (const auto& c : cases) {
    Session s;
    formats::RecordingFacts facts;
    facts.local_id = uuid_v4();
    facts.account_user_id = "user-1";
    facts.started_at = kWall0 - std::chrono::milliseconds(c.u.elapsed);
    facts.app = CallApp::zoom;
    facts.surface = Surface::desktop;
    facts.app_id = "zoom-key";
    facts.tracks = {formats::Track::mic};
    if (c.u.with_call_track) facts.tracks.push_back(formats::Track::call);
    facts.call_ended_ms = c.u.call_ended_ms;
    s.m.unfinished_facts = facts;
    EXPECT_EQ(s.run(0, event::UnfinishedFound{facts.local_id, c.u.end_ms}), c.want) << c.name;
    EXPECT_EQ(describe(s.m.state), c.end_state) << c.name;
    EXPECT_FALSE(s.m.unfinished_facts) << c.name;
  }

  // A continued meeting whose call shows up: the gap covers the time the program was away.
  Session s;
  formats::RecordingFacts facts;
  facts.local_id = uuid_v4();
  facts.account_user_id = "user-1";
  facts.started_at = kWall0 - 100s;
  facts.app = CallApp::zoom;
  facts.surface = Surface::desktop;
  facts.app_id = "zoom-key";
  facts.tracks = {formats::Track::mic, formats::Track::call};
  facts.pause_open = 20'000;
  s.m.unfinished_facts = facts;
  EXPECT_EQ(s.run(0, event::UnfinishedFound{facts.local_id, 60'000}), "");
  EXPECT_EQ(s.run(5'000, event::CallStarted{call("zoom-key", CallApp::zoom)}),
            "ResumeAt(100000) SetPaused(100000,on) StartRecording(zoom-key)");
  EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{{60'000, 100'000, GapWhy::crash}}));
  EXPECT_EQ(s.facts().pauses, (std::vector<formats::TimeSpan>{{20'000, 60'000}}));
  EXPECT_EQ(s.facts().pause_open, 100'000u);
  EXPECT_EQ(s.facts().origin_mono_ms, kT0 - 100'000);

  // Another account's meeting, and a report without facts.
  velmor::testing::LogLines errors(log::Level::error);
  Session other;
  facts.account_user_id = "someone-else";
  other.m.unfinished_facts = facts;
  EXPECT_EQ(other.run(0, event::UnfinishedFound{facts.local_id, 60'000}), "Finish(60000)");
  EXPECT_EQ(other.run(1'000, event::UnfinishedFound{facts.local_id, 60'000}), "");
  other.m.unfinished_facts = facts;
  EXPECT_EQ(other.run(2'000, event::UnfinishedFound{uuid_v4(), 60'000}), "");
  EXPECT_FALSE(other.m.unfinished_facts);
  EXPECT_EQ(errors.lines(), std::vector<std::string>(
                                2, "an unfinished meeting was reported with no facts to finish it from"));
}

TEST(SessionMachine, DiscardedElsewhere) {
  Session s;
  s.run(0, event::CallStarted{call("k1")});
  const std::string id = s.facts().local_id;
  EXPECT_EQ(s.run(1'000, event::MeetingDiscarded{uuid_v4()}), "");
  EXPECT_EQ(s.run(2'000, event::MeetingDiscarded{id}), "StopCapture Discard");
  EXPECT_EQ(s.run(3'000, event::CallStarted{call("k1")}), "");  // declined until the call ends
}

TEST(SessionMachine, FactsUpdatesByLocalId) {
  Session s;
  s.run(0, event::RecordNow{});
  const std::string first = s.facts().local_id;
  s.run(1'000, control(ControlKind::Stop, 1'000));
  s.run(2'000, event::RecordNow{});
  const std::string second = s.facts().local_id;

  add_piece_fact(s.m, first, {formats::Track::mic, 0, 0, 1'000});
  add_piece_fact(s.m, first, {formats::Track::mic, 0, 0, 1'200});
  add_piece_fact(s.m, second, {formats::Track::mic, 0, 0, 500});
  add_piece_fact(s.m, uuid_v4(), {formats::Track::mic, 1, 0, 500});
  EXPECT_EQ(s.m.finished[0].pieces, (std::vector<formats::PieceFact>{{formats::Track::mic, 0, 0, 1'200}}));
  EXPECT_EQ(s.facts().pieces.size(), 1u);

  add_mute_spans(s.m, second, {{10, 20}, {0, 10}, {30, 30}, {25, 40}, {35, 38}});
  EXPECT_EQ(s.facts().mute_timeline, (std::vector<formats::TimeSpan>{{0, 20}, {25, 40}}));
  add_mute_spans(s.m, second, {{20, 25}});
  EXPECT_EQ(s.facts().mute_timeline, (std::vector<formats::TimeSpan>{{0, 40}}));

  set_input_device(s.m, second, "  USB Headset \t");
  set_input_device(s.m, second, "   ");
  EXPECT_EQ(s.facts().input_device, "USB Headset");
  set_input_device(s.m, first, "Built-in");
  EXPECT_EQ(s.m.finished[0].input_device, "Built-in");

  add_gap(s.m, second, 100, 100);
  add_gap(s.m, second, 100, 200);
  EXPECT_EQ(s.facts().gaps, (std::vector<formats::Gap>{{100, 200, GapWhy::sleep}}));
}

TEST(SessionMachine, FindSameCall) {
  const auto with = [](CallMatch c, std::optional<std::string> title, std::optional<std::string> id) {
    c.identity = CallIdentity{std::move(title), std::move(id)};
    return c;
  };
  const CallMatch target = call("a", CallApp::zoom, Surface::desktop, "standup");
  struct Case {
    const char* name;
    std::vector<CallMatch> calls;
    std::optional<std::string> want_key;
    bool want_same_app;
  };
  const Case cases[] = {
      {"same app and surface", {call("b", CallApp::zoom)}, "b", true},
      {"other surface", {call("b", CallApp::zoom, Surface::browser)}, std::nullopt, true},
      {"other title key", {call("b", CallApp::zoom, Surface::desktop, "retro")}, std::nullopt, true},
      {"moved to the browser", {call("b", CallApp::meet, Surface::browser, "standup")}, "b", false},
      {"the same call wins over a moved one",
       {call("m", CallApp::meet, Surface::browser, "standup"), call("b", CallApp::zoom)},
       "b",
       true},
      {"other meeting id", {with(call("b", CallApp::zoom), std::nullopt, "2")}, "b", true},
  };
  for (const auto& c : cases) {
    const auto found = find_same_call(c.calls, with(target, std::nullopt, "1"));
    const auto plain = find_same_call(c.calls, target);
    ASSERT_EQ(plain.has_value(), c.want_key.has_value()) << c.name;
    if (plain) {
      EXPECT_EQ(plain->call.app_id, *c.want_key) << c.name;
      EXPECT_EQ(plain->same_app, c.want_same_app) << c.name;
    }
    if (std::string(c.name) == "other meeting id") {
      EXPECT_FALSE(found) << c.name;
    }
  }

  formats::RecordingFacts facts;
  facts.app = CallApp::teams;
  facts.app_id = "first";
  EXPECT_EQ(call_from_facts(facts).app_id, "first");
  EXPECT_EQ(call_from_facts(facts).surface, Surface::desktop);
  facts.current_call = formats::CurrentCall{CallApp::meet, Surface::browser, "now"};
  EXPECT_EQ(call_from_facts(facts).app_id, "now");
  EXPECT_EQ(call_from_facts(facts).app, CallApp::meet);
}

}  // namespace
}  // namespace velmor::session::machine
