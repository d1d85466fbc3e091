// Scenario: what the real program does when its start meets a desktop that is not as it should be.
// The meeting-call rig starts Xvfb (1280x800) with openbox, a private D-Bus session, an unlocked
// gnome-keyring, PulseAudio and the devserver on the port the program's build talks to, with HOME
// and the XDG folders in a temporary folder; the development account is signed in and prefs.json
// says the first run is done. `velmor --autostarted` runs in English with nothing faked inside it,
// with a page probe that reports the tray's attention line.
// - A data folder that is read-only at the start (a read-only bind mount over it, in a mount
//   namespace of this test and its children alone): the program says why nothing records, in a box
//   and in the tray; once the mount is writable again, it opens its journal by itself and records
//   a call of the stand-in meeting app "zoom", which a TERM then closes into the journal.
// - A journal of a newer version: the box and the tray say why nothing records, and a TERM while
//   the box waits ends the program cleanly, the journal untouched.
// - The program's runtime folder taken away while it runs (as a tmp cleaner does): a second start
//   cannot hand over to it, says so in its box and ends, and a call is recorded once.
// - The X server going away: the program ends with a line in its log.
// Everything started is stopped by its pid, the mount undone, and the folder removed.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paths/paths.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/run_scenarios.h"
#include "tests/e2e/meeting_call/call_rig.h"
// After GoogleTest: Xlib's macros would break its headers.
#include "tests/e2e/lib/x11_probe.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
namespace x11 = e2e::x11;
using namespace std::chrono_literals;

// The tray's page reports its attention line once it shows one.
constexpr const char* kProbe = R"JS(
if (window.velmor.label !== "tray") return "probe " + window.velmor.label;
for (let i = 0; i < 4800 && !document.querySelector('[data-testid="attention"]'); i++) await new Promise((r) => setTimeout(r, 25));
const line = document.querySelector('[data-testid="attention"]');
return "probe tray attention: " + (line ? line.innerText.replace(/\s+/g, " ") : "none");
)JS";

class StartupScenario : public e2e::CallRig {
 protected:
  void SetUp() override {
    CallRig::SetUp();
    if (HasFatalFailure()) return;
    x11::ignore_errors();
    display_ = XOpenDisplay(scenario_->display_name().c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    CallRig::TearDown();
    if (read_only_) ::umount2(data_.c_str(), MNT_DETACH);
  }

  void start_program() {
    const auto probe = root_ / "probe.js";
    std::ofstream(probe) << kProbe;
    velmor_ = start_velmor(true, {{"LANGUAGE", "en"}, {"VELMOR_TEST_PROBE", probe.string()}}).pid;
    ASSERT_GT(velmor_, 0);
  }

  std::string log_text() const { return e2e::read_text(scenario_->program_log()); }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  // The tray page's attention line, as its probe reported it.
  std::string tray_attention() const {
    const std::string log = log_text();
    // The probe's answer is logged as a JSON text.
    const std::string mark = "page probe tray: \"probe tray attention: ";
    const auto at = log.find(mark);
    if (at == std::string::npos) return "";
    return log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
  }

  // A top-level window of the program whose title is `title`, shown.
  bool box_shown(const std::string& title) {
    return x11::find_window(display_, DefaultRootWindow(display_),
                            [&](Window w) {
                              return x11::text_property(display_, w, "_NET_WM_NAME") == title &&
                                     x11::viewable(display_, w);
                            })
        .has_value();
  }

  // The data folder read-only from here on, for this test and what it starts.
  void make_data_read_only() {
    ASSERT_EQ(::mount(data_.c_str(), data_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    read_only_ = true;
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    ASSERT_FALSE(std::ofstream(data_ / "probe-write")) << "the data folder can still be written to";
  }

  // Writable again as an administrator would make it: the same mount, remounted for writing. The
  // program holds its data folder open from the start, so it goes on through this mount.
  void make_data_writable() {
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr), 0)
        << std::strerror(errno);
    ASSERT_TRUE(std::ofstream(data_ / "probe-write")) << "the data folder still cannot be written to";
    fs::remove(data_ / "probe-write");
  }

  Display* display_ = nullptr;
  bool read_only_ = false;
};

TEST_F(StartupScenario, AReadOnlyDataFolderIsToldAndRecordsOnceItCanBeWritten) {
  make_data_read_only();
  if (HasFatalFailure()) return;
  start_program();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(e2e::eventually([&] { return logged("the upload queue could not start: "); }, 30s))
      << log_text();
  EXPECT_TRUE(e2e::eventually([&] { return box_shown("Velmor cannot record meetings yet"); }, 30s))
      << "no box says why nothing records";
  EXPECT_TRUE(e2e::eventually([&] { return !tray_attention().empty(); }, 90s)) << log_text();
  EXPECT_NE(tray_attention().find("Meetings are not recorded because the upload queue can't be opened."),
            std::string::npos)
      << tray_attention();
  if (auto shot = scenario_->screenshot("startup-read-only"))
    std::cout << "screenshot: " << shot->string() << "\n";

  make_data_writable();
  if (HasFatalFailure()) return;
  // The tries come 5 s, 10 s, 20 s ... apart.
  ASSERT_TRUE(e2e::eventually([&] { return logged("the upload queue started"); }, 150s)) << log_text();
  ASSERT_TRUE(e2e::eventually([&] { return settings_read(); }, 30s)) << "the program never read its settings";
  std::this_thread::sleep_for(1s);

  zoom_ = start_zoom({"--seconds", "120"});
  ASSERT_GT(zoom_.pid, 0);
  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 30s)) << "no recording started\n"
                                                                          << log_text();
  ASSERT_TRUE(e2e::eventually([&] { return !piece_files().empty(); }, 20s)) << "nothing on disk";
  std::this_thread::sleep_for(3s);

  // The program ends cleanly on a TERM, and the recording is closed into the journal with its pieces.
  const int status = e2e::stop(velmor_, 15s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto states = journal_->meeting_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states.begin()->second, "recording") << "the TERM did not close the recording";
  // Each piece waits on disk, or the server has it already.
  const auto pieces = journal_->pieces();
  ASSERT_FALSE(pieces.empty());
  for (const auto& piece : pieces)
    EXPECT_TRUE(piece.state == "confirmed" || fs::exists(piece.path)) << piece.path;
}

