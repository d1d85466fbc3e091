#include "detect/detect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_windows.h"
#include "util/testing/log_lines.h"

namespace velmor::detect {
namespace {

using namespace std::chrono_literals;
using platform::Flow;

// The process list of a desktop with Zoom (pid 20, holding the microphone) and this program.
class ScriptedProcesses final : public platform::Processes {
 public:
  platform::ProcessScan process_list() override {
    const int poll = ++polls_;
    if (poll == throw_at_) throw std::runtime_error("the process table went away");
    return {{{"systemd", 1, 0}, {"zoom", 20, 1}, {"velmor", 500, 1}}, !fail_};
  }
  std::uint32_t own_pid() override { return 500; }
  int polls() const { return polls_.load(); }
  std::atomic<int> throw_at_{0};
  std::atomic<bool> fail_{false};

 private:
  std::atomic<int> polls_{0};
};

struct Desk {
  std::shared_ptr<platform::FakeAudio> audio = std::make_shared<platform::FakeAudio>();
  std::shared_ptr<ScriptedProcesses> processes = std::make_shared<ScriptedProcesses>();
  std::shared_ptr<platform::FakeWindowList> windows = std::make_shared<platform::FakeWindowList>();
  DesktopSources sources() { return {audio, processes, windows}; }
  Desk() { windows->set({{20, "Zoom Meeting"}, {500, "Velmor"}, {1, "Desktop"}}); }
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Poll, ReadsWindowsOnlyForAppsOnTheMicrophone) {
  Desk desk;
  auto report = poll_once(desk.sources(), 42);
  EXPECT_EQ(report, (PollReport{{}, 42, true}));
  EXPECT_EQ(desk.windows->reads(), 0);
  EXPECT_EQ(desk.windows->idles(), 1) << "nobody on the microphone: the window list may let go";
  EXPECT_EQ(desk.processes->polls(), 0) << "nobody on the microphone: the process table is not walked";
  desk.audio->set_sessions(Flow::capture, {{{20, false}}, true});
  EXPECT_EQ(poll_once(desk.sources(), 43), (PollReport{{}, 43, true}));
  EXPECT_EQ(desk.processes->polls(), 0) << "an inactive stream is nobody either";

  desk.audio->set_sessions(Flow::capture, {{{20, true}, {500, true}}, true});
  report = poll_once(desk.sources(), 44);
  EXPECT_EQ(report, (PollReport{{{"zoom", {"Zoom Meeting"}, 20, 20, false}}, 44, true}));
  EXPECT_EQ(desk.windows->reads(), 1);
  EXPECT_EQ(desk.windows->idles(), 2) << "kept while a call app records";

  // A failed scan still reports what it found, marked incomplete.
  desk.audio->set_sessions(Flow::capture, {{{20, true}}, false});
  report = poll_once(desk.sources(), 46);
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.observations.size(), 1u);
  desk.audio->set_sessions(Flow::capture, {{{20, true}}, true});
  desk.processes->fail_ = true;
  EXPECT_FALSE(poll_once(desk.sources(), 48).complete);
}

TEST(Poll, WithoutAWindowListTheReportIsStillComplete) {
  Desk desk;
  desk.audio->set_sessions(Flow::capture, {{{20, true}}, true});
  auto sources = desk.sources();
  sources.windows = nullptr;
  EXPECT_EQ(poll_once(sources, 1), (PollReport{{{"zoom", {}, 20, 20, false}}, 1, true}));
}

// The poll reads only the parts of the process tree that the rules reach; over random trees
// (browsers with helpers, nested apps, this program and its helpers, parents missing or looping)
// it must see exactly what the rules see over the whole table.
TEST(Poll, SeesWhatTheRulesSeeOverTheWholeProcessTable) {
  const char* const kExes[] = {"chrome", "zoom", "Zoom", "helper", "bash", "velmor", "slack", "firefox"};
  std::mt19937 random(39);
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t count = 2 + pick(40);
    const std::uint32_t own = 1 + pick(count);
    std::vector<platform::ProcessEntry> table;
    for (std::uint32_t pid = 1; pid <= count; ++pid) {
      std::optional<std::string> exe = kExes[pick(std::size(kExes))];
      if (pick(10) == 0) exe.reset();  // unreadable
      std::uint32_t parent = pid == 1 ? 0 : 1 + pick(pid - 1);
      if (pick(15) == 0) parent = count + 1 + pick(5);  // a parent not in the table
      if (pick(25) == 0) parent = 1 + pick(count);      // may loop
      table.push_back({exe, pid, parent});
    }
    if (auto& e = table[own - 1].exe_name; e) *e = "velmor";
    std::vector<platform::AudioSession> sessions;
    for (std::uint32_t i = 0, n = 1 + pick(4); i < n; ++i)
      sessions.push_back({pick(count + 3), pick(4) != 0});
    std::vector<platform::TopWindow> windows;
    for (std::uint32_t pid = 1; pid <= count; ++pid) {
      if (pick(3) == 0) windows.push_back({pid, "window " + std::to_string(pick(4))});
    }

    rules::WindowSnapshot whole{sessions, table, {}, true};
    const auto candidates = rules::mic_app_processes(whole, own);
    const std::unordered_set<std::uint32_t> wanted(candidates.begin(), candidates.end());
    for (const auto& w : windows) {
      if (wanted.contains(w.pid)) whole.windows.push_back({w.title, w.pid});
    }
    const auto want = rules::observe_windows(whole, own);

    auto audio = std::make_shared<platform::FakeAudio>();
    audio->set_sessions(Flow::capture, {sessions, true});
    auto processes = std::make_shared<platform::FakeProcesses>(own);
    processes->set({table, true});
    auto window_list = std::make_shared<platform::FakeWindowList>();
    window_list->set(windows);
    const auto report = poll_once({audio, processes, window_list}, 1);
    ASSERT_EQ(report.observations, want) << "round " << round;
    ASSERT_TRUE(report.complete);
  }
}

