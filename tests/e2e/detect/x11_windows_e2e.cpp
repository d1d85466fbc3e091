// Scenario: the kept window list of X11WindowList follows a real X server.
// Starts, through the scenario harness, Xvfb with openbox in one run and bare in the other (the
// stacking list and the root's children are read and watched differently), with HOME and XDG_* in
// a temporary folder. The test maps windows of its own through a second connection, names owner
// pids in _NET_WM_PID (no such processes need to run) and changes them while the list is kept
// between polls. The harness stops what it started by its pid and removes the folder.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_windows.h"
#include "tests/e2e/lib/harness.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using platform::TopWindow;

// Another client's windows: what the apps on the desktop would show.
class Windows {
 public:
  Windows() : c_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    net_wm_pid_ = atom("_NET_WM_PID");
    net_wm_name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~Windows() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_window_t open(std::uint32_t pid, const std::string& title) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 160, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    set_pid(w, pid);
    set_title(w, title);
    xcb_map_window(c_, w);
    sync();
    return w;
  }
  void set_title(xcb_window_t w, const std::string& title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, net_wm_name_, utf8_, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    sync();
  }
  // Only the older WM_NAME, in Latin-1, as old toolkits write it.
  void set_plain_title(xcb_window_t w, const std::string& latin1) {
    xcb_delete_property(c_, w, net_wm_name_);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(latin1.size()), latin1.data());
    sync();
  }
  void set_pid(xcb_window_t w, std::uint32_t pid) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, net_wm_pid_, XCB_ATOM_CARDINAL, 32, 1, &pid);
    sync();
  }
  void hide(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    sync();
  }
  void show(xcb_window_t w) {
    xcb_map_window(c_, w);
    sync();
  }
  void raise(xcb_window_t w) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
  }
  void close(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  // Whether the window manager takes new windows in: a window mapped in its first moments is
  // never managed, so a probe window is tried until one is.
  bool managed_from_now() {
    const xcb_atom_t wm_state = atom("WM_STATE");
    return e2e::eventually(
        [&] {
          const auto probe = open(0, "probe");
          const bool managed = e2e::eventually(
              [&] {
                auto* reply = xcb_get_property_reply(
                    c_, xcb_get_property(c_, 0, probe, wm_state, wm_state, 0, 1), nullptr);
                const bool has = reply && reply->value_len > 0;
                std::free(reply);
                return has;
              },
              300ms);
          close(probe);
          return managed;
        },
        10s);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  // The server has done everything asked so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_atom_t net_wm_pid_ = XCB_ATOM_NONE, net_wm_name_ = XCB_ATOM_NONE, utf8_ = XCB_ATOM_NONE;
};

class KeptWindowList : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    e2e::ScenarioOptions options;
    options.display = true;
    options.window_manager = GetParam();
    scenario_ = std::make_unique<e2e::Scenario>(options);
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    apps_ = std::make_unique<Windows>();
    ASSERT_TRUE(apps_->ok());
    if (GetParam()) {
      ASSERT_TRUE(apps_->managed_from_now()) << "openbox does not take windows in";
    }
  }
  void TearDown() override {
    apps_.reset();
    scenario_.reset();
  }

  // The list answers `want` for `pids` within a few polls: the server's notices of a change made
  // by another client reach this one just after that client's own answer.
  void expect_list(const std::unordered_set<std::uint32_t>& pids, const std::vector<TopWindow>& want) {
    std::vector<TopWindow> seen;
    const bool met = e2e::eventually(
        [&] {
          seen = list_.top_windows(pids);
          return seen == want;
        },
        5s);
    EXPECT_TRUE(met) << describe(seen) << " instead of " << describe(want);
  }
  static std::string describe(const std::vector<TopWindow>& windows) {
    std::string out = "[";
    for (const auto& w : windows) out += " " + std::to_string(w.pid) + ":\"" + w.title + "\"";
    return out + " ]";
  }

  std::unique_ptr<e2e::Scenario> scenario_;
  std::unique_ptr<Windows> apps_;
  platform::X11WindowList list_;
};

TEST_P(KeptWindowList, FollowsTitlesOwnersAndTheStackBetweenPolls) {
  const auto meeting = apps_->open(4001, "Zoom Meeting");
  const auto notes = apps_->open(4002, "Notes");
  expect_list({4001, 4002}, {{4002, "Notes"}, {4001, "Zoom Meeting"}});
  // Only the processes asked about.
  expect_list({4001}, {{4001, "Zoom Meeting"}});

  // A title that changes, and one that falls back to WM_NAME.
  apps_->set_title(meeting, "Weekly sync - Zoom");
  expect_list({4001, 4002}, {{4002, "Notes"}, {4001, "Weekly sync - Zoom"}});
  apps_->set_plain_title(notes, "Caf\xe9");
  expect_list({4001, 4002}, {{4002, "Caf\u00e9"}, {4001, "Weekly sync - Zoom"}});

  // The stack changes its order.
  apps_->raise(meeting);
  expect_list({4001, 4002}, {{4001, "Weekly sync - Zoom"}, {4002, "Caf\u00e9"}});

  // A window that names another owner now.
  apps_->set_pid(notes, 4003);
  expect_list({4001, 4002}, {{4001, "Weekly sync - Zoom"}});
  expect_list({4003}, {{4003, "Caf\u00e9"}});

  // Hidden, then shown again.
  apps_->hide(meeting);
  expect_list({4001, 4003}, {{4003, "Caf\u00e9"}});
  apps_->show(meeting);
  expect_list({4001}, {{4001, "Weekly sync - Zoom"}});
}

TEST_P(KeptWindowList, AWindowThatGoesIsForgottenAndAnotherOfTheSamePidIsReadAnew) {
  const auto old_app = apps_->open(4101, "Zoom Meeting");
  apps_->open(4102, "Notes");
  expect_list({4101, 4102}, {{4102, "Notes"}, {4101, "Zoom Meeting"}});

  apps_->close(old_app);
  expect_list({4101, 4102}, {{4102, "Notes"}});

  // The process ended and a new one got its pid: its window is its own, nothing of the old one.
  apps_->open(4101, "Zoom Workplace");
  expect_list({4101}, {{4101, "Zoom Workplace"}});
  expect_list({4101, 4102}, {{4101, "Zoom Workplace"}, {4102, "Notes"}});

  // Let go while nobody records, and what changed meanwhile is read afresh.
  list_.idle();
  apps_->set_title(apps_->open(4103, "Draft"), "Draft 2");
  expect_list({4101, 4102, 4103}, {{4103, "Draft 2"}, {4101, "Zoom Workplace"}, {4102, "Notes"}});
}

INSTANTIATE_TEST_SUITE_P(WindowManager, KeptWindowList, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

}  // namespace
}  // namespace velmor
