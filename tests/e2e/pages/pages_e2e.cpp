// Scenario: what the real program's pages draw, and when, in its real WebKitGTK windows.
// The harness starts Xvfb, openbox and a session D-Bus daemon with HOME and the XDG folders in a
// temp folder; this test owns a fake StatusNotifier watcher on that bus (its Activate opens the
// popover) and a fake browser (a desktop entry that writes down the address it got, made the http
// handler in the test's own mimeapps.list), through which a page reports a later moment: the page
// probe sends its window to a web address, which the program hands to the browser. Screenshots go
// to the harness's artifacts folder. Everything started here is stopped by its pid; the harness
// removes the temp folder.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/sni_watcher.h"
#include "tests/e2e/lib/transcription_seed.h"
#include "tests/e2e/lib/x11_probe.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velmor::e2e::read_text;
using velmor::e2e::stop;
using velmor::e2e::wait_for;

void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Every page says how visible its document is at load and at each change (through the fake
// browser). In Arabic the settings page also lays out, in the tray's title style, every word of
// the catalogue that ends in a mark (tanween, shadda, ...) with what follows it in its text: on the
// left as the page shows it, on the right without any mark, one pair a row, each cell clipped to
// its row; then it shows its window. WebKitGTK draws such a word in the pages' Arabic font about
// half a line off and loses the space after it; a word drawn in place leaves the two cells' ink in
// the same place but for the marks' own few pixels. Asked for (showSettings), the settings page
// instead shows its window and reports how its Processing section looks once the quick search of
// models has ended.
constexpr const char* kProbe = R"JS(
const label = window.velmor.label;
const report = (what) => { location.href = "http://127.0.0.1:48123/" + what; };
const visibility = [document.visibilityState];
document.addEventListener("visibilitychange", () => report("vis-" + label + "-" + document.visibilityState));
// When the page began to load, in ms of the epoch as every page of the one web content process
// counts them.
const began = Math.round(performance.timeOrigin);
if (label !== "settings") return "probe " + JSON.stringify({ label, visibility, began });
const root = document.getElementById("root");
for (let i = 0; i < 200 && !root.querySelector("[data-window]"); i++) await new Promise((r) => setTimeout(r, 25));
if (typeof showSettings !== "undefined") {
  // Asked for, the settings window is shown, which starts the quick search of models; once the
  // search's end has reached the page and nothing more has come for a while, the page says
  // whether its Processing section shows the search as over.
  let settle = null;
  window.velmor.listen("processing", (event) => {
    if (!event.payload || !event.payload.search || event.payload.search.kind !== "done") return;
    clearTimeout(settle);
    settle = setTimeout(() => {
      const look = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Look for models on this computer");
      const over = look && !look.disabled && !root.innerText.includes("Looking for speech models");
      report("search-" + (over ? "over" : "still-looking"));
    }, 1500);
  });
  await window.velmor.invoke("open_settings");
  return "probe " + JSON.stringify({ label, visibility, began });
}
if (document.documentElement.lang !== "ar") return "probe " + JSON.stringify({ label, visibility, began });
const { default: ar } = await import("/i18n/ar.js");
const catalogue = await import("/src/catalogue.js");
const { typeScale, fontStacks } = await import("/src/theme.js");
// Each word of the catalogue that ends in a mark, with what follows it up to the next word; and
// how many texts of the page still end a word in a mark.
const letters = "\u0621-\u064a\u064b-\u0652";
const ending = new RegExp(`[${letters}]*[\\u064b-\\u0652](?![${letters}])\\s*[^\\s${letters}]*\\s*[${letters}]*`, "g");
const snippets = new Set();
let marksLeft = 0;
const walk = (node, key) => {
  if (typeof node === "string") {
    for (const m of node.matchAll(ending)) snippets.add(m[0]);
    if (catalogue.t(key).match(ending)) marksLeft++;
    return;
  }
  for (const [name, value] of Object.entries(node)) walk(value, key ? key + "." + name : name);
};
walk(ar, "");
// What the page makes of such a word (as it is, where it makes nothing of it).
const asShown = catalogue.withoutWordFinalMarks ?? ((text) => text);
const style = typeScale.lead;
await document.fonts.load(`700 ${style.fontSize} "IBM Plex Sans Arabic"`, "\u062c\u0627\u0631\u064d");
const sheet = document.createElement("div");
sheet.style.cssText = "position:fixed;inset:0;background:#fff;z-index:9";
document.body.append(sheet);
const cell = (text, row, left) => {
  const c = document.createElement("div");
  c.dir = "rtl";
  c.textContent = text;
  Object.assign(c.style, { position: "absolute", top: `${8 + row * 48}px`, left: `${left}px`, width: "120px", height: "48px",
    lineHeight: "48px", overflow: "hidden", whiteSpace: "pre", textAlign: "right", color: "#000",
    fontFamily: fontStacks.rtl, fontSize: style.fontSize, fontWeight: "700" });
  sheet.append(c);
};
// Two pairs of columns, so that each row is tall enough to show a word that left its line.
const half = Math.ceil(snippets.size / 2);
[...snippets].sort().forEach((text, i) => {
  const left = i < half ? 0 : 260;
  cell(asShown(text), i % half, left + 5);
  cell(text.replace(/[\u064b-\u0652]/g, ""), i % half, left + 135);
});
await window.velmor.invoke("open_settings");
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
report("sheet-" + snippets.size);
return "probe " + JSON.stringify({ label, visibility, began, snippets: snippets.size, marksLeft });
)JS";

class PagesScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_ = std::make_unique<velmor::e2e::Scenario>(
        velmor::e2e::ScenarioOptions{.display = true, .window_manager = true, .dbus = true});
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    root_ = scenario_->root();
    write_text(root_ / "probe.js", kProbe);
    // The fake browser writes down how many arguments it got and the first one.
    scenario_->use_fake_browser(root_ / "opened.txt");
    env_ = scenario_->env();
    env_.insert({{"VELMOR_TEST_PROBE", (root_ / "probe.js").string()},
                 {"NO_AT_BRIDGE", "1"},
                 {"GTK_A11Y", "none"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}});
    velmor::e2e::x11::ignore_errors();
    display_ = XOpenDisplay(scenario_->display_name().c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    if (velmor_ > 0) stop(velmor_);
    if (display_) XCloseDisplay(display_);
    scenario_.reset();
  }

  void start(bool autostarted = true) {
    std::vector<std::string> argv{VELMOR_BINARY};
    if (autostarted) argv.push_back("--autostarted");
    velmor_ =
        velmor::e2e::spawn(argv, {.env = env_, .log = {}, .pipe_fd3 = false, .stdin_text = std::nullopt}).pid;
    ASSERT_GT(velmor_, 0);
  }

  std::string log_text() const { return read_text(scenario_->program_log()); }
  std::string opened() const { return read_text(root_ / "opened.txt"); }

  // The probe's line of one window, or empty.
  std::string probe_line(const std::string& label) const {
    std::istringstream lines(log_text());
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("page probe " + label + ":") != std::string::npos) found = line;
    }
    return found;
  }

  bool shown(const std::string& label) {
    auto window = velmor::e2e::x11::window_with_role(display_, label);
    return window && velmor::e2e::x11::viewable(display_, *window);
  }

  void activate(velmor::e2e::SniWatcher& watcher) {
    GVariant* answer = g_dbus_connection_call_sync(watcher.bus(), watcher.item_sender().c_str(),
                                                   "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                   "Activate", g_variant_new("(ii)", 1200, 790), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(answer, nullptr);
    g_variant_unref(answer);
  }

  std::unique_ptr<velmor::e2e::Scenario> scenario_;
  fs::path root_;
  velmor::e2e::Env env_;
  Display* display_ = nullptr;
  pid_t velmor_ = -1;
};

