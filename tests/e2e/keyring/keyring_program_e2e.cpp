// Scenario: the real program while the keyring is locked.
// The call rig's stack: Xvfb with openbox, a private D-Bus session, gnome-keyring, PulseAudio and
// the devserver on the port the program's build talks to, HOME and the XDG folders in a temporary
// folder, the development account signed in and the first run done. A first run with the keyring
// open signs in and keeps the account's settings; mid-run the keyring is killed by its pid and
// started again locked, as the session bus does after a crash. The next start finds it locked: it
// must keep the remembered account, ask the desktop to unlock (gnome-keyring's own prompt window
// appears), say why on the tray page (read by the page probe) and record a call of the stand-in
// meeting app into the journal without sending it. A third start, still locked, is left running
// while the keyring is unlocked with its password: it signs in again by itself and uploads the
// meeting. Everything started is stopped by its pid, and the folder removed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "settings/prefs.h"
#include "tests/e2e/lib/keyring.h"
#include "tests/e2e/meeting_call/call_rig.h"
#include "util/clock.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// On the tray page, waits for its attention lines and answers them with the status title.
constexpr const char* kProbe = R"JS(
if (!window.velmor || window.velmor.label !== "tray") return "not the tray";
for (let i = 0; i < 1200; i++) {
  const lines = [...document.querySelectorAll('[data-testid="attention"]')].map((e) => e.innerText.trim());
  if (lines.length) {
    const title = document.querySelector('[data-testid="status-title"]');
    return { attention: lines, status: title ? title.innerText.trim() : null };
  }
  await new Promise((r) => setTimeout(r, 50));
}
return "no attention";
)JS";

constexpr const char* kKeychainWarn = "the keychain could not be read: ";
constexpr const char* kShownWhy = "Your keyring is locked or not available";

class KeyringProgram : public e2e::CallRig {
 protected:
  void SetUp() override {
    CallRig::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& [name, hz] : {std::pair{"call.wav", "660"}, std::pair{"mic.wav", "440"}}) {
      ASSERT_EQ(e2e::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", (root_ / name).string(), "synth",
                          "90", "sine", hz, "vol", "0.4"}),
                0);
    }
    probe_ = root_ / "probe.js";
    std::ofstream(probe_) << kProbe;
  }

  std::string log_since(std::size_t mark) const {
    const std::string log = e2e::read_text(scenario_->program_log());
    return mark < log.size() ? log.substr(mark) : std::string();
  }
  std::size_t log_mark() const { return e2e::read_text(scenario_->program_log()).size(); }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // A line of the app's resume that says nobody is signed in.
  static bool says_not_signed_in(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(" not signed in") && line.find("velmor_desktop_lib::app") != std::string::npos)
        return true;
    }
    return false;
  }

  std::optional<formats::LocalPrefs> prefs() const {
    auto loaded = settings::prefs::load(data_ / "prefs.json", *SystemClock::shared());
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  std::size_t server_meetings() const {
    std::error_code error;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(scenario_->devserver_data() / "meetings", error);
         !error && it != fs::directory_iterator(); it.increment(error))
      ++n;
    return n;
  }

  bool prompt_shown() const {
    std::string out;
    return e2e::run({"xdotool", "search", "--name", "Unlock Login Keyring"}, &out) == 0 && !out.empty();
  }

  void stop_velmor() {
    const int status = e2e::stop(velmor_, 10s);
    velmor_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  fs::path probe_;
};

