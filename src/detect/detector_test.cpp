#include "detect/detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::detect::rules {
namespace {

using formats::ExtraApp;
using formats::Platform;
namespace ev = session::event;

WindowObservation zoom() { return {"Zoom", {"Zoom Meeting"}, 50, 50, false}; }
WindowObservation chrome(std::string title) { return {"chrome", {std::move(title)}, 70, 70, true}; }
WindowObservation meet() { return chrome("Meet - abc-defg-hij - Google Chrome"); }
WindowObservation teams_in_chrome() { return chrome("Quarterly Review | Microsoft Teams - Google Chrome"); }
// A browser on the microphone without a meeting title, known only as an extra app.
WindowObservation bare_browser() { return chrome("Inbox - Google Chrome"); }
const ExtraApp kChromeExtra{Platform::windows, "chrome", "Chrome", true};

std::string text(const session::SessionEvent& event) {
  if (const auto* s = std::get_if<ev::CallStarted>(&event)) {
    return "start " + s->call.app_id + ":" + std::to_string(static_cast<int>(s->call.app));
  }
  if (const auto* m = std::get_if<ev::CallMoved>(&event)) {
    return "moved " + m->call.app_id + ":" + std::to_string(static_cast<int>(m->call.app)) + " pid " +
           std::to_string(m->call.pid) + " " + m->call.window_title.value_or("-") + " (" +
           m->call.title_key.value_or("-") + ")";
  }
  const auto& e = std::get<ev::CallEnded>(event);
  return "end " + e.key + "@" + std::to_string(e.last_seen_ms) + (e.moved ? " switched" : "");
}

struct Script {
  CallDetector detector{Platform::windows};
  // Runs one complete poll; answers its events as text.
  std::vector<std::string> poll(std::uint64_t at_ms, std::vector<WindowObservation> seen,
                                bool complete = true) {
    std::vector<std::string> out;
    for (const auto& e : detector.step(PollReport{std::move(seen), at_ms, complete})) out.push_back(text(e));
    return out;
  }
  // Polls every 2000 ms from `from` to `to` (both included); answers every event with its time.
  std::vector<std::string> run(std::uint64_t from, std::uint64_t to,
                               const std::vector<WindowObservation>& seen) {
    std::vector<std::string> out;
    for (auto at = from; at <= to; at += 2000) {
      for (auto& e : poll(at, seen)) out.push_back(std::to_string(at) + " " + e);
    }
    return out;
  }
};

using Events = std::vector<std::string>;

TEST(Detector, ConfirmsACallAtItsSecondSighting) {
  Script s;
  EXPECT_EQ(s.poll(0, {zoom()}), Events{});
  EXPECT_EQ(s.poll(2000, {zoom()}), Events{"start Zoom:1"});
  EXPECT_EQ(s.poll(4000, {zoom()}), Events{});
  EXPECT_EQ(s.detector.started_matches().size(), 1u);

  // Seen once and missing from the next poll: forgotten, and counted afresh.
  Script once;
  EXPECT_EQ(once.poll(0, {zoom()}), Events{});
  EXPECT_EQ(once.poll(2000, {}), Events{});
  EXPECT_EQ(once.poll(4000, {zoom()}), Events{});
  EXPECT_EQ(once.poll(6000, {zoom()}), Events{"start Zoom:1"});

  // Two matches of one executable and app in a poll are one call; an incomplete poll is no poll.
  Script twice;
  EXPECT_EQ(twice.poll(0, {zoom(), {"zoom", {}, 51, 51, false}}), Events{});
  EXPECT_EQ(twice.poll(2000, {}, false), Events{});
  EXPECT_EQ(twice.poll(4000, {zoom()}), Events{"start Zoom:1"});
}

TEST(Detector, SleepIsTakenOutOfItsClock) {
  Script s;
  EXPECT_EQ(s.run(8000, 10000, {zoom()}), Events{"10000 start Zoom:1"});
  // The computer slept ten minutes: the call is not ended by it.
  EXPECT_EQ(s.poll(610000, {zoom()}), Events{});
  EXPECT_EQ(s.detector.offset_ms(), 598000u);
  EXPECT_EQ(s.run(612000, 618000, {zoom()}), Events{});
  // Last seen at detector time 20000 (real 618000); ended at detector time 35000.
  EXPECT_EQ(s.run(620000, 632000, {}), Events{});
  EXPECT_EQ(s.poll(633000, {}), Events{"end Zoom@618000"});
  EXPECT_TRUE(s.detector.started_matches().empty());
}

TEST(Detector, AGapOfMoreThan4000MsIsASleep) {
  struct Case {
    std::uint64_t second_poll_ms;
    std::uint64_t offset_ms;
  };
  for (const auto& c : {Case{4000, 0}, Case{4001, 2001}, Case{2000, 0}}) {
    Script s;
    s.poll(0, {});
    s.poll(c.second_poll_ms, {});
    EXPECT_EQ(s.detector.offset_ms(), c.offset_ms) << c.second_poll_ms;
  }
  // The gap is measured from the last complete poll, past an incomplete one.
  Script s;
  s.poll(0, {});
  s.poll(2000, {}, false);
  s.poll(4100, {});
  EXPECT_EQ(s.detector.offset_ms(), 2100u);
}

TEST(Detector, ACallOfAnotherAppInTheSameBrowserEndsTheFirstAsSwitched) {
  Script s;
  EXPECT_EQ(s.run(0, 2000, {meet()}), Events{"2000 start chrome:3"});
  EXPECT_EQ(s.poll(4000, {teams_in_chrome()}), Events{});
  EXPECT_EQ(s.poll(6000, {teams_in_chrome()}), (Events{"end chrome@2000 switched", "start chrome:0"}));
}

// The app's process is replaced within the 15 s a call may go unseen (a crash and a new start, an
// update, the next meeting joined at once): the call goes on, and the session learns its new
// process and title instead of following the dead one.
TEST(Detector, ACallSeenUnderAnotherProcessOrTitleOfTheAppIsMoved) {
  const auto zoom_as = [](std::uint32_t pid, std::string title) {
    return WindowObservation{"Zoom", {std::move(title)}, pid, pid, false};
  };
  Script s;
  EXPECT_EQ(s.run(0, 2000, {zoom_as(100, "Zoom Meeting")}), Events{"2000 start Zoom:1"});
  EXPECT_EQ(s.poll(4000, {}), Events{});
  EXPECT_EQ(s.poll(6000, {zoom_as(200, "Budget review - Zoom")}),
            Events{"moved Zoom:1 pid 200 Budget review - Zoom (budget review)"});
  // Told once; the same process and title again are no news.
  EXPECT_EQ(s.run(8000, 12000, {zoom_as(200, "Budget review - Zoom")}), Events{});
  ASSERT_EQ(s.detector.started_matches().size(), 1u);
  EXPECT_EQ(s.detector.started_matches()[0].pid, 200u);

  // Another title in the same process.
  EXPECT_EQ(s.poll(14000, {zoom_as(200, "Forecast - Zoom")}),
            Events{"moved Zoom:1 pid 200 Forecast - Zoom (forecast)"});
  // While the followed process still shows the call, a second one of the same app moves nothing.
  EXPECT_EQ(s.run(16000, 20000, {zoom_as(200, "Forecast - Zoom"), zoom_as(250, "Forecast - Zoom")}),
            Events{});
  // The replaced process's call ends as any other, after 15 s unseen.
  EXPECT_EQ(s.run(22000, 34000, {}), Events{});
  EXPECT_EQ(s.poll(36000, {}), Events{"end Zoom@20000"});

  // Two browsers of one executable in the same meeting: the call stays with the one it was in
  // until that one is gone.
  Script browsers;
  const WindowObservation other_meet{"chrome", {"Meet - abc-defg-hij - Google Chrome"}, 90, 90, true};
  EXPECT_EQ(browsers.run(0, 2000, {other_meet}), Events{"2000 start chrome:3"});
  EXPECT_EQ(browsers.run(4000, 8000, {meet(), other_meet}), Events{});
  EXPECT_EQ(browsers.poll(10000, {meet()}),
            Events{"moved chrome:3 pid 70 Meet - abc-defg-hij - Google Chrome (abc-defg-hij)"});

  // A call seen once, not yet started, has nothing to move.
  Script once;
  EXPECT_EQ(once.poll(0, {zoom_as(100, "Zoom Meeting")}), Events{});
  EXPECT_EQ(once.poll(2000, {zoom_as(200, "Zoom Meeting")}), Events{"start Zoom:1"});
  ASSERT_EQ(once.detector.started_matches().size(), 1u);
  EXPECT_EQ(once.detector.started_matches()[0].pid, 200u);
}

TEST(Detector, AsksAboutAnExtraBrowserOnceThenOnlyAfterFiveMinutesAndAMinute) {
  Script s;
  s.detector.apply_settings({kChromeExtra});
  EXPECT_EQ(s.run(0, 2000, {bare_browser()}), Events{"2000 start chrome:5"});
  ASSERT_TRUE(s.detector.current_prompt());
  // Unanswered: given up at 302000, offered again 60000 ms later.
  EXPECT_EQ(s.run(4000, 360000, {bare_browser()}), Events{});
  EXPECT_FALSE(s.detector.current_prompt());
  EXPECT_EQ(s.detector.prompt_memory().at("chrome"), (PromptState{PromptState::Tag::RetryAt, 362000}));
  EXPECT_EQ(s.run(362000, 364000, {bare_browser()}), Events{"362000 start chrome:5"});

  // Declined: never again while the call lasts; its end forgets the answer.
  ASSERT_TRUE(s.detector.take_prompt());
  s.detector.decline("chrome");
  EXPECT_EQ(s.run(366000, 1000000, {bare_browser()}), Events{});
  EXPECT_EQ(s.run(1002000, 1016000, {}), Events{"1016000 end chrome@1000000"});
  EXPECT_TRUE(s.detector.prompt_memory().empty());
  EXPECT_EQ(s.run(1018000, 1020000, {bare_browser()}), Events{"1020000 start chrome:5"});
}

TEST(Detector, ADeclinedBrowserDoesNotHoldBackAnotherOne) {
  Script s;
  s.detector.apply_settings({kChromeExtra, {Platform::windows, "firefox", "", true}});
  const WindowObservation firefox{"firefox", {"Inbox - Mozilla Firefox"}, 90, 90, true};
  EXPECT_EQ(s.run(0, 2000, {bare_browser()}), Events{"2000 start chrome:5"});
  ASSERT_TRUE(s.detector.take_prompt());
  s.detector.decline("chrome");
  EXPECT_EQ(s.run(4000, 6000, {bare_browser(), firefox}), Events{"6000 start firefox:5"});
}

TEST(Detector, KnownAppSwitchesCountOnlyForThisPlatform) {
  struct Case {
    std::vector<ExtraApp> extra;
    bool zoom_on;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{Platform::windows, "known:zoom", "", false}}, false},
      {{{Platform::windows, "known:zoom", "", true}}, true},
      {{{Platform::mac, "known:zoom", "", false}}, true},
      {{{Platform::windows, "known:Zoom", "", false}}, true},
      {{{Platform::windows, "known:", "", false}}, true},
  };
  for (const auto& c : cases) {
    const auto toggles = toggles_from_settings(Platform::windows, c.extra);
    EXPECT_EQ(toggle_on(toggles, KnownAppKind::zoom), c.zoom_on)
        << (c.extra.empty() ? "" : c.extra[0].app_id);
    EXPECT_TRUE(toggle_on(toggles, KnownAppKind::teams));
    Script s;
    s.detector.apply_settings(c.extra);
    EXPECT_EQ(s.run(0, 2000, {zoom()}).size(), c.zoom_on ? 1u : 0u);
  }
  // Cleared settings switch everything back on.
  Script s;
  s.detector.apply_settings({{Platform::windows, "known:zoom", "", false}});
  s.detector.apply_settings({});
  EXPECT_EQ(s.run(0, 2000, {zoom()}), Events{"2000 start Zoom:1"});
}

TEST(Detector, RetryTimeSaturates) {
  PromptMemory memory;
  session::CallMatch match;
  match.app_id = "x";
  match.ask_first = true;
  retry_prompt_later(memory, match, std::numeric_limits<std::uint64_t>::max() - 5);
  EXPECT_EQ(memory.at("x").until_ms, std::numeric_limits<std::uint64_t>::max());
  memory["x"] = {PromptState::Tag::Declined, 0};
  retry_prompt_later(memory, match, 0);
  EXPECT_EQ(memory.at("x").tag, PromptState::Tag::Declined);
  EXPECT_FALSE(may_prompt(memory, match, 0));
}

}  // namespace
}  // namespace velmor::detect::rules