TEST(DetectionThread, PollsAtOnceAndStopsWithinAPoll) {
  Desk desk;
  desk.audio->set_sessions(Flow::capture, {{{20, true}}, true});
  auto clock = std::make_shared<ManualClock>(7000);
  auto reports = std::make_shared<ReportChannel>(kReportSlots);
  auto handle = start(clock, desk.sources(), reports);
  ASSERT_TRUE(handle);
  const auto first = reports->recv_for(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at_ms, 7000u);
  EXPECT_TRUE(first->complete);
  ASSERT_EQ(first->observations.size(), 1u);
  // Asked to stop in the middle of its 2000 ms wait, it ends and closes the channel.
  EXPECT_TRUE(handle->stop());
  EXPECT_TRUE(reports->closed());
}

TEST(DetectionThread, AFullChannelDropsReportsWithoutHoldingUpThePoll) {
  Desk desk;
  desk.audio->set_sessions(Flow::capture, {{{20, true}}, true});
  auto reports = std::make_shared<ReportChannel>(kReportSlots);
  auto handle = start(std::make_shared<ManualClock>(), desk.sources(), reports, 1ms);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return desk.processes->polls() >= 30; }));
  EXPECT_EQ(reports->size(), kReportSlots);
  EXPECT_TRUE(handle->stop());
}

TEST(DetectionThread, APollThatThrowsIsLoggedAndReportedIncomplete) {
  testing::LogLines lines;
  Desk desk;
  desk.audio->set_sessions(Flow::capture, {{{20, true}}, true});
  desk.processes->throw_at_ = 1;
  auto reports = std::make_shared<ReportChannel>(kReportSlots);
  auto handle = start(std::make_shared<ManualClock>(5), desk.sources(), reports, 1ms);
  ASSERT_TRUE(handle);
  const auto failed = reports->recv_for(10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (PollReport{{}, 5, false}));
  const auto next = reports->recv_for(10s);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->complete);
  EXPECT_EQ(next->observations.size(), 1u);
  EXPECT_TRUE(lines.wait_for("call detection: a poll panicked; the next poll goes on"));
  EXPECT_TRUE(handle->stop());
}

TEST(DetectionThread, EndsWhenTheReceiverIsGone) {
  Desk desk;
  auto reports = std::make_shared<ReportChannel>(kReportSlots);
  auto handle = start(std::make_shared<ManualClock>(), desk.sources(), reports, 1ms);
  ASSERT_TRUE(handle);
  reports->close();
  EXPECT_TRUE(eventually([&] { return handle->finished(); }));
}

}  // namespace
}  // namespace velmor::detect
