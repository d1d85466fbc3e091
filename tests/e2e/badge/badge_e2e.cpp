// Scenario: the recording badge of the real program goes where the user drags it, and comes back
// there in the next call (about 25 s).
// The meeting-call rig starts Xvfb (1280x800) with openbox, a private D-Bus session, an unlocked
// gnome-keyring, PulseAudio and the devserver on the port the program's build talks to, with HOME
// and the XDG folders in a temporary folder; the development account is signed in and prefs.json
// says the first run is done and the badge is wanted. `velmor --autostarted` runs in English with
// nothing faked inside it. During a call of the stand-in meeting app "zoom" the badge shows in the
// bottom-right corner of the work area with square corners (nothing composites the screen); a click
// on Pause under a still pointer leaves no tooltip behind; xdotool drags it by its time, and prefs.json then
// holds the new place. The program is stopped and started again, and in the next call the badge shows at that
// place. Screenshots go to test-artifacts. Everything started is stopped by its pid, and the folder removed.
// A second test (about 30 s) has the badge's page and the hidden settings window's page note every
// snapshot of a recording that they hear: the badge every one, the hidden page the latest now and then.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/prefs.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/meeting_call/call_rig.h"
#include "util/clock.h"
// After GoogleTest: Xlib's macros would break its headers.
#include "tests/e2e/lib/x11_probe.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
namespace x11 = e2e::x11;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// The badge's margin from the work area's edges at scale 1, in pixels.
constexpr int kMargin = 12;
// Where the drag takes the badge's top-left corner.
constexpr int kDragToX = 320;
constexpr int kDragToY = 240;
// The press, from the badge's leading edge: on the elapsed time, past the recording mark and well
// before the buttons at the trailing end.
constexpr int kTimeOffset = 44;

// The badge's page reports the corners of its pill once it shows: with nothing compositing the
// screen (as here), they are drawn square, so no corner of the page's background shows around it.
constexpr const char* kProbe = R"JS(
if (window.velmor.label !== "badge") return "probe " + window.velmor.label;
for (let i = 0; i < 2400 && !document.querySelector('[data-testid="pill"]'); i++) await new Promise((r) => setTimeout(r, 25));
const pill = document.querySelector('[data-testid="pill"]');
return "probe badge corner " + (pill ? getComputedStyle(pill).borderTopLeftRadius : "none");
)JS";

// The shown badge and the hidden settings window note every recording snapshot they hear, in order,
// and how many deliveries brought them (events a quarter of a second or more apart); the badge also
// notes what its page held when it was shown and the time it shows after the last one.
constexpr const char* kSnapshotsProbe = R"JS(
const label = window.velmor.label;
if (label !== "badge" && label !== "settings") return "probe " + label;
const seen = [];
let deliveries = 0;
let last = -1e9;
let latest = null;
let shownWith = null;
let done;
const enough = new Promise((resolve) => { done = resolve; });
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && shownWith === null) shownWith = latest ? latest.status.kind : "nothing";
});
window.velmor.listen("snapshot", ({ payload }) => {
  latest = payload;
  if (payload.status.kind !== "recording") return;
  const now = performance.now();
  if (now - last >= 250) deliveries++;
  last = now;
  seen.push(payload.status.elapsedSec);
  if (payload.status.elapsedSec >= 14) done();
});
await enough;
let shows = "-";
if (label === "badge") {
  await new Promise((r) => setTimeout(r, 500));
  const time = document.querySelector('[data-testid="elapsed"]');
  shows = time ? time.textContent : "nothing";
}
return `probe snapshots ${label} shown ${shownWith} shows ${shows} deliveries ${deliveries} seen ${seen.join(",")};`;
)JS";

// What one page's snapshots probe reported.
struct HeardSnapshots {
  std::string shown_with;
  std::string shows;
  int deliveries = 0;
  std::vector<std::uint64_t> seen;
};

std::optional<HeardSnapshots> heard_snapshots(const std::string& log, const std::string& label) {
  const std::string key = "probe snapshots " + label + " ";
  const auto at = log.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto end = log.find(';', at);
  if (end == std::string::npos) return std::nullopt;
  std::istringstream in(log.substr(at + key.size(), end - at - key.size()));
  HeardSnapshots heard;
  std::string word;
  std::string seen;
  in >> word >> heard.shown_with >> word >> heard.shows >> word >> heard.deliveries >> word >> seen;
  std::istringstream values(seen);
  for (std::string value; std::getline(values, value, ',');) heard.seen.push_back(std::stoull(value));
  return heard;
}

