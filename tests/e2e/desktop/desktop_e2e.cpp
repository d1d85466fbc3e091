// Scenario: the real program on a real desktop stack.
// The harness starts Xvfb and a session D-Bus daemon, with HOME, XDG_* and the runtime folder in a
// temp folder; this test adds a fake browser (a desktop entry that only writes down the address it
// got) and a fake StatusNotifier watcher owned by this test on that bus. Runs `velmor --autostarted` with a
// page probe, checks the six hidden windows, that each page draws its view's frame, and what the pages can
// and cannot do, starts `velmor` a second time, clicks the tray item through the watcher's side of the bus,
// and saves a screenshot of the shown window under the build folder's test-artifacts. A second run in
// Arabic with the dark appearance stored counts the web content processes, keeps a screenshot of the tray
// window, kills the web content process by pid and waits for the six pages to load again. A third run,
// signed in with velmor-dev-sign-in against the harness's devserver and keyring, reads the windows'
// titles while the account's language is Arabic on an English desktop and after it turns English;
// a fourth, signed in the same way, has the shown tray popover's page change the state in two bursts
// while the ask window stays hidden, and both pages note every event they hear.
// A fifth, signed in the same way and in Arabic, lists recent meetings the devserver was seeded with,
// two of them left untitled by the server, and reads their rows on the tray's page.
// Everything it started is stopped by pid, and the temp folder removed.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/sni_watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kLabels[] = {"tray", "sign-in", "first-run", "settings", "ask", "badge"};

using velmor::e2e::read_text;
using velmor::e2e::stop;
using velmor::e2e::wait_exit;

void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Starts a program with an extra environment, in a process group of its own.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return velmor::e2e::spawn(argv, {.env = env, .log = {}, .pipe_fd3 = false, .stdin_text = std::nullopt}).pid;
}

using velmor::e2e::wait_for;

struct XWindowInfo {
  Window id;
  bool viewable;
  int width, height;
  std::string title;  // _NET_WM_NAME, as the window list shows it
};

// Each window's own title, by label, in English and in Arabic.
const std::map<std::string, std::pair<std::string, std::string>> kTitles = {
    {"tray", {"Velmor", "Velmor"}},
    {"sign-in", {"Sign in to Velmor", "تسجيل الدخول إلى Velmor"}},
    {"first-run", {"Welcome to Velmor", "مرحبًا بك في Velmor"}},
    {"settings", {"Velmor settings", "إعدادات Velmor"}},
    {"ask", {"Record this call?", "هل تريد تسجيل هذه المكالمة؟"}},
    {"badge", {"Recording", "جارٍ التسجيل"}},
};

// A whole number the probe reported under `key`, or nothing.
std::optional<long> probe_number(const std::string& line, const std::string& key) {
  const std::string marker = "\\\"" + key + "\\\":";
  const auto at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(line.c_str() + at + marker.size(), nullptr, 10);
}

// The stylesheet came with its rules, and both font families load from it.
void expect_sheet_and_fonts(const std::string& line) {
  EXPECT_GT(probe_number(line, "sheetRules").value_or(-1), 0) << line;
  EXPECT_GT(probe_number(line, "interFaces").value_or(-1), 0) << line;
  EXPECT_GT(probe_number(line, "arabicFaces").value_or(-1), 0) << line;
}

// The program's toplevel windows by the role (its label) that each carries.
std::map<std::string, XWindowInfo> program_windows(Display* display) {
  std::map<std::string, XWindowInfo> out;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return out;
  const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
  for (unsigned i = 0; i < count; ++i) {
    XTextProperty text{};
    if (XGetTextProperty(display, children[i], &text, role) && text.value) {
      std::string label(reinterpret_cast<char*>(text.value), text.nitems);
      XFree(text.value);
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, children[i], &attributes);
      std::string title;
      XTextProperty name{};
      if (XGetTextProperty(display, children[i], &name, XInternAtom(display, "_NET_WM_NAME", False)) &&
          name.value) {
        title.assign(reinterpret_cast<char*>(name.value), name.nitems);
        XFree(name.value);
      }
      out[label] = {children[i], attributes.map_state == IsViewable, attributes.width, attributes.height,
                    title};
    }
  }
  if (children) XFree(children);
  return out;
}

bool save_screenshot(Display* display, Window window, const fs::path& file) {
  return velmor::e2e::screenshot(DisplayString(display), window, file);
}

// The processes this test's program started, at any depth (a launcher may sit between).
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t next = queue.back();
    queue.pop_back();
    for (auto [it, end] = children.equal_range(next); it != end; ++it) {
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t pid : descendants(program)) {
    std::error_code error;
    const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
    if (!error && exe.filename() == "WebKitWebProcess") out.push_back(pid);
  }
  return out;
}

