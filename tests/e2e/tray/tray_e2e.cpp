// Scenario: the tray popover of the real program on a real desktop.
// The harness starts Xvfb, openbox and a session D-Bus daemon with HOME and the XDG folders in a
// temp folder. The first test adds trayer (an XEmbed notification area at the top right), a fake
// browser (a desktop entry that writes down its arguments, made the http handler in the test's own
// mimeapps.list) and xmessage as "another window"; it clicks the icon with xdotool and checks where
// the popover shows and when it hides, and that open_website("/settings"), sent by the tray page's
// probe, reaches the browser as one argument. The second test owns a fake StatusNotifierWatcher on
// the bus and activates the item at (1200, 790). Screenshots go to the harness's artifacts folder.
// Everything started here is stopped by its pid; the harness removes the temp folder.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "endpoints/endpoints.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/sni_watcher.h"
#include "tests/e2e/lib/x11_probe.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velmor::e2e::read_text;
using velmor::e2e::stop;
using velmor::e2e::x11::absolute;
using velmor::e2e::x11::describe;
using velmor::e2e::x11::find_window;
using velmor::e2e::x11::inside;
using velmor::e2e::x11::Rect;
using velmor::e2e::x11::text_property;
using velmor::e2e::x11::viewable;
using velmor::e2e::x11::work_area;

void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Waits for `done`, running this thread's GLib work (the fake watcher) meanwhile.
using velmor::e2e::wait_for;

// trayer's toplevel, by its class.
std::optional<Window> panel_window(Display* display) {
  return find_window(display, DefaultRootWindow(display), [&](Window w) {
    return text_property(display, w, "WM_CLASS").find("trayer") != std::string::npos;
  });
}

// The popover's own window (openbox puts a frame around it), found by the role it carries.
std::optional<Window> tray_window(Display* display) {
  return velmor::e2e::x11::window_with_role(display, "tray");
}

class TrayScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_ = std::make_unique<velmor::e2e::Scenario>(
        velmor::e2e::ScenarioOptions{.display = true, .window_manager = true, .dbus = true});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    root_ = scenario_->root();
    // The fake browser writes down how many arguments it got and the first one.
    scenario_->use_fake_browser(root_ / "opened.txt");
    // The tray page asks for the web app's settings page once it has loaded.
    write_text(root_ / "probe.js",
               "if (window.velmor.label === 'tray') await window.velmor.invoke('open_website', {path: "
               "'/settings'});\n"
               "return 'probe ' + window.velmor.label;\n");
    env_ = scenario_->env();
    env_.insert({{"VELMOR_TEST_PROBE", (root_ / "probe.js").string()},
                 {"NO_AT_BRIDGE", "1"},
                 {"GTK_A11Y", "none"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}});
    // trayer's, xmessage's or a popover's frame may go while it is asked about.
    velmor::e2e::x11::ignore_errors();
    display_ = XOpenDisplay(scenario_->display_name().c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) stop(*it);
    if (display_) XCloseDisplay(display_);
    scenario_.reset();
  }

  pid_t start(const std::vector<std::string>& argv) {
    const pid_t pid =
        velmor::e2e::spawn(argv, {.env = env_, .log = {}, .pipe_fd3 = false, .stdin_text = {}}).pid;
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  std::string log_text() const { return read_text(scenario_->program_log()); }
  void click_at(int x, int y) {
    ASSERT_EQ(velmor::e2e::run(
                  {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                  nullptr, env_),
              0);
  }
  // A tooltip: a small override-redirect window on screen.
  bool tooltip_shown() {
    return find_window(display_, DefaultRootWindow(display_),
                       [&](Window w) {
                         XWindowAttributes a{};
                         if (!XGetWindowAttributes(display_, w, &a)) return false;
                         return a.override_redirect && a.map_state == IsViewable && a.width < 300 &&
                                a.height < 60 && a.width > 4;
                       })
        .has_value();
  }
  bool tray_shown() {
    auto tray = tray_window(display_);
    return tray && viewable(display_, *tray);
  }
  void shot(const std::string& name) {
    auto file = scenario_->screenshot(name);
    EXPECT_TRUE(file) << name;
    if (file) std::cout << "screenshot: " << *file << "\n";
  }
  // The popover is inside the work area, centred on the icon as far as the work area allows.
  void expect_placed_at(const Rect& icon) {
    auto tray = tray_window(display_);
    ASSERT_TRUE(tray);
    const Rect at = absolute(display_, *tray);
    const auto work = work_area(display_);
    ASSERT_TRUE(work);
    EXPECT_TRUE(inside(at, *work)) << describe(at) << " in " << describe(*work);
    const int centred = icon.x + icon.width / 2 - at.width / 2;
    const int want_x = std::max(work->x, std::min(centred, work->x + work->width - at.width));
    EXPECT_NEAR(at.x, want_x, 1) << describe(at) << " for the icon " << describe(icon);
  }

  std::unique_ptr<velmor::e2e::Scenario> scenario_;
  fs::path root_;
  velmor::e2e::Env env_;
  Display* display_ = nullptr;
  std::vector<pid_t> started_;
};

TEST_F(TrayScenario, AnXEmbedIconTogglesThePopoverAndTheBrowserGetsOnePage) {
  ASSERT_GT(start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                   "--height", "24"}),
            0);
  ASSERT_TRUE(wait_for([&] { return panel_window(display_).has_value(); }, 20s));
  ASSERT_GT(start({VELMOR_BINARY, "--autostarted"}), 0);

  // The page's open_website reaches the browser as one argument: the web app's page address.
  const std::string page = velmor::endpoints::server_address().text() + "settings";
  ASSERT_TRUE(wait_for([&] { return read_text(root_ / "opened.txt").find(page) != std::string::npos; }, 60s))
      << log_text();
  EXPECT_EQ(read_text(root_ / "opened.txt"), "1 " + page + "\n");

  // The icon: the small window the program's plug put into trayer's socket.
  std::optional<Window> icon_window;
  ASSERT_TRUE(wait_for(
      [&] {
        auto panel = panel_window(display_);
        if (!panel) return false;
        icon_window = find_window(display_, *panel, [&](Window w) {
          const Rect r = absolute(display_, w);
          return w != *panel && viewable(display_, w) && r.width > 4 && r.width <= 48 && r.height <= 48;
        });
        return icon_window.has_value();
      },
      30s))
      << log_text();
  const Rect icon = absolute(display_, *icon_window);
  const int icon_x = icon.x + icon.width / 2;
  const int icon_y = icon.y + icon.height / 2;

  click_at(icon_x, icon_y);
  ASSERT_TRUE(wait_for([&] { return tray_shown(); }, 10s)) << log_text();
  std::this_thread::sleep_for(800ms);  // the page paints and sizes its window
  expect_placed_at(icon);
  {
    // Below the panel (which reserves no space here), so the icon stays free to close it.
    auto tray = tray_window(display_);
    ASSERT_TRUE(tray);
    const Rect at = absolute(display_, *tray);
    EXPECT_GE(at.y, icon.y + icon.height) << describe(at) << " over the icon " << describe(icon);
  }
  shot("tray-xembed-open");
  // The pointer stays on the icon after the click (a hand moves it a little), yet the icon's
  // tooltip stays away: it would open over the popover's header and take the click meant for
  // Settings.
  ASSERT_EQ(
      velmor::e2e::run({"xdotool", "mousemove", "--sync", std::to_string(icon_x + 1), std::to_string(icon_y)},
                       nullptr, env_),
      0);
  const bool tooltip = velmor::e2e::eventually([&] { return tooltip_shown(); }, 1500ms);
  EXPECT_FALSE(tooltip) << "the icon's tooltip opened over the popover";

  // A second click on the icon closes it, and it stays closed.
  std::this_thread::sleep_for(400ms);
  click_at(icon_x, icon_y);
  ASSERT_TRUE(wait_for([&] { return !tray_shown(); }, 10s));
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(tray_shown());

  // A click on another window takes the focus, and the popover goes.
  ASSERT_GT(start({"xmessage", "-geometry", "+100+500", "another window"}), 0);
  std::this_thread::sleep_for(1000ms);
  click_at(icon_x, icon_y);
  ASSERT_TRUE(wait_for([&] { return tray_shown(); }, 10s));
  std::this_thread::sleep_for(500ms);
  auto other = find_window(display_, DefaultRootWindow(display_), [&](Window w) {
    return text_property(display_, w, "WM_CLASS").find("xmessage") != std::string::npos;
  });
  ASSERT_TRUE(other);
  const Rect elsewhere = absolute(display_, *other);
  click_at(elsewhere.x + 10, elsewhere.y + 5);
  ASSERT_TRUE(wait_for([&] { return !tray_shown(); }, 10s)) << log_text();
  shot("tray-xembed-closed");
}

