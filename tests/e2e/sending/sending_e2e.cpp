// Scenario: what the tray's page is told while a meeting goes up to a server that answers badly
// for a while. The call rig starts Xvfb with openbox, a private D-Bus session, an unlocked
// gnome-keyring, PulseAudio and the devserver on the port the program's build talks to, with HOME
// and the XDG folders in a temporary folder, and signs the development account in; this test owns a
// stand-in StatusNotifierWatcher on that bus. The devserver is told to answer the first create with
// a portal's page under status 200, the first upload-link request with a redirect, the next one with
// 503, and the first confirmation with object_missing. The program runs with a probe in its tray
// page that records a meeting with Record now while it follows every snapshot; the test opens the
// popover through the watcher while it records, so the tray reads the server's list of meetings
// then, and the probe stops the recording once that list shows it. The probe reports what the page
// was told until the meeting is sent. Everything started is stopped by its pid, and the folder
// removed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/sni_watcher.h"
#include "tests/e2e/meeting_call/call_rig.h"

namespace velmor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The tray page records a meeting and follows the snapshots until its pieces are all sent: the
// sending statuses it was shown, and every status the last meetings gave a meeting after the stop.
constexpr const char* kProbe = R"JS(
if (window.velmor.label !== "tray") return "probe " + window.velmor.label;
const out = { sending: [], recentAfterStop: [], listedWhileHeld: [], chipsWhileHeld: [], notes: [], flickers: 0, stopped: false, sent: false };
let noteShown = false, noteGone = false;
let last = null;
let stopped = false;
const seen = (s) => {
  if (!s || !s.status) return;
  last = s;
  if (s.status.kind === "sending") {
    const entry = { waiting: !!s.status.waiting, connectionDropped: !!s.status.connectionDropped };
    const prev = out.sending[out.sending.length - 1];
    if (!prev || prev.waiting !== entry.waiting || prev.connectionDropped !== entry.connectionDropped) out.sending.push(entry);
  }
  if (stopped) {
    for (const row of s.recent || []) {
      const prev = out.recentAfterStop[out.recentAfterStop.length - 1];
      if (prev !== row.status) out.recentAfterStop.push(row.status);
    }
    // While pieces are still here: what the list gave the meeting, and what its row showed.
    if (s.queue.pieces > 0) {
      for (const row of s.recent || []) if (!out.listedWhileHeld.includes(row.status)) out.listedWhileHeld.push(row.status);
    }
  }
};
// The page itself, every 200 ms: the sending note (does it go and come back while the meeting is
// sent?) and the last meetings' rows while pieces are still here.
const watchPage = setInterval(() => {
  if (!stopped || !last) return;
  if (last.status.kind === "sending") {
    const note = document.querySelector("[data-testid=sending-note]");
    if (note) {
      if (noteGone) out.flickers++;
      noteShown = true;
      noteGone = false;
      if (out.notes[out.notes.length - 1] !== note.innerText) out.notes.push(note.innerText);
    } else if (noteShown) {
      noteGone = true;
    }
  }
  if (last.queue.pieces > 0) {
    for (const row of document.querySelectorAll("[data-testid=recent]")) {
      const chip = row.innerText.replace(/\s+/g, " ").trim();
      if (!out.chipsWhileHeld.includes(chip)) out.chipsWhileHeld.push(chip);
    }
  }
}, 200);
await window.velmor.listen("snapshot", (e) => seen(e.payload));
seen(await window.velmor.invoke("get_snapshot"));
const until = async (test, ms) => {
  for (let waited = 0; waited < ms; waited += 100) {
    if (last && test(last)) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
};
if (!(await until((s) => s.status.kind === "ready", 60000))) return "probe tray: " + JSON.stringify({ error: "never ready", last });
await window.velmor.invoke("record_now");
if (!(await until((s) => s.status.kind === "recording", 20000))) return "probe tray: " + JSON.stringify({ error: "never recorded", last });
// The server's list has been read while the meeting records on it.
out.listedWhileRecording = await until((s) => (s.recent || []).some((row) => row.status === "recording"), 120000);
await window.velmor.invoke("stop_recording");
stopped = true;
out.stopped = await until((s) => s.status.kind !== "recording", 20000);
// Sent: the sending card has come and gone.
out.sent = await until((s) => out.sending.length > 0 && s.status.kind !== "sending", 200000);
clearInterval(watchPage);
out.last = last;
return "probe tray: " + JSON.stringify(out);
)JS";