// A window never shown has a hidden document, so its page can keep still; showing the popover
// makes its page visible, and hiding it again hidden.
TEST_F(PagesScenario, AHiddenWindowsPageKnowsItIsHidden) {
  velmor::e2e::SniWatcher watcher;
  ASSERT_TRUE(watcher.start(scenario_->bus_address()));
  start();
  for (const char* label : {"tray", "sign-in", "first-run", "settings", "ask", "badge"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(wait_for([&] { return !probe_line(label).empty(); }, 60s)) << log_text();
    EXPECT_NE(probe_line(label).find(R"(\"visibility\":[\"hidden\"])"), std::string::npos)
        << probe_line(label);
  }
  ASSERT_TRUE(wait_for([&] { return !watcher.item_sender().empty(); }, 30s)) << log_text();
  activate(watcher);
  ASSERT_TRUE(wait_for([&] { return shown("tray"); }, 10s)) << log_text();
  EXPECT_TRUE(wait_for([&] { return opened().find("/vis-tray-visible\n") != std::string::npos; }, 10s))
      << opened();
  // Activated again, the popover hides.
  activate(watcher);
  ASSERT_TRUE(wait_for([&] { return !shown("tray"); }, 10s)) << log_text();
  EXPECT_TRUE(wait_for([&] { return opened().find("/vis-tray-hidden\n") != std::string::npos; }, 10s))
      << opened();
  // The other windows stayed hidden throughout.
  for (const char* label : {"sign-in", "first-run", "settings", "ask", "badge"}) {
    EXPECT_EQ(opened().find(std::string("/vis-") + label + "-"), std::string::npos) << label << "\n"
                                                                                    << opened();
  }
}

// A number the probe line reports under `key`, or nothing.
std::optional<long long> probe_number(const std::string& line, const std::string& key) {
  const std::string marker = "\\\"" + key + "\\\":";
  const auto at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(line.c_str() + at + marker.size(), nullptr, 10);
}

// Started by hand on a fresh profile, the program opens the sign-in window. Its page is the first
// to load: the pages of the other windows begin only once it has run, so the one web content
// process has nothing else to do while the start window comes up (the tray's page, first in the
// configuration, used to begin first).
TEST_F(PagesScenario, TheStartWindowsPageLoadsFirst) {
  start(false);
  ASSERT_TRUE(wait_for([&] { return shown("sign-in"); }, 60s)) << log_text();
  std::map<std::string, long long> began;
  for (const char* label : {"tray", "sign-in", "first-run", "settings", "ask", "badge"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(wait_for([&] { return !probe_line(label).empty(); }, 60s)) << log_text();
    const auto at = probe_number(probe_line(label), "began");
    ASSERT_TRUE(at && *at > 0) << probe_line(label);
    began[label] = *at;
  }
  for (const auto& [label, at] : began) {
    if (label != "sign-in") {
      EXPECT_GT(at, began["sign-in"]) << label << " began before the sign-in page";
    }
  }
}

// The ink of one cell of a screenshot: its dark pixels' box, or none.
struct Ink {
  int top = 0, bottom = 0, left = 0, right = 0;
};
std::optional<Ink> ink_in(const std::vector<unsigned char>& rgb, int width, int x0, int y0, int w, int h) {
  std::optional<Ink> out;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      if (p[0] + p[1] + p[2] > 3 * 128) continue;
      if (!out) out = Ink{y, y, x, x};
      out->top = std::min(out->top, y);
      out->bottom = std::max(out->bottom, y);
      out->left = std::min(out->left, x);
      out->right = std::max(out->right, x);
    }
  }
  return out;
}

// A binary PPM (what ImageMagick writes for .ppm): width, height and the RGB bytes.
bool read_ppm(const fs::path& file, int& width, int& height, std::vector<unsigned char>& rgb) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  if (magic != "P6" || max != 255 || width <= 0 || height <= 0) return false;
  rgb.resize(static_cast<std::size_t>(width) * height * 3);
  return static_cast<bool>(
      in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size())));
}

// Shown, the settings window runs a quick search of models, which ends at once on this empty
// computer: its Processing section then shows the search as over, and the full search can start.
TEST_F(PagesScenario, TheQuickSearchOfTheSettingsWindowEndsOnThePage) {
  write_text(root_ / "probe.js", std::string("const showSettings = true;\n") + kProbe);
  start();
  ASSERT_TRUE(wait_for([&] { return shown("settings"); }, 60s)) << log_text();
  ASSERT_TRUE(
      wait_for([&] { return log_text().find("speech models on this computer") != std::string::npos; }, 30s))
      << log_text();
  ASSERT_TRUE(wait_for([&] { return opened().find("/search-") != std::string::npos; }, 30s)) << opened();
  EXPECT_NE(opened().find("/search-over\n"), std::string::npos) << opened();
  EXPECT_EQ(opened().find("/search-still-looking"), std::string::npos) << opened();
}

