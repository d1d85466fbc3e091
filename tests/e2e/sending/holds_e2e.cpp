// Scenario: what the tray's page shows when the server stops taking the program's work. The call
// rig starts Xvfb with openbox, a private D-Bus session, an unlocked gnome-keyring, PulseAudio and
// the devserver on the port the program's build talks to, with HOME and the XDG folders in a
// temporary folder, and signs the development account in; this test owns a stand-in
// StatusNotifierWatcher on that bus, through which it opens the popover every few seconds so that
// the tray page draws what it was told. The program runs with a probe in its tray page that
// records meetings with Record now and reports what the page showed.
//
// - The devserver is started again (it forgets its access tokens, keeps its refresh credentials)
//   while a meeting records: the meeting is sent after one refresh, and nobody is told to sign in.
//   It is then started again without its refresh credentials: the next meeting's requests find the
//   sign-in gone, and the page says so and offers the sign-in.
// - The devserver answers every upload-link request 410 "gone": the meeting's pieces are held for
//   good, and the page shows it as held with that reason instead of sending it for ever.
//
// Everything started is stopped by its pid, and the folder removed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/sni_watcher.h"
#include "tests/e2e/meeting_call/call_rig.h"

namespace velmor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Shared by both probes: follows every snapshot and reads the page as drawn.
constexpr const char* kProbeKit = R"JS(
if (window.velmor.label !== "tray") return "probe " + window.velmor.label;
const out = { kinds: [] };
let last = null;
const seen = (s) => {
  if (!s || !s.status) return;
  last = s;
  if (out.kinds[out.kinds.length - 1] !== s.status.kind) out.kinds.push(s.status.kind);
};
await window.velmor.listen("snapshot", (e) => seen(e.payload));
seen(await window.velmor.invoke("get_snapshot"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, ms) => {
  for (let waited = 0; waited < ms; waited += 100) {
    if (last && test(last)) return true;
    await sleep(100);
  }
  return false;
};
const fail = (error) => "probe tray: " + JSON.stringify({ error, last, ...out });
const title = () => document.querySelector('[data-testid="status-title"]')?.innerText.trim() ?? null;
const lines = () => [...document.querySelectorAll('[data-testid="attention"]')].map((e) => e.innerText.trim());
const buttons = () => [...document.querySelectorAll("button")].map((b) => b.innerText.trim());
const drawn = async (test, ms) => {
  for (let waited = 0; waited < ms && !test(); waited += 100) await sleep(100);
  return test();
};
if (!(await until((s) => s.status.kind === "ready", 60000))) return fail("never ready");
const record = async (ms) => {
  await window.velmor.invoke("record_now");
  if (!(await until((s) => s.status.kind === "recording", 20000))) return false;
  await sleep(ms);
  await window.velmor.invoke("stop_recording");
  return await until((s) => s.status.kind !== "recording", 20000);
};
)JS";

// The server restarts while the first meeting records; the second one meets a server that no
// longer knows the sign-in.
constexpr const char* kSignInProbe = R"JS(
if (!(await record(20000))) return fail("the first meeting did not record");
const stoppedAt = Date.now();
out.firstSent = await until(
  (s) => Date.now() - stoppedAt > 5000 && s.status.kind !== "sending" && (s.queue?.pieces ?? 1) === 0,
  240000);
out.attentionAfterFirst = last.attention || [];
out.kindAfterFirst = last.status.kind;
// Meanwhile the test starts the server again without its refresh credentials.
await sleep(15000);
if (!(await record(5000))) return fail("the second meeting did not record");
out.signedOut = await until((s) => s.status.kind === "signed_out", 240000);
out.attention = last.attention || [];
out.offered = await drawn(() => title() === "Not signed in" && buttons().includes("Sign in"), 120000);
out.title = title();
out.lines = lines();
return "probe tray: " + JSON.stringify(out);
)JS";

// Every piece of the meeting is refused for good.
constexpr const char* kGoneProbe = R"JS(
if (!(await record(6000))) return fail("the meeting did not record");
out.held = await until((s) => (s.queue?.held ?? 0) > 0 && s.queue?.heldReason === "gone" && s.status.kind !== "sending", 240000);
// Held, it stays held: nothing is being sent.
await sleep(10000);
out.kind = last.status.kind;
out.queue = last.queue;
const heldLine = () => lines().find((line) => line.startsWith("Some recordings could not be sent yet."));
out.shown = await drawn(() => heldLine() !== undefined && !(title() ?? "").startsWith("Sending"), 120000);
out.line = heldLine() ?? null;
out.title = title();
return "probe tray: " + JSON.stringify(out);
)JS";

class Holds : public CallRig {
 protected:
  void start_with_probe(const char* probe_body) {
    ASSERT_TRUE(watcher_.start(scenario_->bus_address()));
    const fs::path probe = root_ / "probe.js";
    { std::ofstream(probe) << kProbeKit << probe_body; }
    velmor_ = start_velmor(true, {{"VELMOR_TEST_PROBE", probe.string()}}).pid;
    ASSERT_GT(velmor_, 0);
    ASSERT_TRUE(wait_for([&] { return !watcher_.item_sender().empty(); }, 30s)) << log_text();
  }

