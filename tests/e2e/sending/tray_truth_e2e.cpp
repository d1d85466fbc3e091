// Scenario: what the tray's page shows is true while the desktop takes things away from the
// program. The call rig starts Xvfb with openbox, a private D-Bus session, an unlocked
// gnome-keyring, PulseAudio and the devserver on the port the program's build talks to, with HOME
// and the XDG folders in a temporary folder, and signs the development account in; this test owns
// a stand-in StatusNotifierWatcher on that bus, through which it opens the popover. The program runs
// with a probe in its tray page that reads the real page (its text and its buttons) and the
// snapshots it draws from, and reports them in the log. One run locks the login keyring and expires
// the server's access tokens while a meeting records, then unlocks it once the meeting has waited
// a while; one mounts a 64 MiB tmpfs (a real, nearly full disk) over the queue folder before the
// program starts, and unmounts it after; one makes the devserver drop every device API answer for
// a while. Everything started is stopped by its pid, the tmpfs unmounted and the folder removed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/keyring.h"
#include "tests/e2e/lib/sni_watcher.h"
#include "tests/e2e/meeting_call/call_rig.h"

namespace velmor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The probes' shared opening: the latest snapshot, a wait on it, and the page's own parts.
constexpr const char* kProbeKit = R"JS(
if (window.velmor.label !== "tray") return "probe " + window.velmor.label;
let last = null;
await window.velmor.listen("snapshot", (e) => { last = e.payload; });
last = await window.velmor.invoke("get_snapshot");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, ms) => {
  for (let waited = 0; waited < ms; waited += 100) {
    if (last && test(last)) return true;
    await sleep(100);
  }
  return false;
};
const part = (id) => document.querySelector(`[data-testid=${id}]`);
const partText = (id) => { const p = part(id); return p ? p.innerText : null; };
const attentionTexts = () => [...document.querySelectorAll("[data-testid=attention]")].map((a) => a.innerText);
const report = (out) => "probe tray: " + JSON.stringify(out);
)JS";

// Records a meeting while the test locks the keyring, then follows the sending card until the
// pieces are all up: the notes it showed, whether the note ever went and came back while the
// meeting was sent, the keyring's attention line, and the last meetings' chips while pieces were
// still on this computer.
constexpr const char* kKeyringProbe = R"JS(
const out = { notes: [], flickers: 0, keyringLine: null, chipsWhileHeld: [], listedWhileHeld: [] };
if (!(await until((s) => s.status.kind === "ready", 60000))) return report({ error: "never ready", last });
await window.velmor.invoke("record_now");
if (!(await until((s) => s.status.kind === "recording", 20000))) return report({ error: "never recorded", last });
// The test locks the keyring and expires the tokens; the next read of the server needs the keyring.
out.toldWhileRecording = await until((s) => s.attention.includes("keychain_unreadable"), 150000);
out.keyringLine = attentionTexts().find((t) => t.includes("keyring")) ?? null;
await window.velmor.invoke("stop_recording");
let shown = false, gone = false, sending = false;
for (let waited = 0; waited < 400000; waited += 200) {
  await sleep(200);
  const s = last;
  if (s.status.kind === "sending") {
    sending = true;
    const note = partText("sending-note");
    if (note) {
      if (gone) out.flickers++;
      shown = true;
      gone = false;
      if (out.notes[out.notes.length - 1] !== note) out.notes.push(note);
    } else if (shown) {
      gone = true;
    }
  }
  if (s.queue.pieces > 0 && s.status.kind !== "recording") {
    for (const row of s.recent) if (!out.listedWhileHeld.includes(row.status)) out.listedWhileHeld.push(row.status);
    for (const row of document.querySelectorAll("[data-testid=recent]")) {
      const chip = row.innerText.replace(/\s+/g, " ").trim();
      if (!out.chipsWhileHeld.includes(chip)) out.chipsWhileHeld.push(chip);
    }
  }
  if (sending && s.status.kind !== "sending" && s.queue.pieces === 0) {
    out.sent = true;
    break;
  }
}
out.last = last;
return report(out);
)JS";

// With the disk nearly full: what the card and Record now say, and whether a press records.
constexpr const char* kLowDiskProbe = R"JS(
if (!(await until((s) => s.status.kind === "ready" && s.recordBlocked === "low_disk", 60000)))
  return report({ error: "never blocked", last });
