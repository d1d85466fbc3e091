#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/rules.h"

namespace velmor::detect::rules {
namespace {

using platform::AudioSession;
using platform::ProcessEntry;

ProcessEntry proc(std::uint32_t pid, std::uint32_t parent, std::optional<std::string> exe) {
  return {std::move(exe), pid, parent};
}

// A desktop with a browser (main 100, renderers 101 and 104, GPU 102), an unrelated editor and
// this program (500, with a helper 501 of its own executable), which the browser started.
WindowSnapshot desktop() {
  WindowSnapshot s;
  s.processes = {proc(1, 0, "systemd"),    proc(100, 1, "chrome"),       proc(101, 100, "chrome"),
                 proc(102, 100, "chrome"), proc(104, 100, "chrome"),     proc(300, 1, "gedit"),
                 proc(500, 100, "velmor"), proc(501, 500, "velmor"),     proc(600, 601, std::nullopt),
                 proc(601, 1, "zoom"),     proc(700, 701, std::nullopt), proc(701, 1, std::nullopt)};
  s.windows = {{"Meet - abc-defg-hij - Google Chrome", 100},
               {"Velmor", 500},
               {"Notes", 300},
               {"Inbox - Google Chrome", 102},
               {"", 100},
               {"Meet - abc-defg-hij - Google Chrome", 102}};
  s.complete = true;
  return s;
}

TEST(Observe, ABrowserRendererOnTheMicrophoneIsTheBrowserWithAllItsTitles) {
  auto s = desktop();
  s.mic_sessions = {{101, true}, {0, true}, {101, true}, {102, false}};
  const auto seen = observe_windows(s, 500);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            (WindowObservation{
                "chrome", {"Meet - abc-defg-hij - Google Chrome", "Inbox - Google Chrome"}, 101, 100, true}));

  // Two renderers: two observations of one app, sorted by pid.
  s.mic_sessions = {{104, true}, {101, true}};
  const auto two = observe_windows(s, 500);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].pid, 101u);
  EXPECT_EQ(two[1].pid, 104u);
  EXPECT_EQ(two[1].app_pid, 100u);

  // The windows worth reading are those of every process of the observed browser.
  EXPECT_EQ(mic_app_processes(s, 500), (std::vector<std::uint32_t>{100, 101, 102, 104}));
}

TEST(Observe, NeverReportsTheProgramButDoesReportTheBrowserThatStartedIt) {
  auto s = desktop();
  s.mic_sessions = {{500, true}, {501, true}};
  EXPECT_TRUE(observe_windows(s, 500).empty());
  EXPECT_TRUE(mic_app_processes(s, 500).empty());

  s.mic_sessions = {{500, true}, {501, true}, {101, true}};
  const auto seen = observe_windows(s, 500);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pid, 101u);
  EXPECT_EQ(seen[0].app_pid, 100u);
  // The program's own window is not one of the browser's.
  EXPECT_EQ(std::count(seen[0].titles.begin(), seen[0].titles.end(), "Velmor"), 0);
  const auto candidates = mic_app_processes(s, 500);
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), 500u), 0);
}

TEST(Observe, AnUnreadableExecutableIsNoCallAppAndEqualsNoName) {
  auto s = desktop();
  s.mic_sessions = {{600, true}, {700, true}};
  const auto seen = observe_windows(s, 500);
  ASSERT_EQ(seen.size(), 2u);
  // The chain stays whole through the unreadable link up to the meeting app.
  EXPECT_EQ(seen[0].exe, "zoom");
  EXPECT_EQ(seen[0].app_pid, 601u);
  // Two unreadable names are not the same executable: the process is its own root.
  EXPECT_EQ(seen[1].exe, "");
  EXPECT_EQ(seen[1].app_pid, 700u);
  EXPECT_FALSE(seen[1].is_browser);
}

TEST(Observe, WithoutTheProcessListNothingCanBeObserved) {
  WindowSnapshot s;
  s.mic_sessions = {{101, true}};
  s.windows = {{"Meet - abc-defg-hij - Google Chrome", 101}};
  EXPECT_TRUE(observe_windows(s, 500).empty());
}

TEST(AppRoot, LoopsAndLongChainsEndAfter32Steps) {
  // 1000 -> 1001 -> ... -> 1039, all of one executable that heads no app.
  std::vector<ProcessEntry> chain;
  for (std::uint32_t i = 0; i < 40; ++i) chain.push_back(proc(1000 + i, 1000 + i + 1, "worker"));
  auto map = process_map(chain);
  const auto root = app_root(map, 1000);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->pid, 1032u);

  // Two processes that name each other as parent.
  map = process_map({proc(10, 11, "worker"), proc(11, 10, "worker")});
  ASSERT_TRUE(app_root(map, 10));
  map = process_map({proc(10, 11, "worker"), proc(11, 10, "chrome")});
  EXPECT_EQ(app_root(map, 10)->pid, 11u);
  // A process that is its own parent.
  map = process_map({proc(7, 7, "zoom")});
  EXPECT_EQ(app_root(map, 7)->pid, 7u);
  EXPECT_FALSE(app_root(map, 8));
}

TEST(AppRoot, StopsAtTheFirstCallAppThenClimbsItsOwnExecutable) {
  const auto map = process_map({proc(1, 0, "systemd"), proc(20, 1, "Zoom"), proc(21, 20, "zoom"),
                                proc(22, 21, "zoom-helper"), proc(23, 22, "zoom-helper"),
                                // A later entry of the same pid replaces the earlier one.
                                proc(30, 1, "old"), proc(30, 1, "firefox-esr"), proc(31, 30, "Web Content")});
  struct Case {
    std::uint32_t pid;
    std::uint32_t root;
  };
  for (const auto& c : {Case{23, 20}, Case{22, 20}, Case{21, 20}, Case{31, 30}, Case{1, 1}}) {
    EXPECT_EQ(app_root(map, c.pid)->pid, c.root) << c.pid;
  }
  EXPECT_EQ(app_root(map, 31)->exe_name, "firefox-esr");
}

}  // namespace
}  // namespace velmor::detect::rules