TEST_F(StartupScenario, ANewerJournalIsToldAndATermEndsTheProgramWhileItsBoxWaits) {
  fs::create_directories(data_);
  const fs::path journal = data_ / "queue.sqlite3";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(journal.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE later (x); PRAGMA user_version = 3;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = e2e::read_text(journal);
  start_program();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(e2e::eventually([&] { return box_shown("Velmor cannot send recordings"); }, 30s)) << "no box\n"
                                                                                                << log_text();
  EXPECT_TRUE(e2e::eventually([&] { return !tray_attention().empty(); }, 90s)) << log_text();
  EXPECT_NE(tray_attention().find("A newer version of Velmor wrote the upload queue"), std::string::npos)
      << tray_attention();

  // A logout's TERM with the box still open: the program ends by itself, cleanly.
  ASSERT_EQ(::kill(velmor_, SIGTERM), 0);
  const auto exit = e2e::wait_exit(velmor_, 20s);
  ASSERT_TRUE(exit) << "the program did not end on a TERM while its box was open";
  velmor_ = -1;
  EXPECT_EQ(*exit, 0);
  EXPECT_TRUE(logged("velmor ends")) << log_text();
  EXPECT_EQ(e2e::read_text(journal), before) << "the newer journal was changed";
}

TEST_F(StartupScenario, AStartThatCannotReachTheRunningProgramEndsAndACallIsRecordedOnce) {
  start_program();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e2e::eventually([&] { return settings_read(); }, 30s)) << "the program never read its settings";
  // The answer reaches the record policy a moment after the devserver has sent it.
  std::this_thread::sleep_for(1s);

  // A tmp cleaner takes the program's runtime folder with its socket: a start from now on finds
  // no instance to hand over to.
  const fs::path runtime = scenario_->runtime_dir() / paths::kAppId;
  ASSERT_TRUE(fs::exists(runtime / "instance.sock"));
  fs::remove_all(runtime);
  const pid_t second = start_velmor(false, {{"LANGUAGE", "en"}}).pid;
  ASSERT_GT(second, 0);
  const bool told = e2e::eventually([&] { return box_shown("Velmor could not start"); }, 30s);
  // Whatever it did, the second start is gone before the call, so it cannot record it.
  if (!told) e2e::stop(second, 10s);
  ASSERT_TRUE(told) << "the second start ran beside the first\n" << log_text();
  EXPECT_TRUE(logged("the program already runs with the data folder " + data_.string() +
                     " and cannot be reached, so this start ends"))
      << log_text();
  // Its box waits for the user; a TERM closes it and the start ends.
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  const auto ended = e2e::wait_exit(second, 20s);
  ASSERT_TRUE(ended) << "the second start did not end on a TERM while its box was open";
  EXPECT_EQ(*ended, 1);
  ASSERT_EQ(::kill(velmor_, 0), 0) << "the running program ended";

  // A 20 s call: one program records it, and the server gets one meeting for it.
  zoom_ = start_zoom({"--seconds", "20"});
  ASSERT_GT(zoom_.pid, 0);
  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 30s)) << "no recording started\n"
                                                                          << log_text();
  const auto zoom_exit = e2e::wait_exit(zoom_.pid, 60s);
  ASSERT_TRUE(zoom_exit) << "the meeting app did not end its call";
  zoom_.pid = -1;
  const fs::path meetings = scenario_->devserver_data() / "meetings";
  const auto meetings_at_server = [&] {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(meetings, error); !error && it != fs::directory_iterator();
         it.increment(error))
      ++count;
    return count;
  };
  ASSERT_TRUE(e2e::eventually([&] { return meetings_at_server() > 0; }, 30s)) << "the server got no meeting";
  EXPECT_EQ(meetings_at_server(), 1u);
  EXPECT_EQ(journal_->meeting_states().size(), 1u);
  EXPECT_EQ(::kill(velmor_, 0), 0) << "the running program ended";
}

TEST_F(StartupScenario, TheEndOfTheXServerIsLogged) {
  start_program();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e2e::eventually([&] { return settings_read(); }, 30s)) << "the program never read its settings";
  ASSERT_TRUE(e2e::eventually([&] { return fs::exists(data_ / "queue.sqlite3"); }, 30s));
  XCloseDisplay(display_);
  display_ = nullptr;

  pid_t xvfb = -1;
  for (const auto& [name, pid] : scenario_->started()) {
    if (name == "Xvfb") xvfb = pid;
  }
  ASSERT_GT(xvfb, 0) << "the scenario names no Xvfb";
  ASSERT_EQ(::kill(xvfb, SIGKILL), 0);
  const auto exit = e2e::wait_exit(velmor_, 30s);
  ASSERT_TRUE(exit) << "the program outlived its display";
  velmor_ = -1;
  EXPECT_EQ(*exit, 1);
  EXPECT_TRUE(logged("the connection to the display")) << log_text();
}

}  // namespace

}  // namespace velmor

// The mounts of this test stay in a mount namespace of its own and its children's, made while the
// process has a single thread.
int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no mount namespace of its own: %s\n", std::strerror(errno));
    return 1;
  }
  return velmor::e2e::run_scenarios(argc, argv);
}