// Whether the process was started with `entry` ("NAME=value") in its environment.
bool started_with(pid_t pid, const std::string& entry) {
  std::istringstream entries(read_text("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string e; std::getline(entries, e, '\0');) {
    if (e == entry) return true;
  }
  return false;
}

// The probe first waits for the shell to draw its window frame, then tries the bridge and the rules.
constexpr const char* kProbe = R"JS(
const out = { label: window.velmor ? window.velmor.label : null, page: location.href };
const root = document.getElementById("root");
// The view draws its frame once get_snapshot has answered.
for (let i = 0; i < 200 && !root.querySelector("[data-window]"); i++) await new Promise((r) => setTimeout(r, 25));
const frame = root.querySelector("[data-window]");
out.frame = frame ? frame.dataset.window : null;
out.direction = frame ? frame.dataset.direction : null;
out.lang = document.documentElement.lang;
out.text = root.innerText.trim();
out.background = getComputedStyle(document.body).backgroundColor;
// The stylesheet's own colours (those shown before the script runs) and its font faces.
out.rootBackground = getComputedStyle(document.documentElement).backgroundColor;
const sheet = [...document.styleSheets].find((s) => s.href && s.href.endsWith(".css"));
try { out.sheetRules = sheet ? sheet.cssRules.length : -1; } catch (e) { out.sheetRules = -2; }
const faces = async (family, sample) => {
  try { return (await document.fonts.load(`16px "${family}"`, sample)).filter((f) => f.status === "loaded").length; } catch (e) { return -1; }
};
out.interFaces = await faces("Inter", "Velmor");
out.arabicFaces = await faces("IBM Plex Sans Arabic", "\u0641\u064a\u0644\u0645\u0648\u0631");
try { out.invoke = await window.velmor.invoke("macos_major"); } catch (e) { out.invoke = "rejected"; }
try { await window.velmor.service("window.hide"); out.hide = "allowed"; } catch (e) { out.hide = "refused"; }
try { await fetch(location.origin + "/index.html"); out.fetch = "allowed"; } catch (e) { out.fetch = "refused"; }
// A name is a command only as a whole: one with a NUL inside is none.
try { await window.velmor.invoke("get_snapshot\u0000x"); out.nul = "ran"; } catch (e) { out.nul = "refused"; }
// The policy's IPC origin is the loopback's port 80 here, which is not ours: the page's own
// policy refuses it before anything is sent.
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.blockedURI));
try { await fetch("http://ipc.localhost/probe", { mode: "no-cors" }); } catch (e) {}
await new Promise((r) => setTimeout(r, 100));
out.ipc = violations.some((u) => u.startsWith("http://ipc.localhost")) ? "refused" : "sent";
// Events reach the page's listeners; the refused link is how the page reports it to the test.
window.velmor.listen("window-visibility", (e) => {
  if (e.payload.label === "tray" && e.payload.visible) location.href = "http://127.0.0.1:48123/seen-" + out.label;
});
if (out.label === "settings") {
  location.href = "http://ipc.localhost/navigated";
  await new Promise((resolve) => setTimeout(resolve, 300));
  location.href = "http://127.0.0.1:48123/elsewhere";
  await new Promise((resolve) => setTimeout(resolve, 700));
  out.after = location.href;
}
return "probe " + JSON.stringify(out);
)JS";

class DesktopScenario : public ::testing::Test {
 protected:
  virtual velmor::e2e::ScenarioOptions options() const { return {.display = true, .dbus = true}; }

  void SetUp() override {
    scenario_ = std::make_unique<velmor::e2e::Scenario>(options());
    ASSERT_TRUE(scenario_->ok()) << scenario_->failure();
    root_ = scenario_->root();
    write_text(root_ / "probe.js", kProbe);
    // The fake browser writes down how many arguments it got and the first one.
    scenario_->use_fake_browser(root_ / "opened.txt");

    display_name_ = scenario_->display_name();
    bus_address_ = scenario_->bus_address();
    env_ = scenario_->env();
    env_.insert({{"VELMOR_TEST_PROBE", (root_ / "probe.js").string()},
                 {"NO_AT_BRIDGE", "1"},
                 {"GTK_A11Y", "none"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}});
  }