TEST_F(TrayScenario, AStatusNotifierActivationShowsThePopoverInsideTheWorkArea) {
  velmor::e2e::SniWatcher watcher;
  ASSERT_TRUE(watcher.start(scenario_->bus_address()));
  ASSERT_GT(start({VELMOR_BINARY, "--autostarted"}), 0);
  ASSERT_TRUE(wait_for([&] { return !watcher.item_sender().empty(); }, 30s)) << log_text();
  // The tray page's probe has run (its open_website hides the popover, so it must come first).
  ASSERT_TRUE(wait_for([&] { return !read_text(root_ / "opened.txt").empty(); }, 60s)) << log_text();
  // Registered once while set-up ran; the name watch's own first answer adds no second.
  EXPECT_EQ(watcher.registrations(), 1);

  auto activate = [&] { ASSERT_TRUE(watcher.activate()); };
  activate();
  ASSERT_TRUE(wait_for([&] { return tray_shown(); }, 10s)) << log_text();
  std::this_thread::sleep_for(800ms);
  expect_placed_at(Rect{1200, 790, 1, 1});
  shot("tray-sni-open");

  // The activation again closes it.
  std::this_thread::sleep_for(400ms);
  activate();
  const bool hid = wait_for([&] { return !tray_shown(); }, 10s);

  // A panel that restarts brings a new watcher: the item registers with it too.
  const std::string item = watcher.item_sender();
  watcher.stop();
  velmor::e2e::SniWatcher next;
  const bool restarted = next.start(scenario_->bus_address());
  const bool registered_again = restarted && wait_for([&] { return next.registrations() > 0; }, 10s);
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) stop(*it);
  started_.clear();
  ASSERT_TRUE(hid) << log_text();
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(registered_again) << log_text();
  EXPECT_EQ(next.item_sender(), item);
}

// What the tray page reports, through the fake browser: each showing with the popover's scroll
// position, and after a Tab which element took the focus and whether it shows its ring. The first
// showing fills the popover past its height and scrolls it to the end.
constexpr const char* kFocusProbe = R"JS(
if (window.velmor.label !== "tray") return "probe " + window.velmor.label;
// One report a navigation, spaced: two set in one task (a showing hidden again before its frames
// ran reports at the next showing, beside that one's report) would go out as the last alone.
const queued = [];
let sending = false;
const send = () => {
  sending = queued.length > 0;
  if (!sending) return;
  location.href = "http://127.0.0.1:48123/" + queued.shift();
  setTimeout(send, 150);
};
const report = (what) => { queued.push(what); if (!sending) send(); };
const main = () => document.querySelector("main[data-window=tray]");
document.addEventListener("keydown", (event) => {
  if (event.key !== "Tab") return;
  setTimeout(() => {
    const at = document.activeElement;
    const style = at ? getComputedStyle(at) : null;
    const ring = Boolean(at && at !== document.body && at.matches(":focus-visible") &&
      style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0);
    report("tab-" + (at ? at.tagName.toLowerCase() : "none") + "-" + (ring ? "ring" : "no-ring"));
  }, 150);
}, true);
let shown = 0;
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState !== "visible") return;
  shown++;
  const n = shown;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    report("shown-" + n + "-top-" + Math.round(main().scrollTop));
    if (n !== 1) return;
    const pad = document.createElement("div");
    pad.style.height = "2000px";
    document.querySelector("[data-testid=tray-content]").append(pad);
    setTimeout(() => { main().scrollTop = 5000; report("scrolled-" + Math.round(main().scrollTop)); }, 500);
  }));
});
return "probe tray";
)JS";

