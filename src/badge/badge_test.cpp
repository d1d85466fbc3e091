#include "badge/badge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/fake/fake_desktop.h"
#include "settings/prefs.h"
#include "util/testing/log_lines.h"

namespace velmor::badge {
namespace {

using platform::MonitorInfo;
using platform::PhysicalRect;
using platform::PhysicalSize;
using platform::Point;
using platform::WindowEvent;
using platform::fake::FakeDesktop;

constexpr MonitorInfo kLeft{{0, 0, 1920, 1040}, 1.0};
constexpr MonitorInfo kRight{{1920, 0, 2560, 1400}, 1.0};

TEST(BadgePlace, SavedCornerIsKeptOnlyWhileAWorkAreaHoldsItsMiddleAndTop) {
  const PhysicalSize size{184, 40};
  const std::vector<MonitorInfo> both{kLeft, kRight};
  const std::vector<MonitorInfo> only{kLeft};
  const Point fallback = default_place(kLeft, size);
  struct Case {
    const char* what;
    std::array<std::int32_t, 2> saved;
    const std::vector<MonitorInfo>& monitors;
    Point want;
  };
  const Case cases[] = {
      {"fully on the second monitor", {3000, 600}, both, {3000, 600}},
      {"second monitor gone", {3000, 600}, only, fallback},
      {"right quarter beyond the last edge", {1920 - 184 + 46, 500}, only, {1920 - 184 + 46, 500}},
      {"middle half crosses the right edge", {1920 - 184 + 47, 500}, only, fallback},
      {"top one pixel above the work area", {100, -1}, only, fallback},
      {"top exactly at the work area", {100, 0}, only, {100, 0}},
      {"lower half below the bottom", {100, 1040 - 20}, only, {100, 1020}},
      {"upper half crosses the bottom", {100, 1040 - 19}, only, fallback},
      {"near the end of the 32-bit range", {2147483647, 2147483647}, only, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_place(c.saved, size, c.monitors, kLeft), c.want) << c.what;
  }
  EXPECT_EQ(choose_place(std::nullopt, size, both, kLeft), fallback);
}

TEST(BadgePlace, DefaultCornerIsTwelveLogicalPixelsInAndNeverOffTheWorkArea) {
  struct Case {
    MonitorInfo primary;
    PhysicalSize size;
    Point want;
  };
  const Case cases[] = {
      {{{0, 0, 1920, 1040}, 1.0}, {184, 40}, {1920 - 184 - 12, 1040 - 40 - 12}},
      {{{0, 0, 2880, 1620}, 1.5}, {276, 60}, {2880 - 276 - 18, 1620 - 60 - 18}},
      {{{0, 0, 2400, 1350}, 1.25}, {230, 50}, {2400 - 230 - 15, 1350 - 50 - 15}},
      {{{100, 50, 150, 30}, 1.0}, {184, 40}, {100, 50}},
      {{{0, 0, 1920, 1040}, std::nan("")}, {184, 40}, {1920 - 184, 1040 - 40}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_place(c.primary, c.size), c.want) << c.primary.scale_factor;
  }
}

TEST(BadgeFit, HeightIsHeldBetweenFortyAndTwoHundredTwenty) {
  for (auto [wanted, want] : {std::pair{10.0, 40.0}, {500.0, 220.0}, {100.0, 100.0}, {std::nan(""), 40.0}}) {
    EXPECT_EQ(fit_height(wanted), want) << wanted;
  }
}

TEST(BadgeFit, MonitorOfTheWindowIsTheOneHoldingMostOfIt) {
  const std::vector<MonitorInfo> both{kLeft, kRight};
  EXPECT_EQ(monitor_of({1900, 10, 184, 40}, both)->work_area, kRight.work_area);
  EXPECT_EQ(monitor_of({1800, 10, 184, 40}, both)->work_area, kLeft.work_area);
  EXPECT_FALSE(monitor_of({-500, -500, 184, 40}, both));
}

TEST(BadgeMove, OwnMovesAreThoseWithinFourHundredMilliseconds) {
  EXPECT_TRUE(is_own_move(10'399, 10'000));
  EXPECT_FALSE(is_own_move(10'400, 10'000));
  EXPECT_TRUE(is_own_move(9'000, 10'000)) << "a reading before the stamp counts as no time passed";
}

// A desktop with the badge window (184 × 40), a manual clock and file work run at once.
class BadgeWindow : public ::testing::Test {
 protected:
  BadgeWindow() : desktop_(windows()) {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-badge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    prefs_ = dir_ / "prefs.json";
    badge_ = std::make_shared<Badge>(clock_, [](std::function<void()> job) {
      job();
      return true;
    });
    desktop_.state().put(badge_);
    desktop_.all_monitors = std::vector<MonitorInfo>{kLeft, kRight};
  }
  ~BadgeWindow() override { std::filesystem::remove_all(dir_); }