// Every word of the Arabic catalogue that ends in a mark stays on its line with the space after it,
// as the real window draws it, and no text of the page ends a word in a mark any more.
TEST_F(PagesScenario, ArabicWordsThatEndInAMarkStayOnTheirLine) {
  env_["LANGUAGE"] = "ar";
  env_["LANG"] = "ar_EG.UTF-8";
  start();
  ASSERT_TRUE(wait_for([&] { return opened().find("/sheet-") != std::string::npos; }, 90s)) << log_text();
  const auto at = opened().find("/sheet-");
  const int rows = std::atoi(opened().c_str() + at + 7);
  ASSERT_GT(rows, 10) << opened();
  ASSERT_TRUE(wait_for([&] { return !probe_line("settings").empty(); }, 10s)) << log_text();
  EXPECT_NE(probe_line("settings").find(R"(\"marksLeft\":0})"), std::string::npos) << probe_line("settings");
  ASSERT_TRUE(wait_for([&] { return shown("settings"); }, 10s)) << log_text();
  std::this_thread::sleep_for(800ms);  // let the page paint
  auto window = velmor::e2e::x11::window_with_role(display_, "settings");
  ASSERT_TRUE(window);
  auto shot = scenario_->screenshot("pages-arabic-marks", *window);
  ASSERT_TRUE(shot);
  std::cout << "screenshot: " << *shot << "\n";
  const fs::path ppm = root_ / "marks.ppm";
  ASSERT_EQ(velmor::e2e::run({"convert", shot->string(), ppm.string()}), 0);
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  ASSERT_TRUE(read_ppm(ppm, width, height, rgb));
  const int half = (rows + 1) / 2;
  ASSERT_GE(width, 510);
  ASSERT_GE(height, 8 + half * 48);
  for (int i = 0; i < rows; ++i) {
    SCOPED_TRACE("snippet " + std::to_string(i));
    const int y = 8 + (i % half) * 48;
    const int left = i < half ? 5 : 265;
    const auto marked = ink_in(rgb, width, left, y, 120, 48);
    const auto bare = ink_in(rgb, width, left + 130, y, 120, 48);
    ASSERT_TRUE(marked && bare);
    // The marks add a few pixels above or below; the words themselves stay where they are.
    EXPECT_LE(std::abs(marked->top - bare->top), 6);
    EXPECT_LE(std::abs(marked->bottom - bare->bottom), 6);
    EXPECT_LE(std::abs((marked->right - left) - (bare->right - left - 130)), 2);
    EXPECT_LE(std::abs((marked->left - left) - (bare->left - left - 130)), 3);
  }
}

// At a large text size every shown page reports its size in its own pixels and the texts it does
// not show whole: cut by their box, outside the window, or a select narrower than its choice.
constexpr const char* kLargeTextProbe = R"JS(
const label = window.velmor.label;
const report = (what) => { location.href = "http://127.0.0.1:48123/" + what; };
const clipped = () => {
  const out = [];
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  for (const el of document.querySelectorAll("#root *")) {
    const s = getComputedStyle(el);
    if (el.tagName === "SELECT") {
      const option = el.selectedOptions[0];
      if (!option) continue;
      const canvas = document.createElement("canvas").getContext("2d");
      canvas.font = s.fontWeight + " " + s.fontSize + " " + s.fontFamily;
      const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 16;
      if (canvas.measureText(option.text).width > room) out.push("select:" + option.text);
      continue;
    }
    if (!ownText(el) || s.visibility === "hidden" || s.clipPath === "inset(50%)") continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const clipsX = s.overflowX !== "visible" || s.textOverflow === "ellipsis";
    if (clipsX && el.scrollWidth > el.clientWidth + 1) out.push("cut:" + el.textContent.trim().slice(0, 24));
    else if (r.left < -1 || r.right > document.documentElement.clientWidth + 1) out.push("outside:" + el.textContent.trim().slice(0, 24));
  }
  return out;
};
const look = () => setTimeout(() => {
  const cut = clipped();
  report("large-" + label + "-" + innerWidth + "x" + innerHeight + "-" + cut.length + "-" + encodeURIComponent(cut.join("|")).slice(0, 300));
}, 1500);
document.addEventListener("visibilitychange", () => document.visibilityState === "visible" && look());
if (document.visibilityState === "visible") look();
if (label === "settings") {
  const root = document.getElementById("root");
  for (let i = 0; i < 200 && !root.querySelector("[data-window]"); i++) await new Promise((r) => setTimeout(r, 25));
  await window.velmor.invoke("open_settings");
}
return "probe " + label;
)JS";

