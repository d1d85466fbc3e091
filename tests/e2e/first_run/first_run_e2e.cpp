// Scenario: the first run's test of both tracks, in the real program's first-run window.
// The harness starts Xvfb with openbox, a private D-Bus session, an unlocked gnome-keyring,
// PulseAudio (the default output "call_out" and the microphone "virtual_mic" that hears
// "mic_feed", both null sinks) and the devserver, with HOME and the XDG folders in a temp folder.
// The development account is signed in with velmor-dev-sign-in and the first run is not done, so
// `velmor` opens its first-run window, whose test starts on its own. A player feeds the microphone
// throughout, and another program (paplay on the default output) plays during the first two tests;
// then the output sleeps, as a desktop's sound server lets an unused output sleep, until the third.
// The page probe watches the window's meters and reports each test's end through a stand-in
// browser; the test is started again by a click on "Test again" with xdotool, as a user would.
// Everything started here is stopped by its pid; the harness stops the rest and removes the folder.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include "tests/e2e/lib/x11_probe.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/lib/harness.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
namespace x11 = e2e::x11;
using namespace std::chrono_literals;

// The first-run page reports, through the stand-in browser, when a test starts ("running-<n>")
// and what the window shows once it has ended ("run-<n>?<fields>"): while the test ran, how many
// of its readings past the middle showed the call meter's newest bar lit, the most call bars lit
// at once, the progress at which the call meter first lit, and at the end the bars lit on each meter (the
// last 1.3 s), the test card's and the next step's texts, and where "Test again" is on the screen of its
// window.
constexpr const char* kProbe = R"JS(
if (window.velmor.label !== "first-run") return "probe " + window.velmor.label;
const report = (what) => { location.href = "http://127.0.0.1:48123/" + what; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const find = (selector) => document.querySelector(selector);
const bars = (track) => [...document.querySelectorAll(`[data-testid="track-${track}"] [data-testid="meter-bar"]`)];
const lit = (track) => bars(track).filter((b) => b.dataset.lit === "true").length;
// What the window shows the moment it is first shown, before any answer of the permission poll
// that the showing starts.
let shownFirst = null;
const capture = () => {
  const row = find('[data-testid="permission-microphone"]');
  if (shownFirst || document.visibilityState !== "visible" || !row) return;
  const finish = find('[data-testid="finish"]');
  const chip = [...document.querySelectorAll("main span")].map((s) => s.innerText).find((t) => t.startsWith("Signed in"));
  shownFirst = { row: row.innerText, finish: finish && !finish.disabled ? "enabled" : "disabled", chip: chip ?? "" };
};
// The start window may be on screen before its page has drawn: then its first drawing counts,
// caught as it lands (an observer runs before the poll's answer, a task of its own).
document.addEventListener("visibilitychange", capture);
new MutationObserver(capture).observe(document, { subtree: true, childList: true });
capture();
const newestLit = (track) => {
  const all = bars(track);
  return all.length > 0 && all[all.length - 1].dataset.lit === "true";
};
for (let run = 1; run <= 3; run++) {
  while (!find('[data-testid="test-progress"]')) await sleep(50);
  report(`running-${run}`);
  let late = 0, lateLit = 0, mostCallLit = 0, firstCallLit = -1;
  for (let bar; (bar = find('[data-testid="test-progress"]')); ) {
    mostCallLit = Math.max(mostCallLit, lit("call"));
    if (firstCallLit < 0 && newestLit("call")) firstCallLit = Number(bar.dataset.progress);
    if (Number(bar.dataset.progress) >= 50) {
      late++;
      if (newestLit("call")) lateLit++;
    }
    await sleep(100);
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const again = find('[data-testid="test-again"]');
  again.scrollIntoView({ block: "center" });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const box = again.getBoundingClientRect();
  const scale = window.devicePixelRatio || 1;
  const fields = {
    late, lateLit, mostCallLit, firstCallLit,
    callLit: lit("call"), micLit: lit("mic"),
    card: again.closest("section").innerText,
    next: find('[data-testid="next-step"]').innerText,
    x: Math.round((box.left + box.width / 2) * scale), y: Math.round((box.top + box.height / 2) * scale),
    ...(run === 1 ? { firstRow: shownFirst?.row ?? "", firstFinish: shownFirst?.finish ?? "", chip: shownFirst?.chip ?? "" } : {}),
  };
  report(`run-${run}?` + new URLSearchParams(fields));
}
return "probe first-run watched 3 tests";
)JS";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One field of a query string, '+' and %XX decoded.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using Report = std::map<std::string, std::string>;

int number(const Report& report, const std::string& key) {
  const auto found = report.find(key);
  return found == report.end() ? -1 : std::atoi(found->second.c_str());
}

std::string describe(const Report& report) {
  std::string out;
  for (const auto& [key, value] : report) out += key + "=" + value + "\n";
  return out;
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_ = std::make_unique<e2e::Scenario>(e2e::ScenarioOptions{.display = true,
                                                                     .window_manager = true,
                                                                     .dbus = true,
                                                                     .keyring = true,
                                                                     .pulse = true,
                                                                     .devserver = true});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    root_ = scenario_->root();
    std::string said;
    ASSERT_EQ(e2e::run({VELMOR_DEV_SIGN_IN, "--server", scenario_->devserver_address()}, &said), 0) << said;
    // Long enough for a slow start and every test; small at 8 kHz mono.
    for (auto [file, frequency] : {std::pair{"voice.wav", "440"}, std::pair{"music.wav", "1000"}}) {
      ASSERT_EQ(e2e::run({"sox", "-n", "-r", "8000", "-c", "1", (root_ / file).string(), "synth", "280",
                          "sine", frequency, "vol", "0.5"}),
                0);
    }
    write_text(root_ / "probe.js", kProbe);
    scenario_->use_fake_browser(root_ / "opened.txt");
    x11::ignore_errors();
    display_ = XOpenDisplay(scenario_->display_name().c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    for (pid_t pid : {velmor_, music_, voice_}) {
      if (pid > 0) e2e::stop(pid);
    }
    if (HasFailure() && scenario_) std::cout << "program log:\n" << log_text() << "\n";
    if (display_) XCloseDisplay(display_);
    scenario_.reset();
  }

  std::string log_text() const { return e2e::read_text(scenario_->program_log()); }
  std::string opened() const { return e2e::read_text(root_ / "opened.txt"); }

  // A player on `device` (the default output when empty), once the server plays its stream.
  pid_t play(const std::string& file, const std::string& device,
             const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"paplay"};
    if (!device.empty()) argv.push_back("--device=" + device);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((root_ / file).string());
    const pid_t pid = e2e::spawn(argv).pid;
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(e2e::eventually([&] { return playing(pid); }, 20s)) << file << " is not played";
    return pid;
  }

  static bool output_asleep() {
    std::string sinks;
    e2e::run({"pactl", "list", "short", "sinks"}, &sinks);
    std::istringstream lines(sinks);
    for (std::string line; std::getline(lines, line);)
      if (line.find("\tcall_out\t") != std::string::npos) return line.find("SUSPENDED") != std::string::npos;
    return false;
  }

  static bool playing(pid_t pid) {
    std::string inputs;
    e2e::run({"pactl", "list", "sink-inputs"}, &inputs);
    return inputs.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos;
  }

  // What the page reported at the end of test `run`, once it has.
  std::optional<Report> report(int run, std::chrono::milliseconds timeout) const {
    const std::string marker = "/run-" + std::to_string(run) + "?";
    std::string query;
    const bool reported = e2e::eventually(
        [&] {
          const auto text = opened();
          const auto at = text.find(marker);
          if (at == std::string::npos) return false;
          const auto end = text.find('\n', at);
          if (end == std::string::npos) return false;
          query = text.substr(at + marker.size(), end - at - marker.size());
          return true;
        },
        timeout);
    if (!reported) return std::nullopt;
    Report out;
    std::istringstream fields(query);
    for (std::string field; std::getline(fields, field, '&');) {
      const auto equals = field.find('=');
      if (equals != std::string::npos)
        out[decoded(field.substr(0, equals))] = decoded(field.substr(equals + 1));
    }
    return out;
  }

  bool started(int run) const {
    return opened().find("/running-" + std::to_string(run) + "\n") != std::string::npos;
  }

  // Clicks "Test again" where the page said it is, until the page says the test runs.
  void test_again(const Report& last, int run) {
    const auto window = x11::window_with_role(display_, "first-run");
    ASSERT_TRUE(window && x11::viewable(display_, *window)) << "the first-run window went away";
    const auto place = x11::absolute(display_, *window);
    const int x = number(last, "x"), y = number(last, "y");
    ASSERT_TRUE(x > 0 && y > 0 && x < place.width && y < place.height)
        << describe(last) << x11::describe(place);
    bool running = false;
    for (int attempt = 0; attempt < 3 && !running; ++attempt) {
      ASSERT_EQ(e2e::run({"xdotool", "mousemove", "--sync", std::to_string(place.x + x),
                          std::to_string(place.y + y), "click", "1"}),
                0);
      running = e2e::eventually([&] { return started(run); }, 20s);
    }
    ASSERT_TRUE(running) << "a click on Test again started no test\n" << opened();
  }

  // The verdict of a test that heard both tracks, as the window shows it.
  static void expect_both_tracks_work(const Report& r) {
    const auto& card = r.at("card");
    EXPECT_NE(card.find("Both tracks work"), std::string::npos) << card;
    EXPECT_NE(card.find("Your microphone\nWorking"), std::string::npos) << card;
    EXPECT_NE(card.find("Call sound\nWorking"), std::string::npos) << card;
    EXPECT_NE(card.find("10 seconds: speak, and play any sound on the computer."), std::string::npos) << card;
    EXPECT_EQ(card.find("No call sound was heard"), std::string::npos) << card;
    EXPECT_EQ(card.find("No sound came"), std::string::npos) << card;
    EXPECT_EQ(r.at("next"), "Everything is set.");
    EXPECT_GE(number(r, "micLit"), 10) << describe(r);
  }

  std::unique_ptr<e2e::Scenario> scenario_;
  fs::path root_;
  Display* display_ = nullptr;
  pid_t velmor_ = -1;
  pid_t voice_ = -1;
  pid_t music_ = -1;
};