  static std::vector<platform::WindowSpec> windows() {
    platform::WindowSpec window;
    window.label = "badge";
    window.width = 184;
    window.height = 40;
    return {window};
  }
  static formats::StatusView recording(bool badge_visible) {
    formats::status::Recording r;
    r.badge_visible = badge_visible;
    return r;
  }
  std::optional<std::array<std::int32_t, 2>> saved_place() {
    auto prefs = settings::prefs::load_or_default(prefs_, *clock_);
    EXPECT_TRUE(prefs.has_value());
    return prefs ? prefs->badge_position : std::nullopt;
  }
  void write_saved_place(std::int32_t x, std::int32_t y) {
    ASSERT_TRUE(settings::prefs::update(prefs_, *clock_, [&](formats::LocalPrefs& p) {
      p.badge_position = {{x, y}};
    }));
  }
  void drag_to(int x, int y) { desktop_.send_window_event("badge", WindowEvent::moved_to(x, y)); }

  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(50'000, UtcTime{} + std::chrono::hours(500'000));
  FakeDesktop desktop_;
  std::shared_ptr<Badge> badge_;
  std::filesystem::path dir_;
  std::filesystem::path prefs_;
};

TEST_F(BadgeWindow, ShowsInTheCornerThenNeverMovesAgainWhileShownAndWanted) {
  place(desktop_, recording(true));
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"move badge 1724 988", "show badge"}));
  EXPECT_TRUE(desktop_.window("badge").visible);
  EXPECT_EQ(badge_->state.placed_at_ms.load(), 50'000u);
  desktop_.clear();
  place(desktop_, recording(true));
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{});
  // Not wanted while recording: hidden and set small; wanted again: placed anew.
  place(desktop_, recording(false));
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"hide badge", "size badge 184 40", "move badge 1724 988"}));
  EXPECT_FALSE(desktop_.window("badge").visible);
  desktop_.clear();
  place(desktop_, formats::status::Ready{});
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{});
  place(desktop_, recording(true));
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"move badge 1724 988", "show badge"}));
}

TEST_F(BadgeWindow, SavedPlaceOnTheSecondMonitorIsUsedAndAMissingScreenShowsItWhereItIs) {
  badge_->set_prefs_file(prefs_);
  write_saved_place(3000, 700);
  place(desktop_, recording(true));
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"move badge 3000 700", "show badge"}));
  place(desktop_, recording(false));
  desktop_.clear();
  desktop_.primary.reset();
  place(desktop_, recording(true));
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{"show badge"});
  EXPECT_TRUE(badge_->state.shown.load());
}

TEST_F(BadgeWindow, GrowingAtTheBottomMovesUpAndShrinkingReturnsToTheRememberedTop) {
  // The user left it at the bottom of the work area.
  badge_->set_prefs_file(prefs_);
  write_saved_place(1724, 1000);
  place(desktop_, recording(true));
  desktop_.clear();
  fit(desktop_, 100);
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"size badge 184 100", "move badge 1724 940"}));
  EXPECT_EQ(badge_->state.y.load(), 1000);
  desktop_.clear();
  fit(desktop_, 40);
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"size badge 184 40", "move badge 1724 1000"}));
  desktop_.clear();
  desktop_.fail_size = "no";
  fit(desktop_, 100);
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{"size badge 184 100"});
}