  // A page that failed to load is logged by the program; one whose script failed draws no frame,
  // which the probe reports.
  std::vector<std::string> page_errors() const {
    std::vector<std::string> out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("could not be loaded") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  void TearDown() override {
    if (velmor_ > 0) stop(velmor_);
    scenario_.reset();
  }

  std::string log_text() const { return read_text(scenario_->program_log()); }

  std::vector<std::string> probe_lines() const {
    std::vector<std::string> out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("page probe ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<velmor::e2e::Scenario> scenario_;
  fs::path root_;
  std::string display_name_;
  std::string bus_address_;
  std::map<std::string, std::string> env_;
  pid_t velmor_ = -1;
};

TEST_F(DesktopScenario, SixHiddenWindowsBridgeAccessRulesSecondStartAndTray) {
  velmor::e2e::SniWatcher watcher;
  ASSERT_TRUE(watcher.start(bus_address_));

  velmor_ = velmor::e2e::spawn(
                {VELMOR_BINARY, "--autostarted"},
                {.env = env_, .log = root_ / "velmor.out", .pipe_fd3 = false, .stdin_text = std::nullopt})
                .pid;
  ASSERT_GT(velmor_, 0);

  // Each page loads /index.html from the asset table and runs the probe.
  ASSERT_TRUE(wait_for([&] { return probe_lines().size() >= 6; }, 60s)) << log_text();
  // The pages are drawn, yet the program's own process holds no GL driver: only the web content
  // process draws.
  const std::string maps = read_text("/proc/" + std::to_string(velmor_) + "/maps");
  ASSERT_FALSE(maps.empty());
  // The speech engine and OpenMP stay out of a program that transcribes nothing; they load with the
  // first model. Their threads will wait without spinning although the environment the program
  // was started with names no policy: the program set it before any thread ran, so every process
  // it starts, the web content process among them, carries it too.
  for (const char* engine : {"libgomp", "velmor-whisper-cpp"}) {
    EXPECT_EQ(maps.find(engine), std::string::npos) << engine << " is loaded into the idle program";
  }
  const auto web = web_processes(velmor_);
  ASSERT_FALSE(web.empty());
  std::string inherited = read_text("/proc/" + std::to_string(web.front()) + "/environ");
  std::replace(inherited.begin(), inherited.end(), '\0', '\n');
  EXPECT_NE(("\n" + inherited).find("\nOMP_WAIT_POLICY=PASSIVE\n"), std::string::npos) << inherited;
  for (const char* driver : {"libEGL_mesa", "swrast_dri", "libLLVM"}) {
    EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is loaded into the program";
  }
  for (const auto* label : kLabels) {
    std::string line;
    for (const auto& l : probe_lines()) {
      if (l.find(std::string("page probe ") + label + ":") != std::string::npos) line = l;
    }
    SCOPED_TRACE(label);
    ASSERT_FALSE(line.empty()) << log_text();
    EXPECT_NE(line.find(R"(\"page\":\"velmor://localhost/index.html\")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"invoke\":0)"), std::string::npos)
        << line;  // invoke resolved from the native side
    // The shell from the asset table drew the window's frame from the snapshot it was given.
    EXPECT_NE(line.find(std::string(R"(\"frame\":\")") + label + R"(\")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"direction\":\"ltr\")"), std::string::npos) << line;
    EXPECT_EQ(line.find("The app's state could not be read."), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"hide\":\"refused\")"), std::string::npos) << line;   // outside the access list
    EXPECT_NE(line.find(R"(\"fetch\":\"refused\")"), std::string::npos) << line;  // not even the own origin
    expect_sheet_and_fonts(line);
    // The stock light desktop: light before the script runs, and light once it has.
    EXPECT_NE(line.find(R"(\"rootBackground\":\"rgb(255, 255, 255)\")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"background\":\"rgb(255, 255, 255)\")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"nul\":\"refused\")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"ipc\":\"refused\")"), std::string::npos) << line;
    if (std::string(label) == "settings") {
      EXPECT_NE(line.find(R"(\"after\":\"velmor://localhost/index.html\")"), std::string::npos) << line;
    }
  }
  // The refused web address went to the user's browser instead.
  ASSERT_TRUE(wait_for(
      [&] {
        return read_text(root_ / "opened.txt").find("http://127.0.0.1:48123/elsewhere") != std::string::npos;
      },
      10s))
      << log_text();
  EXPECT_EQ(read_text(root_ / "opened.txt").find("ipc.localhost"), std::string::npos)
      << "the IPC origin is not handed to the browser either";
  // The browser starts with the user's environment: none of the settings made for the program's own
  // pages and its web content process.
  const std::string browser_environment = "\n" + read_text(root_ / "opened.txt.env");
  EXPECT_NE(browser_environment.find("HOME="), std::string::npos);
  for (const char* name : {"GDK_GL=", "WEBKIT_DISABLE_DMABUF_RENDERER=", "JSC_"})
    EXPECT_EQ(browser_environment.find(std::string("\n") + name), std::string::npos) << name;

  Display* display = XOpenDisplay(display_name_.c_str());
  ASSERT_NE(display, nullptr);
  auto windows = program_windows(display);
  for (const auto* label : kLabels) {
    ASSERT_TRUE(windows.count(label)) << label;
    EXPECT_FALSE(windows[label].viewable) << label << " is visible before anything asked for it";
    EXPECT_EQ(windows[label].title, kTitles.at(label).first) << label;
  }

  // The tray item registered with the watcher.
  ASSERT_TRUE(wait_for([&] { return !watcher.item_service().empty(); }, 20s)) << log_text();

  // A second start hands over and ends with 0; the first opens its start window (nobody is
  // signed in: the sign-in window), although it was itself started by the login item.
  const pid_t second = spawn({VELMOR_BINARY}, env_);
  const auto second_exit = wait_exit(second, 20s);
  ASSERT_TRUE(second_exit) << "the second start did not end";
  EXPECT_EQ(*second_exit, 0);
  ASSERT_TRUE(wait_for([&] { return program_windows(display)["sign-in"].viewable; }, 10s));
  std::this_thread::sleep_for(1500ms);  // let the page paint
  const fs::path shot = fs::path(VELMOR_ARTIFACTS) / "desktop-sign-in.png";
  EXPECT_TRUE(save_screenshot(display, program_windows(display)["sign-in"].id, shot));
  std::cout << "screenshot: " << shot << "\n";

  // Esc in the idle sign-in window closes it as the title bar's close button does: it hides.
  const velmor::e2e::Env x11{{"DISPLAY", display_name_}};
  ASSERT_EQ(velmor::e2e::run(
                {"xdotool", "windowfocus", "--sync", std::to_string(program_windows(display)["sign-in"].id)},
                nullptr, x11),
            0);
  ASSERT_EQ(velmor::e2e::run({"xdotool", "key", "Escape"}, nullptr, x11), 0);
  EXPECT_TRUE(wait_for([&] { return !program_windows(display)["sign-in"].viewable; }, 10s))
      << "Esc left the sign-in window open";

  // A click on the item, as a panel sends it, opens the tray popover.
  EXPECT_FALSE(program_windows(display)["tray"].viewable);
  ASSERT_TRUE(watcher.activate());
  ASSERT_TRUE(wait_for([&] { return program_windows(display)["tray"].viewable; }, 10s));
  // "window-visibility" went to the listeners of every window.
  for (const auto* label : kLabels) {
    EXPECT_TRUE(wait_for(
        [&] {
          return read_text(root_ / "opened.txt").find(std::string("/seen-") + label + "\n") !=
                 std::string::npos;
        },
        10s))
        << label;
  }
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(save_screenshot(display, program_windows(display)["tray"].id,
                              fs::path(VELMOR_ARTIFACTS) / "desktop-tray.png"));

  XCloseDisplay(display);
  EXPECT_EQ(page_errors(), std::vector<std::string>{});

  // An exit request ends the program cleanly.
  const int status = stop(velmor_, 10s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In Arabic with the dark appearance stored (the desktop itself light): the six pages draw right to
// left and dark, share one web
// content process, and all load again after that process is killed.
TEST_F(DesktopScenario, ArabicDarkShellOneWebProcessReloadAfterItIsKilled) {
  write_text(scenario_->data_home() / "com.velmor.desktop/prefs.json", R"({"appearance": "dark"})");
  env_["LANGUAGE"] = "ar";
  env_["LANG"] = "ar_EG.UTF-8";
  velmor::e2e::SniWatcher watcher;
  ASSERT_TRUE(watcher.start(bus_address_));
  velmor_ = spawn({VELMOR_BINARY, "--autostarted"}, env_);
  ASSERT_GT(velmor_, 0);

  auto check_pages = [&](size_t from) {
    const auto lines = probe_lines();
    for (const auto* label : kLabels) {
      SCOPED_TRACE(label);
      std::string line;
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(std::string("page probe ") + label + ":") != std::string::npos) line = lines[i];
      }
      ASSERT_FALSE(line.empty()) << log_text();
      EXPECT_NE(line.find(std::string(R"(\"frame\":\")") + label + R"(\")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"(\"direction\":\"rtl\")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"(\"lang\":\"ar\")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"(\"background\":\"rgb(16, 19, 31)\")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"(\"rootBackground\":\"rgb(16, 19, 31)\")"), std::string::npos) << line;
      expect_sheet_and_fonts(line);
      EXPECT_EQ(line.find("تعذّرت قراءة حالة التطبيق."), std::string::npos) << line;
    }
  };
  ASSERT_TRUE(wait_for([&] { return probe_lines().size() >= 6; }, 60s)) << log_text();
  check_pages(0);

  // Six pages, one web content process.
  const auto processes = web_processes(velmor_);
  ASSERT_EQ(processes.size(), 1u) << log_text();
  // It runs the pages without JavaScriptCore's optimising compiler (its code and queues cost about
  // 12 MiB) and with its collector and compiler on the page's own thread, and so does the process
  // that follows it.
  const auto started_for_small_pages = [](pid_t pid) {
    for (const char* variable : {"JSC_useDFGJIT=false", "JSC_numberOfGCMarkers=1",
                                 "JSC_useConcurrentGC=false", "JSC_useConcurrentJIT=false"})
      EXPECT_TRUE(started_with(pid, variable)) << variable;
  };
  started_for_small_pages(processes.front());

  // The tray popover, shown by a click on the item, in Arabic and dark.
  ASSERT_TRUE(wait_for([&] { return !watcher.item_service().empty(); }, 20s)) << log_text();
  ASSERT_TRUE(watcher.activate());
  Display* display = XOpenDisplay(display_name_.c_str());
  ASSERT_NE(display, nullptr);
  for (const auto& [label, window] : program_windows(display)) {
    if (kTitles.count(label)) {
      EXPECT_EQ(window.title, kTitles.at(label).second) << label;
    }
  }
  ASSERT_TRUE(wait_for([&] { return program_windows(display)["tray"].viewable; }, 10s));
  std::this_thread::sleep_for(1000ms);  // let the page paint
  const fs::path shot = fs::path(VELMOR_ARTIFACTS) / "desktop-tray-ar-dark.png";
  EXPECT_TRUE(save_screenshot(display, program_windows(display)["tray"].id, shot));
  std::cout << "screenshot: " << shot << "\n";
  // As tall as its content (the signed-out card and two rows), not its largest height.
  const int tray_height = program_windows(display)["tray"].height;
  EXPECT_GE(tray_height, 120);
  EXPECT_LT(tray_height, 560);
  XCloseDisplay(display);

  // The web content process ends: every page loads again, in a new one.
  ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return probe_lines().size() >= 12; }, 60s)) << log_text();
  check_pages(6);
  const auto after = web_processes(velmor_);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front(), processes.front());
  started_for_small_pages(after.front());
  EXPECT_EQ(page_errors(), std::vector<std::string>{});
}

// Signed in through the development tool, against the devserver and a real keyring.
class SignedInDesktop : public DesktopScenario {
 protected:
  velmor::e2e::ScenarioOptions options() const override {
    return {.display = true, .dbus = true, .keyring = true, .devserver = true};
  }

  // The program with the first run done, so nothing but the probe's own changes reaches the pages,
  // against `server`, in `language`, with `probe` in every page and `watcher` on its bus.
  void start_with_first_run_done(velmor::e2e::SniWatcher& watcher, const std::string& server,
                                 const char* probe, const std::string& language) {
    const fs::path prefs = scenario_->data_home() / "com.velmor.desktop/prefs.json";
    auto stored = nlohmann::json::parse(read_text(prefs));
    stored["firstRunDone"] = true;
    write_text(prefs, stored.dump());
    write_text(root_ / "probe.js", probe);
    auto env = env_;
    env["VELMOR_TEST_SERVER"] = server;
    env["LANGUAGE"] = language;
    ASSERT_TRUE(watcher.start(bus_address_));
    velmor_ = spawn({VELMOR_BINARY, "--autostarted"}, env);
    ASSERT_GT(velmor_, 0);
  }
};

// The settings page turns the account's language to English once the tray popover shows (the
// test opens it through the watcher), as the language menu of the settings does.
constexpr const char* kEnglishOnTrayProbe = R"JS(
if (window.velmor.label !== "settings") return "idle";
window.velmor.listen("window-visibility", (e) => {
  if (e.payload.label !== "tray" || !e.payload.visible) return;
  window.velmor.invoke("change_setting", { change: { kind: "language", language: "en" } }).catch(() => {});
});
return "listening";
)JS";

// The account reads Arabic on an English desktop: the six windows' own titles (the window list
// and the title bars show them) are Arabic once its settings are in, and English again as soon as
// the language changes to English.
TEST_F(SignedInDesktop, WindowTitlesFollowTheUiLanguage) {
  const std::string server = scenario_->devserver_address();
  std::string said;
  ASSERT_EQ(velmor::e2e::run({VELMOR_DEV_SIGN_IN, "--server", server}, &said), 0) << said;
  ASSERT_EQ(velmor::e2e::run({"curl", "-sS", "--fail", "-X", "PUT", "-H", "Content-Type: application/json",
                              "--data", R"({"language":"ar"})", server + "__devserver/settings"}),
            0);
  write_text(root_ / "probe.js", kEnglishOnTrayProbe);
  auto env = env_;
  env["VELMOR_TEST_SERVER"] = server;
  env["LANG"] = "en_US.UTF-8";
  env["LANGUAGE"] = "en";
  velmor::e2e::SniWatcher watcher;
  ASSERT_TRUE(watcher.start(bus_address_));
  velmor_ = spawn({VELMOR_BINARY, "--autostarted"}, env);
  ASSERT_GT(velmor_, 0);

  Display* display = XOpenDisplay(display_name_.c_str());
  ASSERT_NE(display, nullptr);
  const auto titles_are = [&](bool arabic) {
    auto windows = program_windows(display);
    for (const auto* label : kLabels) {
      const auto& want = arabic ? kTitles.at(label).second : kTitles.at(label).first;
      if (!windows.count(label) || windows[label].title != want) return false;
    }
    return true;
  };
  const auto shown_titles = [&] {
    std::string out;
    for (const auto& [label, window] : program_windows(display)) out += label + ": " + window.title + "\n";
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return titles_are(true); }, 60s)) << shown_titles() << log_text();

  // The popover opens; the settings page changes the language, and the titles follow.
  ASSERT_TRUE(wait_for([&] { return !watcher.item_service().empty(); }, 20s)) << log_text();
  ASSERT_TRUE(wait_for([&] { return probe_lines().size() >= 6; }, 60s)) << log_text();
  ASSERT_TRUE(watcher.activate());
  EXPECT_TRUE(wait_for([&] { return titles_are(false); }, 30s)) << shown_titles() << log_text();
  XCloseDisplay(display);
}