// At the desktop's large text size (GDK_DPI_SCALE=1.5, which WebKitGTK applies as a zoom of every
// page) the windows grow by as much: the sign-in and settings pages keep their own widths of 420
// and 520 pixels, and nothing on them is cut or outside the window.
TEST_F(PagesScenario, AtALargeTextSizeTheWindowsGrowAndNoTextIsCut) {
  write_text(root_ / "probe.js", kLargeTextProbe);
  env_["GDK_DPI_SCALE"] = "1.5";
  start(false);
  for (const auto& [label, width] : {std::pair<std::string, int>{"sign-in", 420}, {"settings", 520}}) {
    SCOPED_TRACE(label);
    const std::string marker = "/large-" + label + "-";
    ASSERT_TRUE(wait_for([&] { return opened().find(marker) != std::string::npos; }, 90s))
        << opened() << log_text();
    const std::string text = opened();
    const std::string line =
        text.substr(text.find(marker), text.find('\n', text.find(marker)) - text.find(marker));
    EXPECT_EQ(line.find(marker + std::to_string(width) + "x"), 0U) << line;
    EXPECT_NE(line.find("-0-"), std::string::npos) << "texts cut: " << line;
    auto window = velmor::e2e::x11::window_with_role(display_, label);
    ASSERT_TRUE(window);
    if (auto shot = scenario_->screenshot("pages-large-text-" + label, *window))
      std::cout << "screenshot: " << *shot << "\n";
  }
}

// The settings page, shown, follows its Processing section from the first paint until the quick
// search of models has ended and nothing more has come for a while: the most progress lines it
// showed at once, and then the text of each model row.
constexpr const char* kProcessingProbe = R"JS(
const label = window.velmor.label;
const report = (what) => { location.href = "http://127.0.0.1:48123/" + what; };
if (label !== "settings") return "probe " + label;
const root = document.getElementById("root");
for (let i = 0; i < 200 && !root.querySelector("[data-window]"); i++) await new Promise((r) => setTimeout(r, 25));
let most = 0;
const count = () => { most = Math.max(most, document.querySelectorAll("[data-testid=model-check]").length); };
new MutationObserver(count).observe(root, { subtree: true, childList: true, characterData: true });
let settle = null;
window.velmor.listen("processing", (event) => {
  if (!event.payload || !event.payload.search || event.payload.search.kind !== "done") return;
  clearTimeout(settle);
  settle = setTimeout(() => {
    const rows = [...document.querySelectorAll("[data-testid=model-row]")].map((r) => r.textContent);
    report("processing-" + encodeURIComponent(JSON.stringify({ most, rows })));
  }, 1500);
});
await window.velmor.invoke("open_settings");
return "probe " + label;
)JS";