// Escape right after the popover shows closes it, every time: the popover has the keyboard as soon
// as it is on screen. The first Tab lands on the page's first control with its focus ring, and a
// popover left scrolled opens again at the top.
TEST_F(TrayScenario, ThePopoverHasTheKeyboardAtOnceAndOpensAtTheTop) {
  write_text(root_ / "probe.js", kFocusProbe);
  velmor::e2e::SniWatcher watcher;
  ASSERT_TRUE(watcher.start(scenario_->bus_address()));
  ASSERT_GT(start({VELMOR_BINARY, "--autostarted"}), 0);
  ASSERT_TRUE(wait_for([&] { return !watcher.item_sender().empty(); }, 30s)) << log_text();
  ASSERT_TRUE(wait_for([&] { return log_text().find("page probe tray:") != std::string::npos; }, 60s))
      << log_text();
  const auto opened = [&] { return read_text(root_ / "opened.txt"); };
  auto activate = [&] { ASSERT_TRUE(watcher.activate()); };
  auto key = [&](const char* name) {
    ASSERT_EQ(velmor::e2e::run({"xdotool", "key", name}, nullptr, env_), 0);
  };

  // The first showing: the page fills and scrolls itself; Tab shows where the focus went.
  activate();
  ASSERT_TRUE(wait_for([&] { return tray_shown(); }, 10s)) << log_text();
  ASSERT_TRUE(wait_for([&] { return opened().find("/scrolled-") != std::string::npos; }, 10s)) << opened();
  EXPECT_EQ(opened().find("/scrolled-0\n"), std::string::npos) << opened();
  key("Tab");
  ASSERT_TRUE(wait_for([&] { return opened().find("/tab-") != std::string::npos; }, 5s))
      << "the first Tab did not reach the page\n"
      << opened();
  EXPECT_NE(opened().find("/tab-button-ring\n"), std::string::npos) << opened();
  key("Escape");
  ASSERT_TRUE(wait_for([&] { return !tray_shown(); }, 5s)) << log_text();

  // Escape at once after each showing.
  int closed = 0;
  constexpr int kTries = 7;
  for (int i = 0; i < kTries; ++i) {
    std::this_thread::sleep_for(400ms);
    activate();
    ASSERT_TRUE(wait_for([&] { return tray_shown(); }, 10s)) << log_text();
    key("Escape");
    if (wait_for([&] { return !tray_shown(); }, 3s)) {
      ++closed;
    } else {
      activate();  // closes it for the next try
      ASSERT_TRUE(wait_for([&] { return !tray_shown(); }, 10s));
    }
  }
  EXPECT_EQ(closed, kTries) << opened();
  // Closed by Escape, then opened again: the first Tab reaches the page and shows its ring.
  std::this_thread::sleep_for(400ms);
  activate();
  ASSERT_TRUE(wait_for([&] { return tray_shown(); }, 10s)) << log_text();
  std::this_thread::sleep_for(500ms);
  key("Tab");
  const auto rings = [&] {
    const std::string text = opened();
    int n = 0;
    for (auto at = text.find("/tab-button-ring\n"); at != std::string::npos;
         at = text.find("/tab-button-ring\n", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return rings() == 2; }, 5s)) << opened();
  // Every showing after the first opened at the top.
  for (int n = 2; n <= kTries + 1; ++n) {
    EXPECT_NE(opened().find("/shown-" + std::to_string(n) + "-top-0\n"), std::string::npos) << n << "\n"
                                                                                            << opened();
  }
  shot("tray-keyboard");
}

}  // namespace