// The tray popover's page and the ask window's page note the events they hear, in order: "s:" and
// the status of each snapshot, "a:" and the appearance, "v:" with a window's label and whether it
// shows, and the names of the others. The tray's page waits until its window shows, then changes
// the state twelve times in two bursts of six (pausing and resuming automatic recording, each time
// waiting until its own page has the new state), with the dark appearance chosen between them and
// the light one after them. Both report once they have heard the light one; the ask window stays
// hidden throughout (the settings window, which also hears its own "processing" after each change,
// would hear the latest snapshot before each of those).
constexpr const char* kEventsProbe = R"JS(
const label = window.velmor.label;
if (label !== "tray" && label !== "ask") return "idle";
const heard = [];
let latest = null;
let wake = [];
const note = (word) => { heard.push(word); const woken = wake; wake = []; for (const w of woken) w(); };
window.velmor.listen("snapshot", ({ payload }) => { latest = payload.status.kind; note("s:" + latest); });
window.velmor.listen("appearance", ({ payload }) => note("a:" + payload.appearance));
window.velmor.listen("window-visibility", ({ payload }) => note("v:" + payload.label + ":" + payload.visible));
for (const other of ["processing", "first-run-levels", "sign-in-notice"]) window.velmor.listen(other, () => note(other));
const until = async (test) => { while (!test()) await new Promise((r) => wake.push(r)); };
if (label === "ask") {
  await until(() => heard.includes("a:light"));
  return "events " + heard.join(" ");
}
while (!(await window.velmor.isVisible())) await new Promise((r) => setTimeout(r, 100));
// The ask page has had the time to load and listen.
await new Promise((r) => setTimeout(r, 1000));
const toggle = async () => {
  const pause = latest !== "auto_paused";
  if (pause) await window.velmor.invoke("pause_auto", { until: "hour" });
  else await window.velmor.invoke("resume_auto");
  await until(() => latest === (pause ? "auto_paused" : "ready"));
};
for (let i = 0; i < 6; i++) await toggle();
await window.velmor.invoke("set_appearance", { appearance: "dark" });
await until(() => heard.includes("a:dark"));
for (let i = 0; i < 6; i++) await toggle();
await window.velmor.invoke("set_appearance", { appearance: "light" });
await until(() => heard.includes("a:light"));
return "events " + heard.join(" ");
)JS";