class BadgeScenario : public e2e::CallRig {
 protected:
  void SetUp() override {
    CallRig::SetUp();
    if (HasFatalFailure()) return;
    // The badge is the user's choice, off in fresh preferences.
    ASSERT_TRUE(settings::prefs::update(data_ / "prefs.json", *SystemClock::shared(),
                                        [](formats::LocalPrefs& prefs) { prefs.badge_visible = true; }));
    x11::ignore_errors();
    display_ = XOpenDisplay(scenario_->display_name().c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    CallRig::TearDown();
  }

  // Starts the program and waits until it has the server's settings, so the call is recorded on
  // its own.
  void start_program(const char* probe_text = kProbe) {
    const auto answers_before = settings_answers();
    const auto probe = scenario_->root() / "probe.js";
    std::ofstream(probe) << probe_text;
    velmor_ = start_velmor(true, {{"LANGUAGE", "en"}, {"VELMOR_TEST_PROBE", probe.string()}}).pid;
    ASSERT_GT(velmor_, 0);
    ASSERT_TRUE(e2e::eventually([&] { return settings_answers() > answers_before; }, 30s))
        << "the program never read its settings";
    // The answer reaches the record policy a moment after the devserver has sent it.
    std::this_thread::sleep_for(1s);
  }

  void stop_program_and_call() {
    for (pid_t* pid : {&zoom_.pid, &velmor_}) {
      if (*pid > 0) e2e::stop(*pid, 10s);
      *pid = -1;
    }
  }

  // The badge's frame, once it shows and has kept its place for a moment (a fit to the page's
  // height may follow the first placement).
  std::optional<x11::Rect> settled_badge(std::chrono::milliseconds timeout) {
    std::optional<x11::Rect> last;
    auto last_change = Steady::now();
    const bool settled = e2e::eventually(
        [&] {
          const auto now = badge_frame();
          if (!now) {
            last.reset();
            return false;
          }
          if (!last || now->x != last->x || now->y != last->y || now->width != last->width ||
              now->height != last->height) {
            last = now;
            last_change = Steady::now();
            return false;
          }
          return Steady::now() - last_change >= 500ms;
        },
        timeout);
    return settled ? last : std::nullopt;
  }

  std::optional<x11::Rect> badge_frame() {
    const auto badge = x11::window_with_role(display_, "badge");
    if (!badge || !x11::viewable(display_, *badge)) return std::nullopt;
    return x11::absolute(display_, x11::frame_of(display_, *badge));
  }

  // A tooltip window (override-redirect, small) is on the screen.
  bool tooltip_shown() {
    return x11::find_window(display_, DefaultRootWindow(display_),
                            [&](Window w) {
                              XWindowAttributes a{};
                              if (!XGetWindowAttributes(display_, w, &a)) return false;
                              return a.override_redirect && a.map_state == IsViewable && a.width < 300 &&
                                     a.height < 60 && a.width > 4;
                            })
        .has_value();
  }

  // prefs.json's badgePosition, when it has one.
  std::optional<std::array<int, 2>> saved_place() const {
    const auto prefs = Json::parse(e2e::read_text(data_ / "prefs.json"), nullptr, false);
    if (!prefs.is_object() || !prefs.contains("badgePosition")) return std::nullopt;
    const auto& at = prefs["badgePosition"];
    if (!at.is_array() || at.size() != 2 || !at[0].is_number_integer() || !at[1].is_number_integer())
      return std::nullopt;
    return std::array<int, 2>{at[0].get<int>(), at[1].get<int>()};
  }

  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(e2e::run(argv), 0) << argv[1];
  }