  // The popover opened (or closed) through the watcher, at most every 5 s.
  void toggle_popover() {
    if (std::chrono::steady_clock::now() - last_toggle_ < 5s) return;
    last_toggle_ = std::chrono::steady_clock::now();
    watcher_.activate();
  }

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

  // The devserver's requests as it logged them, from line `from` on.
  std::vector<Json> requests(std::size_t from = 0) const {
    std::vector<Json> out;
    std::istringstream lines(read_text(scenario_->devserver_data() / "requests.jsonl"));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      if (n < from) continue;
      auto request = Json::parse(line, nullptr, false);
      if (request.is_object()) out.push_back(std::move(request));
    }
    return out;
  }
  std::size_t request_count() const {
    std::size_t n = 0;
    std::istringstream lines(read_text(scenario_->devserver_data() / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) ++n;
    return n;
  }

  // Waits for the report, opening and closing the popover meanwhile.
  std::optional<Json> report_while_toggling(std::chrono::seconds limit) {
    std::optional<Json> said;
    (void)wait_for(
        [&] {
          said = tray_report();
          if (!said) toggle_popover();
          return said.has_value();
        },
        limit);
    return said;
  }

  SniWatcher watcher_;
  std::chrono::steady_clock::time_point last_toggle_ = std::chrono::steady_clock::now() - 10s;
};

TEST_F(Holds, AServerThatForgotItsTokensIsRefreshedOnceAndOneThatForgotTheSignInAsksForIt) {
  start_with_probe(kSignInProbe);
  if (HasFatalFailure()) return;

  // The first meeting is on the server while it records: the server starts again and forgets the
  // program's access token.
  ASSERT_TRUE(wait_for([&] { return !recording().empty() && !requests().empty(); }, 90s)) << log_text();
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& r : requests())
          if (r.value("method", "") == "POST" && r.value("path", "").ends_with("/meetings") &&
              r.value("status", 0) == 200)
            return true;
        return false;
      },
      60s))
      << log_text();
  const std::size_t restarted_at = request_count();
  const std::size_t log_at = log_text().size();
  ASSERT_TRUE(scenario_->restart_devserver()) << scenario_->failure();

  ASSERT_TRUE(wait_for([&] { return all_done(); }, 300s)) << log_text();
  std::size_t refreshes = 0, refused = 0;
  for (const auto& r : requests(restarted_at)) {
    if (r.value("path", "") == "/api/device/v1/token") ++refreshes;
    if (r.value("status", 0) == 401) ++refused;
  }
  EXPECT_EQ(refreshes, 1u) << "one refresh for the forgotten token";
  EXPECT_GE(refused, 1u) << "the server did refuse the forgotten token";
  EXPECT_EQ(log_text().find("the queue is held", log_at), std::string::npos) << log_text().substr(log_at);

  // Started again without the refresh credentials: the sign-in is gone for the server.
  ASSERT_TRUE(scenario_->restart_devserver([&] {
    std::error_code ignored;
    fs::remove(scenario_->devserver_data() / "refresh-tokens.json", ignored);
  })) << scenario_->failure();

  auto said = report_while_toggling(420s);
  ASSERT_TRUE(said) << log_text();
  ASSERT_FALSE(said->contains("error")) << said->dump();
  EXPECT_TRUE((*said)["firstSent"].get<bool>()) << said->dump();
  EXPECT_NE((*said)["kindAfterFirst"], "signed_out") << said->dump();
  for (const auto& code : (*said)["attentionAfterFirst"])
    EXPECT_NE(code, "signed_out_remote") << said->dump();
  EXPECT_TRUE((*said)["signedOut"].get<bool>()) << said->dump();
  EXPECT_NE(std::find((*said)["attention"].begin(), (*said)["attention"].end(), "signed_out_remote"),
            (*said)["attention"].end())
      << said->dump();
  EXPECT_TRUE((*said)["offered"].get<bool>()) << said->dump();
  bool told = false;
  for (const auto& line : (*said)["lines"]) told = told || line.get<std::string>().starts_with("Signed out.");
  EXPECT_TRUE(told) << said->dump();
}

TEST_F(Holds, AMeetingWhosePiecesTheServerRefusedForGoodShowsAsHeldWithItsReason) {
  start_with_probe(kGoneProbe);
  if (HasFatalFailure()) return;
  add_fault({{"kind", "error"},
             {"path", "/pieces/upload-url"},
             {"times", 0},
             {"status", 410},
             {"code", "gone"},
             {"message", "this meeting takes no more pieces"}});

  auto said = report_while_toggling(420s);
  ASSERT_TRUE(said) << log_text();
  ASSERT_FALSE(said->contains("error")) << said->dump();
  EXPECT_TRUE((*said)["held"].get<bool>()) << said->dump();
  EXPECT_NE((*said)["kind"], "sending") << said->dump();
  EXPECT_TRUE((*said)["shown"].get<bool>()) << said->dump();
  // The code stands isolated in the sentence, as any text of the server's does.
  EXPECT_EQ((*said)["line"],
            "Some recordings could not be sent yet. Our server refused it (\u2068gone\u2069).")
      << said->dump();
  EXPECT_NE(log_text().find(" is held: gone (410)"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace velmor::e2e