// The words a page's events probe reported, or none yet.
std::optional<std::vector<std::string>> heard_events(const std::vector<std::string>& probe_lines,
                                                     const std::string& label) {
  for (const auto& line : probe_lines) {
    const auto at = line.find("page probe " + label + ": ");
    if (at == std::string::npos) continue;
    // The probe's answer is logged as JSON: a string in quotes.
    std::string text = line.substr(at + ("page probe " + label + ": ").size());
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    in >> word;
    if (word != "events") return std::vector<std::string>{"not-events:" + line};
    while (in >> word) words.push_back(word);
    return words;
  }
  return std::nullopt;
}

// The snapshots heard between the first `from` and the first `to` after it.
std::vector<std::string> snapshots_between(const std::vector<std::string>& words, const std::string& from,
                                           const std::string& to) {
  std::vector<std::string> out;
  auto at = std::find(words.begin(), words.end(), from);
  if (at == words.end()) return out;
  for (++at; at != words.end() && *at != to; ++at) {
    if (at->rfind("s:", 0) == 0) out.push_back(*at);
  }
  return out;
}

// A shown page hears every snapshot; a hidden one only the latest, when the window shows or another
// event comes for it (or the hidden windows' delivery every 10 s, at most once in a burst here), and
// every event in the order sent.
TEST_F(SignedInDesktop, AHiddenPageHearsOnlyTheLatestSnapshotAndEveryEventInOrder) {
  const std::string server = scenario_->devserver_address();
  std::string said;
  ASSERT_EQ(velmor::e2e::run({VELMOR_DEV_SIGN_IN, "--server", server}, &said), 0) << said;
  velmor::e2e::SniWatcher watcher;
  start_with_first_run_done(watcher, server, kEventsProbe, "en");
  if (HasFatalFailure()) return;
  // The four idle pages have loaded, so the two that listen have too; then the popover opens.
  ASSERT_TRUE(wait_for([&] { return probe_lines().size() >= 4; }, 60s)) << log_text();
  ASSERT_TRUE(wait_for([&] { return !watcher.item_service().empty(); }, 20s)) << log_text();
  ASSERT_TRUE(watcher.activate());

  std::optional<std::vector<std::string>> tray;
  std::optional<std::vector<std::string>> ask;
  ASSERT_TRUE(wait_for(
      [&] {
        const auto lines = probe_lines();
        tray = heard_events(lines, "tray");
        ask = heard_events(lines, "ask");
        return tray && ask;
      },
      120s))
      << log_text();
  const auto joined = [](const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += w + " ";
    return out;
  };
  SCOPED_TRACE("tray heard: " + joined(*tray));
  SCOPED_TRACE("ask heard: " + joined(*ask));

  // The hidden page heard the other events in the order they were sent.
  const auto place = [&](const std::string& word) {
    return std::find(ask->begin(), ask->end(), word) - ask->begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(ask->size());
  ASSERT_LT(place("v:tray:true"), end);
  ASSERT_LT(place("a:dark"), end);
  ASSERT_LT(place("a:light"), end);
  EXPECT_LT(place("v:tray:true"), place("a:dark"));
  EXPECT_LT(place("a:dark"), place("a:light"));

  // Each burst: every one of its snapshots reached the shown page, one or two the hidden page,
  // the last of them the latest, which came before the event that followed the burst.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"v:tray:true", "a:dark"},
                                 std::pair<std::string, std::string>{"a:dark", "a:light"}}) {
    SCOPED_TRACE("the burst between " + from + " and " + to);
    const auto shown = snapshots_between(*tray, from, to);
    const auto hidden = snapshots_between(*ask, from, to);
    ASSERT_GE(shown.size(), 6u);
    ASSERT_GE(hidden.size(), 1u);
    EXPECT_LE(hidden.size(), 2u);
    EXPECT_EQ(hidden.back(), shown.back());
  }
}