  // Presses on the badge's time and moves the pointer in a few steps, as a hand does. The pauses
  // give the page time to ask for the move and the window manager time to take the pointer.
  void drag(int from_x, int from_y, int to_x, int to_y) {
    xdotool({"mousemove", "--sync", std::to_string(from_x), std::to_string(from_y)});
    std::this_thread::sleep_for(200ms);
    xdotool({"mousedown", "1"});
    std::this_thread::sleep_for(400ms);
    constexpr int kSteps = 6;
    for (int step = 1; step <= kSteps; ++step) {
      xdotool({"mousemove", std::to_string(from_x + (to_x - from_x) * step / kSteps),
               std::to_string(from_y + (to_y - from_y) * step / kSteps)});
      std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(200ms);
    xdotool({"mouseup", "1"});
  }

  void shot(const std::string& name) {
    const auto file = scenario_->screenshot("badge-" + name);
    std::cout << "screenshot: " << (file ? file->string() : "none") << "\n";
  }

  Display* display_ = nullptr;
};

TEST_F(BadgeScenario, TheBadgeKeepsThePlaceItWasDraggedToForTheNextCall) {
  const auto began = Steady::now();
  ASSERT_NO_FATAL_FAILURE(start_program());
  zoom_ = start_zoom({"--seconds", "120"});
  ASSERT_GT(zoom_.pid, 0);
  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 20s)) << "no recording started";

  // Shown in the bottom-right corner of the work area.
  const auto placed = settled_badge(15s);
  ASSERT_TRUE(placed) << "the badge did not show";
  const auto work = x11::work_area(display_);
  ASSERT_TRUE(work);
  std::cout << "badge " << x11::describe(*placed) << " in the work area " << x11::describe(*work) << "\n";
  EXPECT_NEAR(placed->x + placed->width, work->x + work->width - kMargin, 1);
  EXPECT_NEAR(placed->y + placed->height, work->y + work->height - kMargin, 1);
  shot("placed");
  EXPECT_FALSE(saved_place()) << "a place was saved before any drag";
  EXPECT_TRUE(e2e::eventually(
      [&] {
        return e2e::read_text(scenario_->program_log()).find("probe badge corner 0px") != std::string::npos;
      },
      10s))
      << "the pill's corners are not square";

  // A click on Pause under a still pointer: Pause's tooltip does not stay over Resume.
  const int pause_x = placed->x + placed->width - 105;
  const int pause_y = placed->y + placed->height / 2;
  xdotool({"mousemove", "--sync", std::to_string(pause_x), std::to_string(pause_y)});
  const bool hinted = e2e::eventually([&] { return tooltip_shown(); }, 5s);
  ASSERT_TRUE(hinted) << "no tooltip over Pause";
  xdotool({"click", "1"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(tooltip_shown()) << "a tooltip stayed after the click";
  shot("paused");
  xdotool({"click", "1"});  // resumes
  xdotool({"mousemove", "--sync", "10", "10"});

  // Dragged by its time.
  const int grab_x = placed->x + kTimeOffset;
  const int grab_y = placed->y + placed->height / 2;
  ASSERT_NO_FATAL_FAILURE(drag(grab_x, grab_y, grab_x + kDragToX - placed->x, grab_y + kDragToY - placed->y));
  const auto dragged = settled_badge(10s);
  ASSERT_TRUE(dragged) << "the badge went away in the drag";
  EXPECT_NEAR(dragged->x, kDragToX, 2) << x11::describe(*dragged);
  EXPECT_NEAR(dragged->y, kDragToY, 2) << x11::describe(*dragged);

  // prefs.json then holds that place.
  const std::array<int, 2> want{dragged->x, dragged->y};
  ASSERT_TRUE(e2e::eventually([&] { return saved_place() == want; }, 5s)) << [&] {
    const auto saved = saved_place();
    return saved ? "saved " + std::to_string((*saved)[0]) + "," + std::to_string((*saved)[1])
                 : std::string("nothing saved");
  }();
  shot("dragged");

  // A click on its time is no drag: the window manager is not left moving the badge, which would
  // follow the pointer and take the next click anywhere (on the tray icon) for the end of a move.
  const int time_x = dragged->x + kTimeOffset;
  const int time_y = dragged->y + dragged->height / 2;
  xdotool({"mousemove", "--sync", std::to_string(time_x), std::to_string(time_y)});
  xdotool({"click", "1"});
  std::this_thread::sleep_for(500ms);  // the page's drag request reaches the program
  xdotool({"mousemove", "--sync", std::to_string(time_x - 200), std::to_string(time_y - 150)});
  std::this_thread::sleep_for(500ms);  // a window being moved follows the pointer meanwhile
  const auto clicked = settled_badge(5s);
  ASSERT_TRUE(clicked);
  EXPECT_NEAR(clicked->x, dragged->x, 2) << "the badge followed the pointer after a click";
  EXPECT_NEAR(clicked->y, dragged->y, 2) << x11::describe(*clicked);
  xdotool({"click", "1"});  // ends a move left hanging, so the rest runs as before

  // Started again: the next call shows the badge there.
  stop_program_and_call();
  ASSERT_NO_FATAL_FAILURE(start_program());
  zoom_ = start_zoom({"--seconds", "120"});
  ASSERT_GT(zoom_.pid, 0);
  const auto again = settled_badge(30s);
  ASSERT_TRUE(again) << "the badge did not show in the next call";
  EXPECT_EQ(again->x, want[0]) << x11::describe(*again);
  EXPECT_EQ(again->y, want[1]) << x11::describe(*again);
  shot("next-call");

  const int status = e2e::stop(velmor_, 10s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::cout << "the scenario took "
            << std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - began).count() << " s\n";
}

// The badge shows the recording's time as it goes; the windows nobody sees hear only the latest
// snapshot now and then, and a window that shows has the latest one as it shows.
TEST_F(BadgeScenario, AShownPageHearsEachSnapshotAHiddenOneTheLatest) {
  ASSERT_NO_FATAL_FAILURE(start_program(kSnapshotsProbe));
  zoom_ = start_zoom({"--seconds", "120"});
  ASSERT_GT(zoom_.pid, 0);
  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 20s)) << "no recording started";
  std::optional<HeardSnapshots> badge;
  std::optional<HeardSnapshots> settings;
  const bool heard = e2e::eventually(
      [&] {
        const auto log = e2e::read_text(scenario_->program_log());
        badge = heard_snapshots(log, "badge");
        settings = heard_snapshots(log, "settings");
        return badge && settings;
      },
      90s);
  ASSERT_TRUE(heard) << e2e::read_text(scenario_->program_log());
  for (const auto* page : {&*badge, &*settings}) {
    std::cout << (page == &*badge ? "badge" : "settings") << ": shown with " << page->shown_with << ", shows "
              << page->shows << ", " << page->seen.size() << " snapshots in " << page->deliveries
              << " deliveries\n";
  }

  // The badge page had the recording's state by the time its window showed, and shows the time of
  // the last snapshot it heard.
  EXPECT_EQ(badge->shown_with, "recording");
  ASSERT_FALSE(badge->seen.empty());
  const auto last = badge->seen.back();
  EXPECT_EQ(badge->shows, fmt::format("{}:{:02}", last / 60, last % 60));

  // The time never went back; the hidden page heard some of the same snapshots, in the same order,
  // each time only the latest: one snapshot a delivery, at the hidden windows' pace of one every 10 s.
  for (std::size_t i = 1; i < badge->seen.size(); ++i) EXPECT_LE(badge->seen[i - 1], badge->seen[i]);
  ASSERT_GE(badge->seen.size(), 10u);
  ASSERT_FALSE(settings->seen.empty());
  // (The badge's page stops listening at 14 s; the hidden page hears on until its next delivery.)
  auto next = badge->seen.begin();
  for (std::size_t i = 0; i < settings->seen.size(); ++i) {
    const auto heard = settings->seen[i];
    if (heard > badge->seen.back()) {
      EXPECT_EQ(i + 1, settings->seen.size())
          << "the hidden page heard more than one snapshot after the badge";
      break;
    }
    next = std::find(next, badge->seen.end(), heard);
    ASSERT_NE(next, badge->seen.end()) << "the hidden page heard " << heard << " out of order or alone";
  }
  EXPECT_EQ(settings->deliveries, static_cast<int>(settings->seen.size()))
      << settings->deliveries << " deliveries of " << settings->seen.size() << " snapshots";
  EXPECT_LE(settings->seen.size() * 3, badge->seen.size())
      << settings->seen.size() << " snapshots on the hidden page, " << badge->seen.size() << " on the badge";
}

}  // namespace
}  // namespace velmor
