#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/snapshot_sender.h"
#include "util/testing/log_lines.h"
#include "util/thread.h"

namespace velmor::app {
namespace {

// The sender's loop on a manual clock: a script rings the notices at set times, and a wait moves
// the clock to its end unless a notice ends it first.
class SenderRig {
 public:
  SenderRig() : sender_(changed, queue, ports()) {}

  void at(std::uint64_t ms, std::function<void()> action) { script_.push_back({ms, std::move(action)}); }
  void ring_change_at(std::uint64_t ms) {
    at(ms, [this] { changed.notify(); });
  }

  void run_until(std::uint64_t end) {
    std::stable_sort(script_.begin(), script_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::stop_source stop;
    run_sender(sender_, clock, stop.get_token(),
               [&](const SnapshotSender::Wait& wait, std::uint64_t) -> std::optional<Notice> {
                 for (;;) {
                   if (wait.notices) {
                     if (auto taken = take_any(sender_.notices())) return static_cast<Notice>(*taken);
                   }
                   if (script_.empty() || script_.front().first > wait.until_ms || script_.front().first > end) break;
                   clock.set_mono_ms(std::max(clock.mono_ms(), script_.front().first));
                   auto action = std::move(script_.front().second);
                   script_.erase(script_.begin());
                   action();
                 }
                 if (wait.until_ms > end) {
                   clock.set_mono_ms(end);
                   stop.request_stop();
                   return std::nullopt;
                 }
                 clock.set_mono_ms(std::max(clock.mono_ms(), wait.until_ms));
                 return std::nullopt;
               });
  }

  ManualClock clock;
  Notify changed;
  Notify queue;
  formats::Snapshot current;
  bool emit_fails = false;
  std::function<void()> during_build;
  std::vector<std::uint64_t> builds, events, trays, badges;
  std::vector<formats::Language> titles;

 private:
  SenderPorts ports() {
    SenderPorts p;
    p.build = [this]() -> std::optional<formats::Snapshot> {
      builds.push_back(clock.mono_ms());
      // What changes while the build runs is not in this snapshot.
      auto built = current;
      if (during_build) std::exchange(during_build, {})();
      return built;
    };
    p.emit = [this](const formats::Snapshot&) -> Result<void, std::string> {
      events.push_back(clock.mono_ms());
      if (emit_fails) return unexpected(std::string("no window listens"));
      return {};
    };
    p.update_tray = [this](const formats::Snapshot&) { trays.push_back(clock.mono_ms()); };
    p.place_badge = [this](const formats::Snapshot&) { badges.push_back(clock.mono_ms()); };
    p.title_windows = [this](formats::Language language) { titles.push_back(language); };
    return p;
  }

  SnapshotSender sender_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> script_;
};

using Times = std::vector<std::uint64_t>;

TEST(SnapshotSender, TenChangesWithin50MsCostOneBuildAndOneEvent) {
  SenderRig rig;
  for (std::uint64_t t = 0; t < 50; t += 5) rig.ring_change_at(t);
  rig.run_until(3'000);
  EXPECT_EQ(rig.builds, Times{100});
  EXPECT_EQ(rig.events, Times{100});
  EXPECT_EQ(rig.trays, Times{100});
  EXPECT_EQ(rig.badges, Times{100});
}

TEST(SnapshotSender, QueueNoticeGathersForASecondMore) {
  SenderRig rig;
  rig.at(0, [&] { rig.queue.notify(); });
  rig.run_until(3'000);
  EXPECT_EQ(rig.builds, Times{1'100});
}

TEST(SnapshotSender, FiveSecondsWithoutANoticeBuildAnyway) {
  SenderRig rig;
  rig.run_until(12'000);
  EXPECT_EQ(rig.builds, (Times{5'000, 10'000}));
  // The first snapshot has no equal; the unchanged second is not sent.
  EXPECT_EQ(rig.events, Times{5'000});
  rig.current.app_version = "elapsed time moved";
  rig.run_until(16'000);
  EXPECT_EQ(rig.events, (Times{5'000, 15'000}));
}

TEST(SnapshotSender, AnUnchangedSnapshotTouchesNothing) {
  SenderRig rig;
  rig.ring_change_at(0);
  rig.ring_change_at(2'000);
  rig.run_until(4'000);
  EXPECT_EQ(rig.builds, (Times{100, 2'100}));
  EXPECT_EQ(rig.events, Times{100});
  EXPECT_EQ(rig.trays, Times{100});
  EXPECT_EQ(rig.badges, Times{100});
}

TEST(SnapshotSender, AFailedEmissionIsSentAgainAtTheNextPass) {
  SenderRig rig;
  rig.emit_fails = true;
  rig.ring_change_at(0);
  rig.at(1'000, [&] {
    rig.emit_fails = false;
    rig.changed.notify();
  });
  rig.ring_change_at(3'000);
  velmor::testing::LogLines logs;
  rig.run_until(4'000);
  EXPECT_EQ(rig.events, (Times{100, 1'100})) << "sent again though the state is the same";
  EXPECT_EQ(rig.trays, (Times{100, 1'100})) << "the tray follows even a failed emission";
  EXPECT_EQ(rig.badges, (Times{100, 1'100}));
  EXPECT_EQ(rig.builds, (Times{100, 1'100, 3'100}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"the snapshot could not be sent: no window listens"});
}

// The windows take their titles in the first snapshot's language, then only when it changes.
TEST(SnapshotSender, WindowTitlesFollowTheUiLanguage) {
  using formats::Language;
  SenderRig rig;
  rig.current.locale = Language::ar;
  rig.ring_change_at(0);
  rig.at(1'000, [&] {
    rig.current.app_version = "something else changed";
    rig.changed.notify();
  });
  rig.at(2'000, [&] {
    rig.current.locale = Language::en;
    rig.changed.notify();
  });
  rig.run_until(3'000);
  EXPECT_EQ(rig.events, (Times{100, 1'100, 2'100}));
  EXPECT_EQ(rig.titles, (std::vector<Language>{Language::ar, Language::en}));
}

TEST(SnapshotSender, ANoticeRungDuringABuildIsNotLost) {
  SenderRig rig;
  rig.ring_change_at(0);
  rig.during_build = [&] {
    rig.current.app_version = "changed while building";
    rig.changed.notify();
  };
  rig.run_until(3'000);
  EXPECT_EQ(rig.builds, (Times{100, 200}));
  EXPECT_EQ(rig.events, (Times{100, 200}));
}

TEST(SnapshotSender, AFailedBuildIsLoggedAndNothingIsSent) {
  Notify changed, queue;
  SenderPorts ports;
  int emitted = 0;
  ports.build = [] { return std::optional<formats::Snapshot>(); };
  ports.emit = [&](const formats::Snapshot&) -> Result<void, std::string> {
    ++emitted;
    return {};
  };
  SnapshotSender sender(changed, queue, ports);
  velmor::testing::LogLines logs;
  sender.turn(0, Notice::change);
  auto wait = sender.turn(100, std::nullopt);
  EXPECT_EQ(emitted, 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"the snapshot could not be built"});
  EXPECT_TRUE(wait.notices);
  EXPECT_EQ(wait.until_ms, 5'100u);
}

TEST(DetectionReceiver, ClosingTheChannelEndsOnlyTheReceiver) {
  DetectionChannel results(8);
  std::atomic<int> applied{0};
  NamedThread receiver("detection-receiver", [&](std::stop_token stop) {
    detection_receiver(stop, results, [&](detect::PollReport) { ++applied; });
  });
  Notify wake;
  NamedThread other("snapshot-sender", [&](std::stop_token stop) {
    while (!stop.stop_requested()) wake.wait(stop);
  });
  results.try_send(detect::PollReport{});
  results.try_send(detect::PollReport{});
  results.close();
  for (int i = 0; i < 1000 && !receiver.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(receiver.finished());
  EXPECT_EQ(applied, 2) << "what was sent before the close is still handled";
  EXPECT_FALSE(other.finished());
}

}  // namespace
}  // namespace velmor::app