// The tray's page, once its popover shows, reports the language of the page and the text of each
// row of the recent meetings once the three seeded ones are listed.
constexpr const char* kRecentRowsProbe = R"JS(
if (window.velmor.label !== "tray") return "idle";
while (!(await window.velmor.isVisible())) await new Promise((r) => setTimeout(r, 100));
const rows = () => [...document.querySelectorAll("[data-testid=recent]")].map((row) => row.textContent);
for (let waited = 0; rows().length < 3 && waited < 90000; waited += 200) await new Promise((r) => setTimeout(r, 200));
return "recent " + JSON.stringify({ lang: document.documentElement.lang, rows: rows() });
)JS";

// A meeting the server left untitled (its own default "Meeting", or nothing at all) is listed in
// the tray under the program's own untitled text in the UI language, never in the server's
// English; a title of the user's own stays as it is.
TEST_F(SignedInDesktop, UntitledRecentMeetingsReadInTheUiLanguage) {
  const std::string server = scenario_->devserver_address();
  std::string said;
  ASSERT_EQ(velmor::e2e::run({VELMOR_DEV_SIGN_IN, "--server", server}, &said), 0) << said;
  const auto meeting = [](const std::string& id, const std::string& title, const std::string& started) {
    return nlohmann::json{{"id", id},
                          {"user", "dev-user"},
                          {"title", title},
                          {"startedAt", started},
                          {"status", "ready"},
                          {"private", false},
                          {"closed", true},
                          {"stored", nlohmann::json::array()},
                          {"confirmed", nlohmann::json::array()}};
  };
  // The devserver reads its meetings, in the form it keeps them, when it starts.
  ASSERT_TRUE(scenario_->restart_devserver([&] {
    write_text(scenario_->devserver_data() / "meetings.json",
               nlohmann::json::array({meeting("m-default", "Meeting", "2026-01-05T09:00:00Z"),
                                      meeting("m-empty", "", "2026-01-05T08:00:00Z"),
                                      meeting("m-named", "Weekly review", "2026-01-05T07:00:00Z")})
                   .dump());
  })) << scenario_->failure();
  ASSERT_EQ(velmor::e2e::run({"curl", "-sS", "--fail", "-X", "PUT", "-H", "Content-Type: application/json",
                              "--data", R"({"language":"ar"})", server + "__devserver/settings"}),
            0);
  velmor::e2e::SniWatcher watcher;
  start_with_first_run_done(watcher, server, kRecentRowsProbe, "ar");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for([&] { return probe_lines().size() >= 5; }, 60s)) << log_text();
  ASSERT_TRUE(wait_for([&] { return !watcher.item_service().empty(); }, 20s)) << log_text();
  ASSERT_TRUE(watcher.activate());

  // The probe's answer is logged as JSON: a string holding the report.
  nlohmann::json report;
  const std::string prefix = "page probe tray: ";
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& line : probe_lines()) {
          const auto at = line.find(prefix);
          if (at == std::string::npos) continue;
          const auto text = nlohmann::json::parse(line.substr(at + prefix.size()), nullptr, false);
          if (!text.is_string() || text.get<std::string>().rfind("recent ", 0) != 0) continue;
          report = nlohmann::json::parse(text.get<std::string>().substr(7), nullptr, false);
          return true;
        }
        return false;
      },
      150s))
      << log_text();
  SCOPED_TRACE("the tray's page: " + report.dump());
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["lang"], "ar");
  const auto& rows = report["rows"];
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 3u);
  const std::string untitled =
      "\u0627\u062c\u062a\u0645\u0627\u0639 \u0628\u0644\u0627 \u0639\u0646\u0648\u0627\u0646";
  // Newest first: the server's default title, the empty one, then the named one.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string row = rows[i].get<std::string>();
    EXPECT_NE(row.find(untitled), std::string::npos) << row;
    EXPECT_EQ(row.find("Meeting"), std::string::npos) << row;
  }
  const std::string named = rows[2].get<std::string>();
  EXPECT_NE(named.find("Weekly review"), std::string::npos) << named;
  EXPECT_EQ(named.find(untitled), std::string::npos) << named;
}

}  // namespace

