#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fake/fake_desktop.h"

namespace velmor::tray {
namespace {


std::vector<platform::WindowSpec> tray_window() {
  platform::WindowSpec desc;
  desc.label = "tray";
  desc.width = 340;
  desc.height = 560;
  return {desc};
}

TEST(TrayImages, EightPngsDifferingByKindAndPanel) {
  std::vector<std::string_view> seen;
  for (auto kind : {IconKind::idle, IconKind::recording, IconKind::paused, IconKind::attention}) {
    for (bool light : {false, true}) {
      auto png = image(kind, light);
      ASSERT_GT(png.size(), 8u);
      EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      for (auto other : seen) EXPECT_NE(other, png);
      seen.push_back(png);
    }
  }
  EXPECT_EQ(app_icon().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

TEST(TrayState, UnchangedStatesTouchTheIconOnce) {
  platform::fake::FakeDesktop desktop(tray_window());
  std::atomic<bool> light{false};
  ASSERT_TRUE(create(desktop, "Velmor", [&] { return light.load(); }));
  auto icon = dynamic_cast<platform::fake::FakeTrayHost&>(desktop.tray()).icon(kIconId);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->image, image(IconKind::idle, false));
  EXPECT_EQ(icon->tooltip, "Velmor");

  update_icon(desktop, {"Velmor: Recording 0:59", IconKind::recording});
  update_icon(desktop, {"Velmor: Recording 0:59", IconKind::recording});
  EXPECT_EQ(icon->image_sets, 1);
  EXPECT_EQ(icon->tooltip_sets, 1);
  EXPECT_EQ(icon->image, image(IconKind::recording, false));

  // A new time only changes the tooltip.
  update_icon(desktop, {"Velmor: Recording 1:00", IconKind::recording});
  EXPECT_EQ(icon->image_sets, 1);
  EXPECT_EQ(icon->tooltip_sets, 2);
  EXPECT_EQ(icon->tooltip, "Velmor: Recording 1:00");

  // A light panel keeps the kind and the tooltip.
  light = true;
  auto state = desktop.state().get<TrayState>();
  EXPECT_TRUE(state->check_theme());
  EXPECT_FALSE(state->check_theme());
  EXPECT_EQ(icon->image, image(IconKind::recording, true));
  EXPECT_EQ(icon->tooltip_sets, 2);
}

TEST(TrayState, ThemeChangeBeforeAnySnapshotShowsIdle) {
  platform::fake::FakeDesktop desktop(tray_window());
  bool light = false;
  ASSERT_TRUE(create(desktop, "Velmor", [&] { return light; }));
  light = true;
  ASSERT_TRUE(desktop.state().get<TrayState>()->check_theme());
  auto icon = dynamic_cast<platform::fake::FakeTrayHost&>(desktop.tray()).icon(kIconId);
  EXPECT_EQ(icon->image, image(IconKind::idle, true));
}

TEST(TrayState, CreationFailureIsReturned) {
  platform::fake::FakeDesktop desktop(tray_window());
  dynamic_cast<platform::fake::FakeTrayHost&>(desktop.tray()).fail_create = "no tray";
  auto made = create(desktop, "Velmor", [] { return false; });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no tray");
  EXPECT_FALSE(desktop.state().get<TrayState>());
}

TEST(TrayState, ThemeThreadNoticesAChange) {
  platform::fake::FakeDesktop desktop(tray_window());
  std::atomic<bool> light{false};
  ASSERT_TRUE(create(desktop, "Velmor", [&] { return light.load(); }));
  auto state = desktop.state().get<TrayState>();
  state->start_theme_thread(std::chrono::milliseconds(5));
  light = true;
  for (int i = 0; i < 400 && !state->light(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(state->light());
}

TEST(Popover, ClickOpensTheTrayWindow) {
  platform::fake::FakeDesktop desktop(tray_window());
  ASSERT_TRUE(create(desktop, "Velmor", [] { return false; }));
  auto icon = dynamic_cast<platform::fake::FakeTrayHost&>(desktop.tray()).icon(kIconId);
  platform::TrayEvent click;
  click.x = 1800;
  click.y = 1050;
  icon->handler(click);
  EXPECT_TRUE(desktop.window("tray").visible);
  ASSERT_FALSE(desktop.events().empty());
  EXPECT_EQ(desktop.events().back().payload, R"({"label":"tray","visible":true})");

  // Once set-up has put it in, each opening also runs what hangs on it; a click on the open
  // popover closes it and runs nothing.
  int opened = 0;
  desktop.state().put(std::make_shared<PopoverOpened>(PopoverOpened{[&] { ++opened; }}));
  icon->handler(click);
  EXPECT_FALSE(desktop.window("tray").visible);
  icon->handler(click);
  icon->handler(click);
  icon->handler(click);
  EXPECT_EQ(opened, 2);
}

}  // namespace
}  // namespace velmor::tray