// The test opens the popover; the page draws what it shows.
for (let waited = 0; waited < 60000 && !(part("record-blocked") && part("record-now")); waited += 100) await sleep(100);
const button = part("record-now");
const out = {
  title: partText("status-title"),
  reason: partText("record-blocked"),
  disabled: button ? button.disabled : null,
  button: button ? button.innerText : null,
  attention: attentionTexts(),
};
button?.click();
out.recordedAfterPress = await until((s) => s.status.kind === "recording", 5000);
return report(out);
)JS";

// While the server drops its answers, and once it answers again: the attention line of the page.
constexpr const char* kUnreachableProbe = R"JS(
if (!(await until((s) => s.status.kind !== "signed_out", 60000))) return report({ error: "never signed in", last });
const out = {};
out.line = null;
out.told = await until((s) => {
  out.line = attentionTexts().find((t) => t.includes("server")) ?? null;
  return s.attention.includes("server_unreachable") && out.line !== null;
}, 150000);
// The test keeps the server silent until it sees this: a busy machine may take most of any fixed
// time to notice, and the line must not be gone before it is read.
await window.velmor.invoke("set_appearance", { appearance: "dark" });
out.cleared = await until((s) => !s.attention.includes("server_unreachable"), 150000);
await sleep(300);
out.linesAfter = attentionTexts();
return report(out);
)JS";

class TrayTruth : public CallRig {
 protected:
  void TearDown() override {
    CallRig::TearDown();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  void control(const std::string& method, const std::string& path, const std::optional<Json>& body = {}) {
    std::vector<std::string> argv{"curl", "-sS", "-f", "-X", method};
    if (body) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body->dump()});
    }
    argv.push_back(scenario_->devserver_address() + path);
    std::string said;
    ASSERT_EQ(run(argv, &said), 0) << method << " " << path << ": " << said;
  }

  std::string log_text() const { return read_text(scenario_->program_log()); }

  void start_with_probe(const char* probe) {
    const fs::path file = root_ / "probe.js";
    { std::ofstream(file) << kProbeKit << probe; }
    velmor_ = start_velmor(true, {{"VELMOR_TEST_PROBE", file.string()}}).pid;
    ASSERT_GT(velmor_, 0);
  }

  std::string mounted_;
};

// A keyring locked in the middle of a run is told at once, the sending card says the pieces wait
// for it (not for the server), and its note stays in place while the meeting waits.
TEST_F(TrayTruth, AKeyringLockedDuringTheRunIsToldAndTheMeetingWaitsForIt) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.start(scenario_->bus_address()));
  start_with_probe(kKeyringProbe);
  ASSERT_TRUE(wait_for([&] { return journal_->recording_server_id().has_value(); }, 90s)) << log_text();
  ASSERT_EQ(lock_keyring(), "");
  ASSERT_EQ(keyring_locked(), std::optional<bool>(true));
  control("POST", "__devserver/expire-tokens", Json::object());
  // The popover's read of the server's list is the first request that needs a new token.
  ASSERT_TRUE(activating_until(
      watcher, [&] { return recording().empty(); }, 180s))
      << log_text();
  // The meeting waits for the keyring through several of the worker's tries.
  activating_until(
      watcher, [] { return false; }, 45s);
  ASSERT_EQ(unlock_keyring(keyring_password()), "");
  ASSERT_TRUE(activating_until(
      watcher, [&] { return all_done(); }, 300s))
      << log_text();

  std::optional<Json> said;
  ASSERT_TRUE(wait_for(
      [&] {
        said = tray_report();
        return said.has_value();
      },
      120s))
      << log_text();
  ASSERT_FALSE(said->contains("error")) << said->dump();
  EXPECT_TRUE((*said)["toldWhileRecording"].get<bool>()) << said->dump();
  EXPECT_TRUE((*said)["keyringLine"].is_string() &&
              (*said)["keyringLine"].get<std::string>().find("Your keyring is locked or not available") !=
                  std::string::npos)
      << said->dump();
  EXPECT_TRUE((*said)["sent"].get<bool>()) << said->dump();
  const auto& notes = (*said)["notes"];
  ASSERT_FALSE(notes.empty()) << said->dump();
  EXPECT_EQ(notes[0].get<std::string>().rfind("Your keyring is locked, so Velmor can't send the pieces.", 0),
            0u)
      << said->dump();
  for (const auto& note : notes) {
    EXPECT_EQ(note.get<std::string>().find("Our server can't take the pieces"), std::string::npos)
        << said->dump();
  }
  EXPECT_EQ((*said)["flickers"].get<int>(), 0) << said->dump();
  for (const auto& status : (*said)["listedWhileHeld"]) {
    EXPECT_NE(status, "processing") << said->dump();
    EXPECT_NE(status, "recording") << said->dump();
  }
  for (const auto& chip : (*said)["chipsWhileHeld"]) {
    EXPECT_EQ(chip.get<std::string>().find("Processing"), std::string::npos) << said->dump();
  }
  // The log says why the pieces waited, and no hold was made of it.
  EXPECT_NE(log_text().find("keychain_unreadable"), std::string::npos);
  EXPECT_EQ(log_text().find(" is held"), std::string::npos) << log_text();
}