// A long Arabic name with a Latin part in brackets, as an app the program saw using the microphone
// (the stand-in meeting app under that file name) and a meeting's title from the server.
const std::string kMixedName =
    "\u0645\u0646\u0635\u0629 (Edition) \u0644\u0644\u0627\u062c\u062a\u0645\u0627\u0639\u0627\u062a "
    "\u0627\u0644\u0645\u0631\u0626\u064a\u0629";
const std::string kMixedTitle =
    "\u0645\u0631\u0627\u062c\u0639\u0629 \u0645\u064a\u0632\u0627\u0646\u064a\u0629 "
    "\u0627\u0644\u0631\u0628\u0639 \u0627\u0644\u062b\u0627\u0644\u062b (Q3 Edition) \u0645\u0639 "
    "\u0641\u0631\u064a\u0642 \u0627\u0644\u0645\u0628\u064a\u0639\u0627\u062a \u0648\u0627\u0644\u062a"
    "\u0633\u0648\u064a\u0642 \u0641\u064a \u0627\u0644\u0645\u0646\u0637\u0642\u0629 "
    "\u0627\u0644\u0634\u0631\u0642\u064a\u0629 \u0648\u0627\u0644\u063a\u0631\u0628\u064a\u0629";

// The settings page reports how it lays out the "other app" row of `name` (once a refresh of its
// view lists it): whether the row's sentence runs over more than one line, and on how many lines,
// and in which order from the right, the name's three parts stand. The tray's page reports the
// recent meeting row's title as shown, its direction and its full text.
constexpr const char* kMixedScriptProbe = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const lines = (rects) => new Set([...rects].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
const rectOf = (node, text) => {
  const at = node.textContent.indexOf(text);
  if (at < 0) return null;
  const range = document.createRange();
  range.setStart(node, at);
  range.setEnd(node, at + text.length);
  return range.getBoundingClientRect();
};
if (window.velmor.label === "tray") {
  while (!(await window.velmor.isVisible())) await sleep(100);
  const title = () => document.querySelector("[data-testid=recent] [title]");
  for (let waited = 0; !title() && waited < 90000; waited += 200) await sleep(200);
  const t = title();
  if (!t) return "mixed-tray " + JSON.stringify({ missing: true });
  await sleep(500);
  return "mixed-tray " + JSON.stringify({ shown: t.textContent, full: t.title, dir: t.dir, lang: document.documentElement.lang });
}
if (window.velmor.label !== "settings") return "idle";
const root = document.getElementById("root");
for (let i = 0; i < 400 && !root.querySelector("[data-window]"); i++) await sleep(25);
await window.velmor.invoke("open_settings");
const findName = () => [...document.querySelectorAll("bdi")].find((b) => b.textContent === NAME);
for (let waited = 0; !findName() && waited < 90000; waited += 1000) {
  // What the window's focus does: the page asks for its view again.
  window.dispatchEvent(new Event("focus"));
  await sleep(1000);
}
const bdi = findName();
if (!bdi) return "mixed-settings " + JSON.stringify({ missing: true, text: root.innerText.slice(0, 400) });
await sleep(300);
const sentence = bdi.parentElement;
const text = bdi.firstChild;
const parts = NAME.split(/ \(Edition\) /);
const first = rectOf(text, parts[0]), middle = rectOf(text, "(Edition)"), last = rectOf(text, parts[1]);
return "mixed-settings " + JSON.stringify({
  sentence: sentence.textContent,
  sentenceLines: lines(sentence.getClientRects().length > 1 ? sentence.getClientRects() : [...sentence.childNodes].flatMap((n) => {
    const range = document.createRange();
    range.selectNodeContents(n);
    return [...range.getClientRects()];
  })),
  dir: bdi.dir,
  nameLines: lines((() => { const r = document.createRange(); r.selectNodeContents(text); return r.getClientRects(); })()),
  order: [first, middle, last].every(Boolean) ? [first.left, middle.left, last.left].map(Math.round) : null,
  width: innerWidth,
});
)JS";