TEST_F(KeyringProgram, ALockedKeyringKeepsTheAccountRecordsTheCallAndSendsItOnceOpen) {
  // Open: signed in, the account remembered and its settings kept for the next start.
  velmor_ = start_velmor().pid;
  ASSERT_GT(velmor_, 0);
  ASSERT_TRUE(
      e2e::eventually([&] { return log_since(0).find("resumed the sign-in") != std::string::npos; }, 30s));
  ASSERT_TRUE(e2e::eventually(
      [&] {
        auto p = prefs();
        return p && p->last_account && p->last_settings;
      },
      30s))
      << "the account and its settings were never kept";

  // Mid-run the keyring dies and the session comes back with it locked.
  ASSERT_TRUE(scenario_->kill_keyring());
  ASSERT_TRUE(scenario_->restart_keyring(false)) << scenario_->failure();
  ASSERT_EQ(e2e::keyring_locked(), std::optional<bool>(true));
  stop_velmor();

  // Started again locked: the account stays, the desktop is asked to unlock, the page says why.
  std::size_t mark = log_mark();
  velmor_ = start_velmor(true, {{"VELMOR_TEST_PROBE", probe_.string()}}).pid;
  ASSERT_GT(velmor_, 0);
  ASSERT_TRUE(e2e::eventually([&] { return log_since(mark).find(kKeychainWarn) != std::string::npos; }, 30s))
      << log_since(mark);
  EXPECT_TRUE(e2e::eventually([&] { return prompt_shown(); }, 30s)) << "no unlock prompt on the display";
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto log = log_since(mark);
        const auto at = log.find("page probe tray: ");
        return at != std::string::npos && log.find(kShownWhy, at) != std::string::npos;
      },
      60s))
      << "the tray page never said why: " << log_since(mark);
  EXPECT_FALSE(says_not_signed_in(log_since(mark))) << log_since(mark);
  {
    const auto log = log_since(mark);
    const auto line = log.substr(log.find("page probe tray: "));
    EXPECT_EQ(line.substr(0, line.find('\n')).find("Signed out."), std::string::npos)
        << "the page asks for a sign-in that only needs the keyring unlocked: " << line;
  }
  auto kept = prefs();
  ASSERT_TRUE(kept && kept->last_account) << "the remembered account was forgotten";
  if (auto shot = scenario_->screenshot("keyring-locked-prompt"))
    std::cout << "screenshot: " << *shot << "\n";

  // A call while it stays locked is recorded into the journal and waits there.
  zoom_ = start_zoom({"--play", (root_ / "call.wav").string(), "--seconds", "60"});
  ASSERT_GT(zoom_.pid, 0);
  player_ = e2e::spawn({"paplay", "--device=mic_feed", (root_ / "mic.wav").string()}).pid;
  ASSERT_GT(player_, 0);
  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 30s))
      << "the call was not recorded: " << log_since(mark);
  const std::string meeting = recording().front();
  ASSERT_TRUE(e2e::eventually([&] { return piece_files().size() >= 2; }, 20s));
  std::this_thread::sleep_for(10s);  // a call of some length
  e2e::stop(zoom_.pid);
  zoom_.pid = -1;
  e2e::stop(player_);
  player_ = -1;
  stop_velmor();
  const auto pieces = journal_->pieces();
  std::set<std::string> tracks;
  for (const auto& piece : pieces) {
    EXPECT_EQ(piece.meeting, meeting);
    EXPECT_NE(piece.state, "confirmed");
    EXPECT_TRUE(fs::exists(piece.path)) << piece.path;
    tracks.insert(piece.track);
  }
  EXPECT_EQ(tracks, (std::set<std::string>{"call", "mic"})) << "the pieces are not all in the journal";
  EXPECT_EQ(server_meetings(), 0u) << "sent while nobody was signed in";

  // Started locked again and left running: unlocked, it signs in by itself and sends the meeting.
  mark = log_mark();
  velmor_ = start_velmor().pid;
  ASSERT_GT(velmor_, 0);
  ASSERT_TRUE(e2e::eventually([&] { return log_since(mark).find(kKeychainWarn) != std::string::npos; }, 30s));
  EXPECT_EQ(server_meetings(), 0u);
  ASSERT_EQ(e2e::unlock_keyring(e2e::keyring_password()), "");
  ASSERT_TRUE(
      e2e::eventually([&] { return log_since(mark).find("resumed the sign-in") != std::string::npos; }, 60s))
      << log_since(mark);
  ASSERT_TRUE(e2e::eventually([&] { return all_done(); }, 90s)) << [&] {
    std::ostringstream states;
    for (const auto& [id, state] : journal_->meeting_states()) states << id << " " << state << "\n";
    return states.str();
  }();
  EXPECT_FALSE(says_not_signed_in(log_since(mark)));
  stop_velmor();
  std::istringstream lines(log_since(0));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("keychain") != std::string::npos || line.find("sign-in") != std::string::npos ||
        line.find("page probe tray") != std::string::npos)
      std::cout << line << "\n";
  }

  // The devserver holds the meeting with every piece the journal had.
  ASSERT_EQ(server_meetings(), 1u);
  for (const auto& entry : fs::directory_iterator(scenario_->devserver_data() / "meetings")) {
    const auto create = Json::parse(e2e::read_text(entry.path() / "create.json"), nullptr, false);
    EXPECT_EQ(create.value("clientMeetingId", ""), meeting);
    EXPECT_TRUE(fs::exists(entry.path() / "finish.json"));
    for (const auto& piece : pieces) {
      const std::string name = piece.track + "-" + std::to_string(piece.n) + ".ogg";
      EXPECT_TRUE(fs::exists(entry.path() / "pieces" / name)) << name;
    }
  }
}

// The first start after the sign-in, with the settings endpoint failing: nothing is kept from an
// earlier read, so no call records by itself, and the tray page says why.
TEST_F(KeyringProgram, TheFirstStartWithTheSettingsUnreadableSaysWhyNoCallRecordsByItself) {
  ASSERT_FALSE(prefs() && prefs()->last_settings) << "settings kept before the first start";
  const std::string fault = R"({"kind":"error","method":"GET","path":"/settings","times":0,"status":500,)"
                            R"("code":"internal","message":"settings are down"})";
  ASSERT_EQ(e2e::run({"curl", "-sf", "-X", "POST", "-H", "Content-Type: application/json", "--data", fault,
                      scenario_->devserver_address() + "__devserver/faults"}),
            0);
  velmor_ = start_velmor(true, {{"VELMOR_TEST_PROBE", probe_.string()}}).pid;
  ASSERT_GT(velmor_, 0);
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto log = log_since(0);
        const auto at = log.find("page probe tray: ");
        return at != std::string::npos &&
               log.find("so calls are not recorded by themselves", at) != std::string::npos;
      },
      60s))
      << "the tray page never said why: " << log_since(0);
  EXPECT_NE(log_since(0).find("the settings could not be read: internal"), std::string::npos);
  stop_velmor();
}

}  // namespace
}  // namespace velmor
