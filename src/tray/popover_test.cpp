#include "tray/popover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/fake/fake_desktop.h"
#include "tray/tray.h"

namespace velmor::tray {
namespace {

using namespace std::chrono_literals;
using platform::ButtonState;
using platform::MonitorInfo;
using platform::MouseButton;
using platform::PhysicalRect;
using platform::PhysicalSize;
using platform::Point;
using platform::TrayEvent;
using platform::TrayEventKind;
using platform::WindowEvent;

std::vector<platform::WindowSpec> popover_window() {
  platform::WindowSpec desc;
  desc.label = "tray";
  desc.width = 340;
  desc.height = 560;
  desc.max_height = 560;
  return {desc};
}

TrayEvent click(MouseButton button = MouseButton::left, ButtonState state = ButtonState::up,
                TrayEventKind kind = TrayEventKind::click) {
  TrayEvent event;
  event.kind = kind;
  event.button = button;
  event.state = state;
  event.icon_rect = PhysicalRect{1800, 1048, 24, 24};
  return event;
}

class PopoverTest : public ::testing::Test {
 protected:
  PopoverTest() : desktop_(popover_window()) {
    EXPECT_TRUE(create(
        desktop_, "Velmor", [] { return false; }, clock_));
    icon_ = dynamic_cast<platform::fake::FakeTrayHost&>(desktop_.tray()).icon(kIconId);
    install_window_handler(desktop_);
  }
  bool shown() { return desktop_.window("tray").visible; }
  void send(const TrayEvent& event) { icon_->handler(event); }
  std::vector<std::string> moves() {
    std::vector<std::string> out;
    for (const auto& call : desktop_.calls()) {
      if (call.rfind("move tray", 0) == 0) out.push_back(call);
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(50'000);
  platform::fake::FakeDesktop desktop_;
  std::shared_ptr<platform::fake::FakeTrayIcon> icon_;
};

TEST_F(PopoverTest, AClickTogglesAndTheClickThatTookTheFocusDoesNotReopen) {
  send(click());
  EXPECT_TRUE(shown());
  send(click());
  EXPECT_FALSE(shown()) << "a click on the open popover closes it";

  send(click());
  ASSERT_TRUE(shown());
  // Clicking the icon takes the focus away first; the click follows at once.
  desktop_.send_window_event("tray", WindowEvent::unfocused);
  EXPECT_FALSE(shown());
  EXPECT_EQ(popover(desktop_)->last_hide_ms(), 50'000u);
  clock_->advance(299ms);
  send(click());
  EXPECT_FALSE(shown()) << "the click within 300 ms of the focus loss leaves it closed";
  clock_->advance(1ms);
  send(click());
  EXPECT_TRUE(shown()) << "300 ms after the focus loss a click opens it";

  // Focus loss of a hidden popover changes nothing.
  send(click());
  desktop_.send_window_event("tray", WindowEvent::unfocused);
  EXPECT_EQ(popover(desktop_)->last_hide_ms(), 50'000u) << "a hidden popover losing the focus is no hide";
}

TEST_F(PopoverTest, OnlyTheReleaseOfTheLeftOrRightButtonCounts) {
  struct Case {
    TrayEvent event;
    bool toggles;
    const char* what;
  };
  const Case cases[] = {
      {click(MouseButton::left), true, "left up"},
      {click(MouseButton::right), true, "right up"},
      {click(MouseButton::middle), false, "middle up"},
      {click(MouseButton::left, ButtonState::down), false, "left down"},
      {click(MouseButton::right, ButtonState::down), false, "right down"},
      {click(MouseButton::left, ButtonState::up, TrayEventKind::double_click), false, "double click"},
      {click(MouseButton::left, ButtonState::up, TrayEventKind::enter), false, "pointer enters"},
      {click(MouseButton::left, ButtonState::up, TrayEventKind::move), false, "pointer moves"},
  };
  for (const auto& c : cases) {
    send(c.event);
    EXPECT_EQ(shown(), c.toggles) << c.what << " opening";
    send(c.event);
    EXPECT_FALSE(shown()) << c.what << " closing";
  }
}

TEST_F(PopoverTest, TheFocusHandlerRunsBesideTheWindowsOtherHandlers) {
  int other = 0;
  desktop_.add_window_handler("tray", [&](WindowEvent) { ++other; });
  send(click());
  desktop_.send_window_event("tray", WindowEvent::unfocused);
  EXPECT_FALSE(shown());
  EXPECT_EQ(other, 1);
}

TEST_F(PopoverTest, FitSetsTheSizeAndPlacesOnlyAVisiblePopover) {
  struct Case {
    double asked;
    double want;
  };
  for (auto [asked, want] : {Case{80, 120}, {900, 560}, {400, 400}, {120, 120}, {560, 560}}) {
    fit_popover(desktop_, asked);
    EXPECT_EQ(desktop_.window("tray").width, 340) << asked;
    EXPECT_EQ(desktop_.window("tray").height, want) << asked;
  }
  EXPECT_TRUE(moves().empty()) << "a hidden popover is not placed";

  send(click());
  const auto after_open = moves().size();
  fit_popover(desktop_, 300);
  EXPECT_EQ(moves().size(), after_open + 1) << "a visible popover stays at the icon";
  EXPECT_EQ(moves().back(), "move tray 1580 740") << "bottom edge at the work area's, by the new height";

  // A size the window system refuses is not followed by a placement.
  desktop_.fail_size = "no";
  fit_popover(desktop_, 200);
  EXPECT_EQ(moves().size(), after_open + 1);
  desktop_.fail_size.reset();
  fit_popover(desktop_, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(desktop_.window("tray").height, 300) << "not a number leaves the window";
}

TEST_F(PopoverTest, BeforeAnyEventTheIconsOwnPlaceIsUsedAboveIt) {
  desktop_.primary = MonitorInfo{{0, 0, 1920, 1080}, 1.0, {}};
  icon_->place = PhysicalRect{1000, 1050, 24, 24};  // a panel that reserves no space
  fit_popover(desktop_, 400);
  open_popover(desktop_);
  EXPECT_EQ(moves(), std::vector<std::string>{"move tray 842 650"}) << "bottom edge at the icon's top";

  // Once an event told the positioner, the top edge is level with the icon's, inside the work area;
  // but there it would cover the icon, so it ends just above it.
  send(click());  // closes, and the event brings the icon's place
  ASSERT_FALSE(shown());
  send(click());
  EXPECT_EQ(moves().back(), "move tray 1580 648");
}

TEST_F(PopoverTest, NoIconPlaceLeavesTheWindowWhereItWas) {
  open_popover(desktop_);
  EXPECT_TRUE(shown());
  EXPECT_TRUE(moves().empty());
}

TEST_F(PopoverTest, TheMonitorIsTheIconsFirstThenTheWindowsOwn) {
  desktop_.all_monitors = std::vector<MonitorInfo>{
      {{0, 0, 1920, 1040}, 1.0, {0, 0, 1920, 1080}},
      {{1920, 0, 2560, 1400}, 1.0, {1920, 0, 2560, 1440}},
  };
  fit_popover(desktop_, 400);
  TrayEvent on_second = click();
  on_second.icon_rect = PhysicalRect{4400, 1410, 24, 24};
  send(on_second);
  EXPECT_EQ(moves().back(), "move tray 4140 1000") << "the icon's monitor before the first showing";

  send(on_second);  // closes
  // The user dragged it onto the first monitor: that is the one it is on now.
  ASSERT_TRUE(desktop_.move_window("tray", 100, 100));
  send(on_second);
  EXPECT_EQ(moves().back(), "move tray 1580 640") << "pushed into the work area of the window's monitor";
}

TEST(PopoverPlace, InsideTheWorkAreaAtEveryScale) {
  struct Case {
    double scale;
    PhysicalRect work;
    PhysicalRect icon;
    double height;  // logical; the width is 340
    Point at_icon;  // the positioner's place, clamped
    Point above;    // the fallback's
    const char* what;
  };
  const Case cases[] = {
      {1, {0, 0, 1920, 1040}, {900, 1048, 24, 24}, 400, {742, 640}, {742, 640}, "bottom panel"},
      {1,
       {0, 0, 1920, 1080},
       {1000, 1050, 24, 24},
       400,
       {842, 680},
       {842, 650},
       "icon at the work area's bottom"},
      {1, {0, 24, 1920, 1056}, {1800, 0, 24, 24}, 400, {1580, 24}, {1580, 24}, "top panel, right edge"},
      {1.25,
       {0, 30, 2400, 1320},
       {2300, 3, 24, 24},
       400,
       {1975, 30},
       {1975, 30},
       "1.25, top panel, right edge"},
      {1.25, {0, 30, 2400, 1320}, {10, 3, 24, 24}, 400, {0, 30}, {0, 30}, "1.25, top panel, left edge"},
      {1.25, {0, 0, 2400, 1320}, {1200, 1330, 30, 30}, 300, {1003, 945}, {1003, 945}, "1.25, bottom panel"},
      {1.5, {0, 0, 2880, 1740}, {15, 1755, 36, 36}, 300, {0, 1290}, {0, 1290}, "1.5, left edge"},
      {1.5, {0, 0, 2880, 1740}, {2840, 1755, 36, 36}, 300, {2370, 1290}, {2370, 1290}, "1.5, right edge"},
      {1.5, {0, 0, 2880, 1800}, {1400, 1000, 36, 36}, 300, {1163, 1000}, {1163, 550}, "1.5, icon mid-screen"},
      {1, {0, 24, 800, 500}, {700, 0, 24, 24}, 560, {460, 24}, {460, 24}, "taller than the work area"},
      {1,
       {1920, 0, 1280, 1000},
       {1925, 1005, 20, 20},
       400,
       {1920, 600},
       {1920, 600},
       "second monitor's left edge"},
  };
  for (const auto& c : cases) {
    const PhysicalSize window = physical_size(340, c.height, c.scale);
    EXPECT_EQ(position_at_icon(c.icon, window, c.work), c.at_icon) << c.what;
    EXPECT_EQ(position_above_icon(c.icon, window, c.work), c.above) << c.what;
  }
}

TEST(PopoverPlace, NeverOverItsOwnIcon) {
  struct Case {
    Point at;
    PhysicalRect icon;
    Point want;
    const char* what;
  };
  const PhysicalSize window{340, 400};
  const PhysicalRect work{0, 0, 1280, 800};
  const Case cases[] = {
      {{1100, 1}, {1255, 1, 24, 22}, {1100, 23}, "top panel without a strut: below the icon"},
      {{742, 400}, {900, 776, 24, 24}, {742, 376}, "bottom panel without a strut: above the icon"},
      {{742, 0}, {900, 200, 24, 24}, {742, 224}, "upper half: below"},
      {{100, 100}, {1000, 700, 24, 24}, {100, 100}, "clear of the icon: kept"},
      {{1100, 300}, {1255, 500, 24, 320}, {1100, 100}, "a tall icon low down: above it"},
  };
  for (const auto& c : cases) EXPECT_EQ(clear_of_icon(c.at, c.icon, window, work), c.want) << c.what;
}

TEST(PopoverPlace, LogicalSizesInPhysicalPixels) {
  EXPECT_EQ(physical_size(340, 400, 1.25), (PhysicalSize{425, 500}));
  EXPECT_EQ(physical_size(340, 121, 1.5), (PhysicalSize{510, 182}));
  EXPECT_EQ(physical_size(340, 120, std::nan("")), (PhysicalSize{0, 0}));
  EXPECT_EQ(physical_size(340, 1e12, 1), (PhysicalSize{340, std::numeric_limits<int>::max()}));
}

TEST(PopoverPlace, MonitorAtAPoint) {
  const std::vector<MonitorInfo> monitors = {
      {{0, 0, 1920, 1040}, 1.0, {0, 0, 1920, 1080}},
      {{1920, 0, 1280, 1000}, 1.0, {}},  // no whole area known: its work area
  };
  EXPECT_EQ(monitor_at(monitors, 10, 1060)->work_area.x, 0) << "on the first monitor's panel";
  EXPECT_EQ(monitor_at(monitors, 2000, 10)->work_area.x, 1920);
  EXPECT_EQ(monitor_at(monitors, 2000, 1010)->work_area.x, 0) << "nowhere: the first";
  EXPECT_FALSE(monitor_at({}, 0, 0));
}

}  // namespace
}  // namespace velmor::tray