// Signed in with PulseAudio too, so that an app can use the microphone beside the program.
class SeenAppDesktop : public SignedInDesktop {
 protected:
  velmor::e2e::ScenarioOptions options() const override {
    return {.display = true, .dbus = true, .keyring = true, .pulse = true, .devserver = true};
  }
};

// In Arabic, a name in two scripts keeps its parts in order wherever it stands: the app the program
// saw using the microphone, offered by the settings as an other app, moves to the next line whole
// when its sentence wraps, its Arabic words to the right of its bracketed Latin part, and a long
// mixed-script meeting title from the server is cut after a whole word with "…" right after it.
TEST_F(SeenAppDesktop, MixedScriptNamesKeepTheirOrderAndTitlesEndOnAWholeWord) {
  const std::string server = scenario_->devserver_address();
  std::string said;
  ASSERT_EQ(velmor::e2e::run({VELMOR_DEV_SIGN_IN, "--server", server}, &said), 0) << said;
  ASSERT_TRUE(scenario_->restart_devserver([&] {
    write_text(scenario_->devserver_data() / "meetings.json",
               nlohmann::json::array({{{"id", "m-mixed"},
                                       {"user", "dev-user"},
                                       {"title", kMixedTitle},
                                       {"startedAt", "2026-01-05T09:00:00Z"},
                                       {"status", "ready"},
                                       {"private", false},
                                       {"closed", true},
                                       {"stored", nlohmann::json::array()},
                                       {"confirmed", nlohmann::json::array()}}})
                   .dump());
  })) << scenario_->failure();
  ASSERT_EQ(velmor::e2e::run({"curl", "-sS", "--fail", "-X", "PUT", "-H", "Content-Type: application/json",
                              "--data", R"({"language":"ar"})", server + "__devserver/settings"}),
            0);
  // The stand-in meeting app under the mixed-script name, recording from the default source with a
  // window of its own: an app the program knows nothing of.
  const fs::path app = root_ / "apps" / kMixedName;
  fs::create_directories(app.parent_path());
  fs::copy_file(VELMOR_E2E_ZOOM, app);
  fs::permissions(app, fs::perms::owner_all);
  const pid_t other = spawn({app.string(), "--title", "Session"}, env_);
  ASSERT_GT(other, 0);
  velmor::e2e::SniWatcher watcher;
  const nlohmann::json name = kMixedName;
  start_with_first_run_done(watcher, server,
                            ("const NAME = " + name.dump() + ";\n" + kMixedScriptProbe).c_str(), "ar");
  if (HasFatalFailure()) {
    stop(other);
    return;
  }
  ASSERT_TRUE(wait_for([&] { return !watcher.item_service().empty(); }, 60s)) << log_text();
  ASSERT_TRUE(watcher.activate());

  // The probe's answers are logged as JSON strings holding each report.
  const auto report = [&](const std::string& label, const std::string& word) {
    const std::string prefix = "page probe " + label + ": ";
    for (const auto& line : probe_lines()) {
      const auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      const auto text = nlohmann::json::parse(line.substr(at + prefix.size()), nullptr, false);
      if (!text.is_string() || text.get<std::string>().rfind(word + " ", 0) != 0) continue;
      return nlohmann::json::parse(text.get<std::string>().substr(word.size() + 1), nullptr, false);
    }
    return nlohmann::json();
  };
  nlohmann::json settings, tray;
  ASSERT_TRUE(wait_for(
      [&] {
        settings = report("settings", "mixed-settings");
        tray = report("tray", "mixed-tray");
        return settings.is_object() && tray.is_object();
      },
      150s))
      << log_text();
  stop(other);
  std::cout << "settings page: " << settings.dump() << "\ntray page: " << tray.dump() << "\n";
  SCOPED_TRACE("settings: " + settings.dump());
  SCOPED_TRACE("tray: " + tray.dump());

  // The other app's row: its sentence wraps and the name stays whole on one line, its parts from
  // the right in their logical order, as an Arabic name reads.
  ASSERT_FALSE(settings.contains("missing"));
  EXPECT_EQ(settings["dir"], "auto");
  EXPECT_GT(settings["sentenceLines"].get<int>(), 1);
  EXPECT_EQ(settings["nameLines"], 1);
  ASSERT_TRUE(settings["order"].is_array());
  EXPECT_GT(settings["order"][0].get<int>(), settings["order"][1].get<int>());
  EXPECT_GT(settings["order"][1].get<int>(), settings["order"][2].get<int>());

  // The recent meeting's title: its own direction, cut after a whole word with "…" at once.
  ASSERT_FALSE(tray.contains("missing"));
  EXPECT_EQ(tray["lang"], "ar");
  EXPECT_EQ(tray["dir"], "auto");
  EXPECT_EQ(tray["full"], kMixedTitle);
  const std::string shown = tray["shown"];
  const std::string ellipsis = "\u2026";
  ASSERT_GT(shown.size(), ellipsis.size());
  ASSERT_EQ(shown.substr(shown.size() - ellipsis.size()), ellipsis) << shown;
  const std::string kept = shown.substr(0, shown.size() - ellipsis.size());
  ASSERT_EQ(kMixedTitle.rfind(kept, 0), 0U) << kept;
  EXPECT_NE(kept.back(), ' ');
  EXPECT_EQ(kMixedTitle[kept.size()], ' ') << "cut inside a word: " << kept;
}