// The program's own downloaded model, its check passed: the Processing section names it as the
// program's own model (never "found in" an empty place), and shows at most one progress line at a
// time while the search and the check of the model in use run.
TEST_F(PagesScenario, TheProcessingSectionNamesTheOwnModelAndShowsOneLineAtATime) {
  std::string failure;
  const fs::path data = scenario_->data_home() / "com.velmor.desktop";
  const fs::path model = VELMOR_TEST_WHISPER_MODEL;
  const auto digest = velmor::e2e::seed_whisper_transcription(data, model, &failure);
  ASSERT_TRUE(digest) << failure;
  write_text(root_ / "probe.js", kProcessingProbe);
  // The program's own model is that file (name, size and digest), as its download would be.
  env_["VELMOR_TEST_SPEECH_MODEL"] =
      model.filename().string() + ":" + std::to_string(fs::file_size(model)) + ":" + *digest;
  start();
  ASSERT_TRUE(wait_for([&] { return opened().find("/processing-") != std::string::npos; }, 90s))
      << opened() << log_text();
  const std::string text = opened();
  const auto at = text.find("/processing-") + 12;
  char* raw = g_uri_unescape_string(text.substr(at, text.find('\n', at) - at).c_str(), nullptr);
  ASSERT_NE(raw, nullptr);
  const std::string decoded = raw;
  g_free(raw);
  std::cout << "processing section: " << decoded << "\n";
  const auto seen = nlohmann::json::parse(decoded, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << decoded;
  EXPECT_LE(seen["most"].get<int>(), 1) << decoded;
  ASSERT_EQ(seen["rows"].size(), 1U) << decoded;
  const std::string row = seen["rows"][0];
  EXPECT_NE(row.find(" \u00b7 Velmor"), std::string::npos) << row;
  EXPECT_EQ(row.find("found in"), std::string::npos) << row;
  EXPECT_EQ(decoded.find("\u2068\u2069"), std::string::npos) << decoded;
}

// Every page reports its size in its own pixels when it loads and each time it changes.
constexpr const char* kPageSizeProbe = R"JS(
const label = window.velmor.label;
const report = (what) => { location.href = "http://127.0.0.1:48123/" + what; };
const size = () => report("size-" + label + "-" + innerWidth + "x" + innerHeight);
addEventListener("resize", size);
size();
return "probe " + label;
)JS";

// The desktop changes its text scale while the program runs (the XSETTINGS Xft/DPI, as a settings
// panel sets it). WebKitGTK may zoom a page anew at once (seen here: the sign-in page 280 pixels
// wide inside its window kept at 420), so the windows follow the new scale as they take it at
// start: the sign-in window is 630 pixels wide at 1.5 and 420 again at 1.
TEST_F(PagesScenario, TheWindowsFollowATextScaleChangedWhileTheProgramRuns) {
  const fs::path settings = root_ / "xsettingsd.conf";
  write_text(settings, "Xft/DPI 98304\n");
  const pid_t xsettings =
      velmor::e2e::spawn(
          {"xsettingsd", "--config", settings.string()},
          {.env = env_, .log = root_ / "xsettingsd.log", .pipe_fd3 = false, .stdin_text = std::nullopt})
          .pid;
  ASSERT_GT(xsettings, 0);
  write_text(root_ / "probe.js", kPageSizeProbe);
  start(false);
  const auto last_size = [&](const std::string& label) {
    const std::string text = opened();
    const std::string marker = "/size-" + label + "-";
    const auto at = text.rfind(marker);
    if (at == std::string::npos) return std::string();
    return text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  };
  const auto width_of = [&](const std::string& label) { return std::atoi(last_size(label).c_str()); };
  ASSERT_TRUE(wait_for([&] { return shown("sign-in") && width_of("sign-in") == 420; }, 60s))
      << last_size("sign-in") << "\n"
      << log_text();
  for (const auto& [dpi, scale, window_width] :
       {std::tuple<std::string, std::string, int>{"147456", "1.50", 630}, {"98304", "1.00", 420}}) {
    SCOPED_TRACE("Xft/DPI " + dpi);
    write_text(settings, "Xft/DPI " + dpi + "\n");
    ASSERT_EQ(::kill(xsettings, SIGHUP), 0);
    const std::string followed = "the desktop's text scale is now " + scale;
    ASSERT_TRUE(wait_for([&] { return log_text().find(followed) != std::string::npos; }, 20s)) << log_text();
    auto window = velmor::e2e::x11::window_with_role(display_, "sign-in");
    ASSERT_TRUE(window);
    EXPECT_TRUE(
        wait_for([&] { return velmor::e2e::x11::absolute(display_, *window).width == window_width; }, 20s))
        << velmor::e2e::x11::describe(velmor::e2e::x11::absolute(display_, *window));
    std::this_thread::sleep_for(1000ms);  // let the page paint
    if (auto shot = scenario_->screenshot("pages-text-scale-" + dpi, *window))
      std::cout << "screenshot: " << *shot << "\n";
  }
  EXPECT_NE(read_text(root_ / "xsettingsd.log").find("Reloading configuration"), std::string::npos);
  stop(xsettings);
}

}  // namespace