class Sending : public CallRig {
 protected:
  // One injected answer of the devserver's control endpoint.
  void add_fault(const Json& fault) {
    std::string said;
    ASSERT_EQ(run({"curl", "-sS", "-f", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                   fault.dump(), scenario_->devserver_address() + "__devserver/faults"},
                  &said),
              0)
        << fault.dump() << ": " << said;
  }

  std::string log_text() const { return read_text(scenario_->program_log()); }

};

TEST_F(Sending, TheTrayIsToldTheQueueWaitsAndAStoppedMeetingNeverShowsAsRecording) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.start(scenario_->bus_address()));
  // Answers that are not the server's, then a refusal for a while.
  add_fault({{"kind", "answer"},
             {"method", "POST"},
             {"path", "/api/device/v1/meetings"},
             {"status", 200},
             {"body", "<html>Sign in to the hotel's network</html>"},
             {"contentType", "text/html"}});
  add_fault({{"kind", "redirect"},
             {"path", "/pieces/upload-url"},
             {"status", 302},
             {"location", "http://portal.invalid/login"}});
  // Three refusals in a row: the meeting waits through several tries, its finish already sent.
  add_fault({{"kind", "error"},
             {"path", "/pieces/upload-url"},
             {"status", 503},
             {"code", "unavailable"},
             {"times", 3}});
  add_fault({{"kind", "error"}, {"path", "/pieces/confirm"}, {"status", 409}, {"code", "object_missing"}});
  const fs::path probe = root_ / "probe.js";
  { std::ofstream(probe) << kProbe; }
  velmor_ = start_velmor(true, {{"VELMOR_TEST_PROBE", probe.string()}}).pid;
  ASSERT_GT(velmor_, 0);

  // The meeting is on the server (after its create was tried again) while it records: the
  // popover opens, and with it the tray reads the server's list.
  ASSERT_TRUE(wait_for([&] { return journal_->recording_server_id().has_value(); }, 90s)) << log_text();
  ASSERT_TRUE(wait_for([&] { return !watcher.item_sender().empty(); }, 30s)) << log_text();
  // The popover's read waits 10 s after the last one: it is opened (and closed) every 5 s until
  // the probe has seen the list and stopped the recording.
  auto activate = [&] { watcher.activate(); };
  auto last_activation = std::chrono::steady_clock::now() - 10s;
  ASSERT_TRUE(wait_for(
      [&] {
        if (recording().empty()) return true;
        if (std::chrono::steady_clock::now() - last_activation >= 5s) {
          activate();
          last_activation = std::chrono::steady_clock::now();
        }
        return false;
      },
      180s))
      << log_text();

  // The popover keeps opening while the meeting goes up, so the server's list, which says the
  // meeting is processing once its finish is in, is read while its pieces still wait here.
  last_activation = std::chrono::steady_clock::now() - 10s;
  std::optional<Json> said;
  ASSERT_TRUE(wait_for(
      [&] {
        said = tray_report();
        if (said) return true;
        if (std::chrono::steady_clock::now() - last_activation >= 5s) {
          activate();
          last_activation = std::chrono::steady_clock::now();
        }
        return false;
      },
      360s))
      << log_text();
  ASSERT_FALSE(said->contains("error")) << said->dump();
  EXPECT_TRUE((*said)["listedWhileRecording"].get<bool>()) << said->dump();
  EXPECT_TRUE((*said)["stopped"].get<bool>()) << said->dump();
  EXPECT_TRUE((*said)["sent"].get<bool>()) << said->dump();

  // The page was told that the queue waits, and never that a connection dropped: none did.
  bool waited = false;
  for (const auto& entry : (*said)["sending"]) {
    waited = waited || entry["waiting"].get<bool>();
    EXPECT_FALSE(entry["connectionDropped"].get<bool>()) << said->dump();
  }
  EXPECT_TRUE(waited) << said->dump();
  // Stopped here, the meeting never shows as recording again; while its pieces are still here it
  // shows as uploading, whatever the server's list says.
  for (const auto& status : (*said)["recentAfterStop"]) EXPECT_NE(status, "recording") << said->dump();
  for (const auto& status : (*said)["listedWhileHeld"]) EXPECT_NE(status, "processing") << said->dump();
  for (const auto& chip : (*said)["chipsWhileHeld"])
    EXPECT_EQ(chip.get<std::string>().find("Processing"), std::string::npos) << said->dump();
  // The waiting note keeps its place through the tries: it never goes and comes back.
  EXPECT_EQ((*said)["flickers"].get<int>(), 0) << said->dump();

  // Nothing was held for good: the meeting is sent, and the log says no hold.
  ASSERT_TRUE(wait_for([&] { return all_done(); }, 60s)) << log_text();
  EXPECT_EQ(log_text().find(" is held"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace velmor::e2e