// The call meter shows what the test hears: another program that plays lights it for the whole
// test, beyond the program's own chime, and a second test on the same server hears it as the first
// did; once that program has ended and the output has slept, the chime alone still reaches the
// call track in time to make it work, and the meter is dark at the end.
TEST_F(FirstRunTest, TheCallMeterShowsAnyProgramThatPlaysInEveryTest) {
  // As a desktop's sound server does, an output that nothing uses sleeps (here after a second).
  ASSERT_EQ(e2e::run({"pactl", "load-module", "module-suspend-on-idle", "timeout=1"}), 0);
  // The player asks for short steps, as a microphone delivers its sound.
  voice_ = play("voice.wav", "mic_feed", {"--latency-msec=20"});
  music_ = play("music.wav", "");
  ASSERT_FALSE(HasFailure());
  auto env = scenario_->env();
  env.insert({{"VELMOR_TEST_PROBE", (root_ / "probe.js").string()},
              {"VELMOR_TEST_SERVER", scenario_->devserver_address()},
              {"LANG", "en_US.UTF-8"},
              {"LANGUAGE", "en"},
              {"NO_AT_BRIDGE", "1"},
              {"GTK_A11Y", "none"},
              {"ASAN_OPTIONS", "detect_leaks=0"}});
  velmor_ =
      e2e::spawn({VELMOR_BINARY},
                 {.env = env, .log = root_ / "velmor.out", .pipe_fd3 = false, .stdin_text = std::nullopt})
          .pid;
  ASSERT_GT(velmor_, 0);

  // The window opens and its test starts on its own; "Test again" runs the second.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("test " + std::to_string(run));
    const auto r = report(run, run == 1 ? 120s : 60s);
    ASSERT_TRUE(r) << opened();
    scenario_->screenshot("first-run-test-" + std::to_string(run));
    std::cout << "test " << run << ":\n" << describe(*r);
    expect_both_tracks_work(*r);
    if (run == 1) {
      // This desktop always grants the microphone: the window says so from its first paint, and,
      // signed in by velmor-dev-sign-in, it claims no browser.
      const auto field = [&](const char* key) { return r->count(key) ? r->at(key) : std::string(); };
      EXPECT_NE(field("firstRow").find("Allowed"), std::string::npos) << describe(*r);
      EXPECT_EQ(field("firstFinish"), "enabled") << describe(*r);
      EXPECT_EQ(field("chip"), "Signed in") << describe(*r);
    }
    // Past the middle of the test the chime is long over: the other program keeps the meter lit,
    // up to its last bars.
    EXPECT_GT(number(*r, "late"), 5) << describe(*r);
    EXPECT_GE(number(*r, "lateLit") * 4, number(*r, "late") * 3) << describe(*r);
    EXPECT_GE(number(*r, "callLit"), 10) << describe(*r);
    ASSERT_TRUE(playing(music_)) << "the other program stopped playing";
    if (run == 2) {
      // The other program ends, and the output sleeps before the next test wakes it.
      e2e::stop(music_);
      music_ = -1;
      ASSERT_TRUE(e2e::eventually(output_asleep, 20s)) << "call_out never slept";
    }
    ASSERT_NO_FATAL_FAILURE(test_again(*r, run + 1));
  }

  // Only the chime plays, on an output that slept: it lights the meter while it sounds and makes
  // the call track work, and the meter is dark by the end.
  const auto r = report(3, 60s);
  ASSERT_TRUE(r) << opened();
  scenario_->screenshot("first-run-test-3");
  std::cout << "test 3:\n" << describe(*r);
  expect_both_tracks_work(*r);
  EXPECT_GE(number(*r, "mostCallLit"), 3) << describe(*r);
  EXPECT_EQ(number(*r, "callLit"), 0) << describe(*r);
}

}  // namespace
}  // namespace velmor