// On a nearly full disk the card does not say Ready, and Record now is disabled with the reason.
TEST_F(TrayTruth, WithTheDiskLowRecordNowIsDisabledAndSaysWhy) {
  const fs::path queue = data_ / "queue";
  fs::create_directories(queue);
  if (::mount("tmpfs", queue.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  mounted_ = queue.string();
  SniWatcher watcher;
  ASSERT_TRUE(watcher.start(scenario_->bus_address()));
  start_with_probe(kLowDiskProbe);
  std::optional<Json> said;
  ASSERT_TRUE(activating_until(
      watcher,
      [&] {
        said = tray_report();
        return said.has_value();
      },
      120s))
      << log_text();
  ASSERT_FALSE(said->contains("error")) << said->dump();
  EXPECT_EQ((*said)["title"], "Can't record right now") << said->dump();
  EXPECT_EQ((*said)["reason"], "Not enough free disk space") << said->dump();
  EXPECT_EQ((*said)["disabled"], true) << said->dump();
  EXPECT_NE((*said)["button"].get<std::string>().find("Not enough free disk space"), std::string::npos)
      << said->dump();
  bool told = false;
  for (const auto& line : (*said)["attention"]) {
    told = told || line.get<std::string>().find("Not enough free disk space to record") != std::string::npos;
  }
  EXPECT_TRUE(told) << said->dump();
  EXPECT_FALSE((*said)["recordedAfterPress"].get<bool>()) << said->dump();
  EXPECT_TRUE(recording().empty());
}

// A server that does not answer is told while it lasts, and no longer once it answers again.
TEST_F(TrayTruth, AServerThatDoesNotAnswerIsToldWhileItLasts) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.start(scenario_->bus_address()));
  start_with_probe(kUnreachableProbe);
  ASSERT_TRUE(wait_for([&] { return settings_read(); }, 60s)) << log_text();
  control("POST", "__devserver/faults", Json{{"kind", "drop"}, {"path", "/api/device/v1/"}, {"times", 0}});
  // The probe turns the appearance dark once it has read the line.
  activating_until(
      watcher,
      [&] {
        const auto prefs = Json::parse(read_text(data_ / "prefs.json"), nullptr, false);
        return prefs.is_object() && prefs.value("appearance", Json()) == "dark";
      },
      150s);
  control("DELETE", "__devserver/faults");
  std::optional<Json> said;
  ASSERT_TRUE(activating_until(
      watcher,
      [&] {
        said = tray_report();
        return said.has_value();
      },
      240s))
      << log_text();
  ASSERT_FALSE(said->contains("error")) << said->dump();
  EXPECT_TRUE((*said)["told"].get<bool>()) << said->dump();
  EXPECT_EQ((*said)["line"].get<std::string>().rfind("Our server can't be reached right now", 0), 0u)
      << said->dump();
  EXPECT_TRUE((*said)["cleared"].get<bool>()) << said->dump();
  for (const auto& line : (*said)["linesAfter"]) {
    EXPECT_EQ(line.get<std::string>().find("can't be reached"), std::string::npos) << said->dump();
  }
}

}  // namespace
}  // namespace velmor::e2e