TEST_F(BadgeWindow, AtTheDefaultPlaceTheMeasuredHeightKeepsTwelvePixelsFromTheBottomUntilADrag) {
  install_window_handler(desktop_, prefs_);
  // Placed at the window's first height; the page measures its pill a moment later, and the
  // window manager answers each resize after the move.
  place(desktop_, recording(true));
  desktop_.resizes_later = true;
  desktop_.clear();
  fit(desktop_, 46);
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"size badge 184 46", "move badge 1724 982"}));
  desktop_.clear();
  fit(desktop_, 40);
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"size badge 184 40", "move badge 1724 988"}));
  // Once the user has moved it, that place is the remembered one.
  clock_->advance(std::chrono::seconds(5));
  drag_to(1724, 1000);
  desktop_.clear();
  fit(desktop_, 100);
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"size badge 184 100", "move badge 1724 940"}));
}

TEST_F(BadgeWindow, AMoveWithinFourHundredMillisecondsOfAnOwnMoveIsIgnoredOnTheMonotonicClock) {
  install_window_handler(desktop_, prefs_);
  place(desktop_, recording(true));
  clock_->set_mono_ms(50'399);
  drag_to(1724, 988);
  EXPECT_EQ(badge_->state.move_generation.load(), 0u);
  // A wall clock stepped back an hour changes nothing: only the monotonic reading counts.
  clock_->set_now(clock_->now() - std::chrono::hours(1));
  clock_->set_mono_ms(50'400);
  drag_to(500, 300);
  EXPECT_EQ(badge_->state.move_generation.load(), 1u);
  EXPECT_EQ(badge_->state.x.load(), 500);
  EXPECT_EQ(badge_->state.y.load(), 300);
  EXPECT_EQ(desktop_.run_delayed(), 1u);
  EXPECT_EQ(saved_place(), (std::array<std::int32_t, 2>{500, 300}));
}

TEST_F(BadgeWindow, ThreeQuickDragsWriteOnePlaceTheLast) {
  install_window_handler(desktop_, prefs_);
  clock_->advance(std::chrono::seconds(5));
  drag_to(10, 20);
  drag_to(30, 40);
  drag_to(50, 60);
  EXPECT_EQ(desktop_.delays(), (std::vector<std::chrono::milliseconds>(3, kSaveDelay)));
  EXPECT_EQ(desktop_.run_delayed(), 3u);
  EXPECT_EQ(saved_place(), (std::array<std::int32_t, 2>{50, 60}));
  // The next start shows the badge where the user left it.
  place(desktop_, recording(true));
  EXPECT_EQ(desktop_.window("badge").x, 50);
  EXPECT_EQ(desktop_.window("badge").y, 60);
}

TEST_F(BadgeWindow, AFailedSaveWarnsAndKeepsTheRememberedPlace) {
  std::filesystem::create_directories(prefs_);  // a folder where the file should be
  install_window_handler(desktop_, prefs_);
  clock_->advance(std::chrono::seconds(5));
  testing::LogLines log;
  drag_to(70, 80);
  desktop_.run_delayed();
  EXPECT_EQ(log.count("the badge's place could not be saved: "), 1);
  EXPECT_EQ(badge_->state.x.load(), 70);
}

TEST_F(BadgeWindow, TheMoveHandlerRunsBesideTheWindowsOtherHandlers) {
  int closes = 0;
  desktop_.add_window_handler("badge", [&](WindowEvent event) {
    if (event == WindowEvent::close_requested) ++closes;
  });
  install_window_handler(desktop_, prefs_);
  clock_->advance(std::chrono::seconds(5));
  desktop_.send_window_event("badge", WindowEvent::close_requested);
  drag_to(5, 6);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(badge_->state.move_generation.load(), 1u);
  // Without the window nothing is installed and nothing fails.
  FakeDesktop bare({});
  install_window_handler(bare, prefs_);
  fit(bare, 100);
  EXPECT_EQ(bare.calls(), std::vector<std::string>{});
}

TEST(BadgeDefault, WithoutOneFromSetUpTheBadgeSavesOnItsOwnPoolAndEndsCleanly) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmor-badge-default-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "prefs.json";
  {
    platform::WindowSpec window;
    window.label = "badge";
    FakeDesktop desktop({window});
    install_window_handler(desktop, file);
    // The system clock has long passed the first 400 ms of the badge's life.
    desktop.send_window_event("badge", WindowEvent::moved_to(11, 22));
    desktop.run_delayed();
    ManualClock clock;
    EXPECT_TRUE(testing::eventually([&] {
      auto prefs = settings::prefs::load_or_default(file, clock);
      return prefs && prefs->badge_position == std::array<std::int32_t, 2>{11, 22};
    }));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::badge
