// Scenario: a whole call, recorded by the real program.
// The harness starts Xvfb (1280x800) with openbox, a private D-Bus session (on which the
// accessibility bus starts on demand), an unlocked gnome-keyring, PulseAudio with the default sink
// "call_out" and the default source "virtual_mic", and the devserver on the port the program's build
// talks to; HOME and the XDG folders are in a temporary folder. The development account is signed
// in as `make run` does it (velmor-dev-sign-in) and prefs.json says the first run is done. Then
// `velmor --autostarted` runs with nothing faked inside it. The stand-in meeting app "zoom" records
// from the default source, maps "Zoom Meeting" with a mute button and plays espeak-ng speech to the
// call; the test plays another sentence over a 1 kHz marker into the microphone's feed. The program
// notices the call, records both tracks, and once the app has gone (15 s unseen, then the 120 s in
// which a call may come back) finishes the meeting and uploads it. One run holds the mute button
// down for 6 s mid-call; another kills the program with SIGKILL 20 s into the recording and starts
// it again while the call goes on; another starts the app as "Zoom Workplace", kills it 10 s into
// the recording and starts a new one 3 s later ("Budget review - Zoom", playing the far end), whose
// mute button is then held down, and listens to the call track after the swap. The muted run also
// transcribes on this computer with the stand-in speech program as the Core ML helper; a fourth run
// transcribes with whisper.cpp inside the program: the build's generated model lies in the
// program's own models folder, the development build's VELMOR_TEST_SPEECH_MODEL names it as the
// program's own model (file name, size, digest), and the program finds, checks (structure and
// digest) and loads it as its own, with its own thread count. Every run checks what the devserver
// ends with against the journal and listens to the stored tracks with opusinfo, opusdec and sox.
// Screenshots go to test-artifacts. Everything started is stopped by its pid, and the folder
// removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "queue/worker.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/transcription_seed.h"
#include "tests/e2e/meeting_call/call_rig.h"
#include "transcribe/whisper.h"
#include "util/clock.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// How one run goes; a later step of the scenario adds its own option here.
struct RunOptions {
  std::string name;
  // The app's call, from its start to its exit.
  std::chrono::seconds call_length{36};
  // The mute button held down over this part of the recording (from its start).
  std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> mute;
  // The program killed with SIGKILL this far into the recording, and started again.
  std::optional<std::chrono::seconds> kill_after;
  // The meeting app killed with SIGKILL this far into the recording, and another one started a few
  // seconds later (as after a crash, or an update) whose window names the meeting; the mute
  // button held down is then the new app's.
  std::optional<std::chrono::seconds> replace_after;
  // The first app's window title; "Zoom Workplace" names no meeting.
  std::string first_title = "Zoom Meeting";
  // Transcribed on this computer too (the stand-in speech program as the Core ML helper), with
  // both transcripts at the devserver at the end.
  bool transcribe = false;
  // Transcribed on this computer by whisper.cpp inside the program, on the build's model as the
  // program's own.
  bool whisper = false;
};

using e2e::PieceRow;

// The tray page follows the last meetings: once the app's call has ended and the meeting is held
// open in case it comes back, the chip its row shows and the hint under it, and how its status went
// on once the meeting was no longer held.
constexpr const char* kAfterCallProbe = R"JS(
if (window.velmor.label !== "tray") return "probe " + window.velmor.label;
let last = null;
await window.velmor.listen("snapshot", (e) => { last = e.payload; });
last = await window.velmor.invoke("get_snapshot");
const out = { held: false, chip: null, hint: null, before: [], after: [] };
for (let waited = 0; waited < 900000; waited += 200) {
  await new Promise((r) => setTimeout(r, 200));
  if (!last) continue;
  const statuses = (last.recent || []).map((row) => row.status);
  const held = statuses.includes("waiting_for_call");
  const into = out.held ? out.after : out.before;
  for (const status of statuses) if (!into.includes(status)) into.push(status);
  if (held && !out.chip) {
    const chip = document.querySelector("[data-testid=chip-waiting-for-call]");
    if (chip) {
      out.chip = chip.innerText;
      out.hint = chip.getAttribute("title");
    }
  }
  if (held) out.held = true;
  if (out.held && out.chip && !held) break;
}
return "probe tray: " + JSON.stringify(out);
)JS";

// The RMS level of a WAV file (or a part of it, in ms), optionally through a band-pass, in dBFS.
std::optional<double> level_dbfs(const fs::path& wav,
                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> part,
                                 bool marker_band = false) {
  std::vector<std::string> argv{"sox", wav.string(), "-n"};
  if (part) {
    argv.insert(argv.end(), {"trim", std::to_string(part->first / 1000.0),
                             std::to_string((part->second - part->first) / 1000.0)});
  }
  if (marker_band) argv.insert(argv.end(), {"sinc", "900-1100"});
  argv.push_back("stat");
  // sox writes its statistics to standard error.
  const std::string both = "exec \"$@\" 2>&1";
  std::vector<std::string> shell{"/bin/sh", "-c", both, "sox"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  std::string out;
  if (e2e::run(shell, &out) != 0) return std::nullopt;
  const auto at = out.find("RMS     amplitude:");
  if (at == std::string::npos) return std::nullopt;
  const double rms = std::stod(out.substr(at + 18));
  return rms <= 0 ? -200.0 : 20.0 * std::log10(rms);
}

class MeetingCall : public e2e::CallRig, public ::testing::WithParamInterface<RunOptions> {
 protected:
  void SetUp() override {
    CallRig::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam().transcribe) {
      unqualified_ = e2e::transcription_unqualified();
      std::string failure;
      ASSERT_TRUE(e2e::seed_account_settings(e2e::server_port(), &failure)) << failure;
      ASSERT_TRUE(e2e::seed_device_transcription(scenario_->home(), data_, &failure)) << failure;
    }
    if (GetParam().whisper) {
      // A run about whisper.cpp that cannot have it is skipped, never passed.
      if (!transcribe::whisper::built_in()) GTEST_SKIP() << "this build has no whisper.cpp";
      if (auto why = e2e::transcription_unqualified())
        GTEST_SKIP() << "this computer cannot transcribe: " << *why;
      std::string failure;
      ASSERT_TRUE(e2e::seed_account_settings(e2e::server_port(), &failure)) << failure;
      const fs::path model = VELMOR_TEST_WHISPER_MODEL;
      const auto digest = e2e::seed_whisper_transcription(data_, model, &failure);
      ASSERT_TRUE(digest) << failure;
      own_model_ = model.filename().string() + ":" + std::to_string(fs::file_size(model)) + ":" + *digest;
    }
    make_sounds();
  }

  // The far end's speech for the call, and the user's speech over a 1 kHz marker for the
  // microphone, each repeated for longer than the call.
  void make_sounds() {
    const auto seconds = std::to_string(GetParam().call_length.count() + 10);
    auto speech = [&](const std::string& text, const fs::path& out) {
      const fs::path raw = root_ / (out.stem().string() + "-raw.wav");
      ASSERT_EQ(e2e::run({"espeak-ng", "-w", raw.string(), text}), 0) << "espeak-ng";
      ASSERT_EQ(e2e::run({"sox", raw.string(), "-r", "48000", "-c", "1", "-b", "16", out.string(), "pad", "0",
                          "0.3", "repeat", "20", "trim", "0", seconds}),
                0);
    };
    speech("Good morning everyone, let us go through the quarterly numbers before the break.",
           root_ / "call.wav");
    speech("Thank you, I can hear you well, the numbers look fine to me.", root_ / "mic-speech.wav");
    ASSERT_EQ(e2e::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", (root_ / "marker.wav").string(),
                        "synth", seconds, "sine", "1000", "vol", "0.5"}),
              0);
    ASSERT_EQ(e2e::run({"sox", "-m", (root_ / "mic-speech.wav").string(), (root_ / "marker.wav").string(),
                        (root_ / "mic.wav").string()}),
              0);
  }

  // The program, with the stand-in speech program as its Core ML helper in a run that transcribes.
  e2e::Spawned start_velmor(bool autostarted = true) {
    e2e::Env extra;
    if (GetParam().transcribe) extra["VELMOR_COREML_HELPER"] = e2e::speech_helper_program().string();
    if (GetParam().whisper) extra["VELMOR_TEST_SPEECH_MODEL"] = own_model_;
    const fs::path probe = root_ / "after-call-probe.js";
    if (!fs::exists(probe)) std::ofstream(probe) << kAfterCallProbe;
    extra["VELMOR_TEST_PROBE"] = probe.string();
    return CallRig::start_velmor(autostarted, extra);
  }

  // A second start, as from the menu, hands over to the running program, which opens its tray
  // window; then the screen is kept with it.
  void show_tray_and_keep_the_screen(const std::string& what) {
    const pid_t second = start_velmor(false).pid;
    ASSERT_GT(second, 0);
    const auto exit = e2e::wait_exit(second, 20s);
    ASSERT_TRUE(exit) << "the second start did not end";
    EXPECT_EQ(*exit, 0);
    std::this_thread::sleep_for(1500ms);  // the page paints
    std::cout << "screenshot: " << shot(what) << "\n";
  }

  std::string shot(const std::string& what) {
    const auto file = scenario_->screenshot("meeting-call-" + GetParam().name + "-" + what);
    return file ? file->string() : "no screenshot";
  }

  // Milliseconds since the recording was first seen in the journal.
  std::uint64_t since_start() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - recording_seen_).count());
  }

  Steady::time_point recording_seen_;
  std::optional<std::string> unqualified_;
  std::string own_model_;  // VELMOR_TEST_SPEECH_MODEL of a whisper.cpp run
};

TEST_P(MeetingCall, TheCallIsRecordedFinishedAndUploaded) {
  const RunOptions& run = GetParam();
  const auto began = Steady::now();

  velmor_ = start_velmor().pid;
  ASSERT_GT(velmor_, 0);
  ASSERT_TRUE(e2e::eventually([&] { return settings_read(); }, 30s)) << "the program never read its settings";
  // The answer reaches the record policy a moment after the devserver has sent it.
  std::this_thread::sleep_for(1s);

  e2e::SpawnOptions zoom_options;
  zoom_options.env["NO_AT_BRIDGE"] = "0";
  zoom_options.log = root_ / "zoom.log";
  zoom_options.pipe_fd3 = true;
  zoom_ = e2e::spawn({VELMOR_E2E_ZOOM, "--title", run.first_title, "--play", (root_ / "call.wav").string(),
                      "--seconds", std::to_string(run.call_length.count()), "--mute-button"},
                     zoom_options);
  ASSERT_GT(zoom_.pid, 0);
  player_ = e2e::spawn({"paplay", "--device=mic_feed", (root_ / "mic.wav").string()}).pid;
  ASSERT_GT(player_, 0);
  const auto zoom_started = Steady::now();

  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 20s)) << "no recording started";
  recording_seen_ = Steady::now();
  const std::string first_meeting = recording().front();
  std::cout << "recording after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recording_seen_ - zoom_started).count()
            << " ms of the call\n";

  std::optional<std::pair<std::uint64_t, std::uint64_t>> held;  // ms from the recording's start
  std::map<fs::path, std::uintmax_t> on_disk_before_kill;
  std::optional<std::uint64_t> replaced_at;  // ms from the recording's start: the new app's start
  pid_t replacement = -1;
  if (run.replace_after) {
    std::this_thread::sleep_until(recording_seen_ + *run.replace_after);
    const pid_t first_app = zoom_.pid;
    ASSERT_EQ(::kill(first_app, SIGKILL), 0);
    ASSERT_TRUE(e2e::wait_exit(first_app, 10s)) << "the first meeting app did not end";
    ::close(zoom_.fd3);
    zoom_ = {};
    // Within the 15 s in which the program still counts the call as running.
    std::this_thread::sleep_for(3s);
    const auto left = run.call_length - *run.replace_after - 3s;
    zoom_ = e2e::spawn(
        {VELMOR_E2E_ZOOM, "--title", "Budget review - Zoom", "--play", (root_ / "call.wav").string(),
         "--seconds", std::to_string(left.count()), "--mute-button"},
        zoom_options);
    ASSERT_GT(zoom_.pid, 0);
    replacement = zoom_.pid;
    replaced_at = since_start();
    std::cout << "the meeting app was replaced " << *replaced_at << " ms into the recording\n";
  }
  if (run.mute) {
    std::this_thread::sleep_until(recording_seen_ + run.mute->first);
    ASSERT_EQ(::kill(zoom_.pid, SIGUSR1), 0);
    ASSERT_EQ(e2e::read_line(zoom_.fd3, 5s), "muted");
    const auto muted_at = since_start();
    std::this_thread::sleep_for(2s);
    std::cout << "screenshot: " << shot("muted") << "\n";
    std::this_thread::sleep_until(recording_seen_ + run.mute->second);
    ASSERT_EQ(::kill(zoom_.pid, SIGUSR2), 0);
    ASSERT_EQ(e2e::read_line(zoom_.fd3, 5s), "unmuted");
    held = std::pair{muted_at, since_start()};
  }
  if (run.kill_after) {
    std::this_thread::sleep_until(recording_seen_ + *run.kill_after);
    std::cout << "screenshot: " << shot("before-kill") << "\n";
    for (const auto& file : piece_files()) on_disk_before_kill[file] = fs::file_size(file);
    ASSERT_FALSE(on_disk_before_kill.empty()) << "nothing on disk 20 s into the recording";
    ASSERT_EQ(::kill(velmor_, SIGKILL), 0);
    const auto status = e2e::wait_exit(velmor_, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGKILL);
    velmor_ = start_velmor().pid;
    ASSERT_GT(velmor_, 0);
    // The call goes on: the program records it again into new pieces.
    ASSERT_TRUE(e2e::eventually(
        [&] {
          for (const auto& file : piece_files()) {
            if (!on_disk_before_kill.count(file)) return true;
          }
          return false;
        },
        30s))
        << "the call goes on, but nothing records it after the restart";
    show_tray_and_keep_the_screen("after-restart");
  } else {
    show_tray_and_keep_the_screen("in-call");
  }

  // The app ends its call; 15 s later the program sees the call ended, and 120 s after that the
  // meeting is finished and uploaded.
  const auto zoom_exit = e2e::wait_exit(zoom_.pid, run.call_length + 20s);
  ASSERT_TRUE(zoom_exit) << "the meeting app did not end its call";
  zoom_.pid = -1;
  ASSERT_TRUE(e2e::eventually([&] { return all_done(); }, 15s + 120s + 60s)) << [&] {
    std::ostringstream states;
    for (const auto& [id, state] : journal_->meeting_states()) states << id << " " << state << "\n";
    return states.str();
  }();
  std::cout << "screenshot: " << shot("done") << "\n";
  // While the meeting waited for its call to come back, the tray said so (not that it uploads),
  // with what follows; once it was no longer held it went on to the server's statuses.
  {
    std::optional<Json> said;
    ASSERT_TRUE(e2e::eventually(
        [&] {
          said = tray_report(true);
          return said.has_value();
        },
        30s))
        << "the tray page never reported the meeting held for its call";
    EXPECT_TRUE((*said)["held"].get<bool>()) << said->dump();
    // The chip, then the hint it carries for assistive technology.
    EXPECT_EQ((*said)["chip"].get<std::string>().rfind("Waiting for the call", 0), 0u) << said->dump();
    EXPECT_EQ((*said)["hint"],
              "The call ended. If it comes back within two minutes, the recording goes on; otherwise it is "
              "sent then.")
        << said->dump();
  }
  std::cout << "the meeting was done "
            << std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - began).count()
            << " s into the run\n";

  // Transcribed here: each meeting's job ends with both transcripts delivered.
  const bool transcribed = (run.transcribe && !unqualified_) || run.whisper;
  const auto transcripts_delivered = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(scenario_->devserver_data() / "meetings", error)) {
      for (const char* track : {"mic.json", "call.json"}) {
        if (!fs::exists(entry.path() / "transcripts" / track)) return false;
      }
    }
    return !fs::exists(data_ / "transcribe" / "jobs") || fs::is_empty(data_ / "transcribe" / "jobs");
  };
  if (transcribed) {
    // whisper.cpp runs below normal priority on half this computer's processors, whose passes wait
    // on each other: a busy machine stretches them most.
    EXPECT_TRUE(e2e::eventually(transcripts_delivered, run.whisper ? 600s : 180s))
        << "the transcripts never reached the devserver";
  }
  if (run.whisper) {
    const std::string log = e2e::read_text(scenario_->program_log());
    const int threads = transcribe::whisper::thread_count(transcribe::whisper::usable_processors());
    const std::string name = fs::path(VELMOR_TEST_WHISPER_MODEL).stem().string();
    EXPECT_NE(log.find("the speech model " + name + " is loaded; each pass runs on at most " +
                       std::to_string(threads) + " threads"),
              std::string::npos)
        << "the engine did not load the program's own model with its own thread count";
    // The load checked the file's digest once and remembers it by the file's facts; the engine's
    // work ended each time, so a next start has nothing to check again.
    const fs::path own = data_ / "transcribe" / "models" / fs::path(VELMOR_TEST_WHISPER_MODEL).filename();
    EXPECT_NE(e2e::read_text(data_ / "transcribe" / "found-models.json").find(own.string()),
              std::string::npos);
    EXPECT_FALSE(fs::exists(data_ / "transcribe" / "engine-at-work"));
  }

  // The program ends cleanly on a TERM.
  const int status = e2e::stop(velmor_, 10s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Locally: every meeting done, the queue folder empty.
  const auto states = journal_->meeting_states();
  for (const auto& [id, state] : states) EXPECT_EQ(state, "done") << id;
  std::vector<fs::path> left;
  if (fs::exists(data_ / "queue")) {
    for (const auto& entry : fs::recursive_directory_iterator(data_ / "queue")) left.push_back(entry.path());
  }
  EXPECT_EQ(left, std::vector<fs::path>{}) << "the queue folder is not empty";

  // The devserver holds each meeting of the journal, finished, with exactly its confirmed pieces.
  const auto pieces = journal_->pieces();
  std::map<std::string, std::vector<PieceRow>> by_meeting;
  for (const auto& piece : pieces) by_meeting[piece.meeting].push_back(piece);
  const fs::path meetings = scenario_->devserver_data() / "meetings";
  std::map<std::string, fs::path> stored;  // client meeting id -> its folder at the devserver
  for (const auto& entry : fs::directory_iterator(meetings)) {
    const auto create = Json::parse(e2e::read_text(entry.path() / "create.json"), nullptr, false);
    ASSERT_FALSE(create.is_discarded()) << entry.path();
    stored[create.value("clientMeetingId", "")] = entry.path();
  }
  ASSERT_EQ(stored.size(), states.size()) << "the devserver's meetings are not the journal's";
  if (run.kill_after) {
    std::cout << (states.size() == 1 ? "the meeting was continued after the restart"
                                     : "the cut meeting was recovered and a new one recorded the rest")
              << "\n";
    if (states.size() == 1) {
      // Continued: the time the program was not running is a gap of the meeting.
      const auto finish = Json::parse(e2e::read_text(stored.begin()->second / "finish.json"));
      const auto& gaps = finish["meta"]["gaps"];
      ASSERT_EQ(gaps.size(), 1u) << gaps.dump();
      EXPECT_EQ(gaps[0].value("why", ""), "crash");
      const std::uint64_t from = gaps[0]["fromMs"], to = gaps[0]["toMs"];
      EXPECT_NEAR(static_cast<double>(from), 20'000.0, 3'000.0) << gaps.dump();
      EXPECT_GT(to, from);
      // The kill cuts the two tracks apart: the gap starts where the shorter one stops, so no
      // stretch of either track before it is neither audio nor gap.
      std::map<std::string, std::uint64_t> reached;
      for (const auto& piece : by_meeting[stored.begin()->first]) {
        if (piece.start_ms < from)
          reached[piece.track] = std::max(reached[piece.track], piece.start_ms + piece.duration_ms);
      }
      for (const auto& [track, end] : reached)
        EXPECT_GE(end, from) << track << " stops before the gap starts";
    }
  } else {
    ASSERT_EQ(states.size(), 1u);
  }
  for (const auto& [id, folder] : stored) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(states.count(id)) << "a meeting the journal does not know";
    const auto create = Json::parse(e2e::read_text(folder / "create.json"));
    EXPECT_EQ(create.value("trigger", ""), "auto");
    EXPECT_EQ(create.value("app", ""), "zoom");
    EXPECT_EQ(create.value("appSurface", ""), "desktop");
    if (run.first_title == "Zoom Meeting") {
      EXPECT_EQ(create.value("windowTitle", ""), "Zoom Meeting");
    } else {
      // A meeting that had no title takes the one the new app's window shows.
      EXPECT_TRUE(!create.contains("windowTitle") || create["windowTitle"].is_null()) << create.dump();
      const auto finish = Json::parse(e2e::read_text(folder / "finish.json"), nullptr, false);
      ASSERT_TRUE(finish.is_object());
      EXPECT_EQ(finish["meta"].value("windowTitle", ""), "Budget review - Zoom");
    }
    EXPECT_EQ(create["tracks"], Json::array({"mic", "call"}));
    ASSERT_TRUE(fs::exists(folder / "finish.json")) << "not finished at the devserver";

    std::set<std::string> want, have;
    std::set<std::string> tracks;
    for (const auto& piece : by_meeting[id]) {
      const std::string name = piece.track + "-" + std::to_string(piece.n) + ".ogg";
      want.insert(name);
      tracks.insert(piece.track);
      EXPECT_EQ(piece.state, "confirmed") << name;
      const fs::path file = folder / "pieces" / name;
      ASSERT_TRUE(fs::exists(file)) << name;
      const auto hash = queue::worker::file_sha256(file);
      ASSERT_TRUE(hash);
      EXPECT_EQ(*hash, piece.sha256) << name;
      EXPECT_EQ(fs::file_size(file), piece.bytes) << name;
      std::string info;
      EXPECT_EQ(e2e::run({"opusinfo", file.string()}, &info), 0) << name << "\n" << info;
      const fs::path wav = root_ / (id + "-" + piece.track + "-" + std::to_string(piece.n) + ".wav");
      EXPECT_EQ(e2e::run({"opusdec", "--quiet", "--rate", "48000", file.string(), wav.string()}), 0) << name;
    }
    if (fs::exists(folder / "pieces")) {
      for (const auto& entry : fs::directory_iterator(folder / "pieces"))
        have.insert(entry.path().filename());
    }
    EXPECT_EQ(have, want);
    EXPECT_EQ(tracks, (std::set<std::string>{"mic", "call"})) << "both tracks";
    if (transcribed) {
      const auto finish = Json::parse(e2e::read_text(folder / "finish.json"));
      EXPECT_EQ(finish.value("transcribeOnDevice", false), true);
      for (const std::string track : {"mic", "call"}) {
        const auto body =
            Json::parse(e2e::read_text(folder / "transcripts" / (track + ".json")), nullptr, false);
        ASSERT_TRUE(body.is_object()) << "no transcript of " << track;
        EXPECT_EQ(body.value("track", ""), track);
        EXPECT_EQ(body["engine"].value("kind", ""), "device");
        EXPECT_EQ(body["engine"].value("provider", ""), run.whisper ? "whisper.cpp" : "whisperkit");
        if (run.whisper) {
          EXPECT_EQ(body["engine"].value("model", ""), fs::path(VELMOR_TEST_WHISPER_MODEL).stem().string());
        }
        EXPECT_EQ(body["audio"]["pieces"].size(),
                  static_cast<std::size_t>(
                      std::count_if(by_meeting[id].begin(), by_meeting[id].end(),
                                    [&](const PieceRow& piece) { return piece.track == track; })))
            << track;
        bool heard = false;
        for (const auto& segment : body["segments"]) heard = heard || !segment.value("text", "").empty();
        EXPECT_TRUE(heard) << track << " heard nothing: " << body["segments"].dump();
      }
    }
  }

  // What was on disk before the kill reached the devserver: the cut pieces repaired.
  for (const auto& [file, size] : on_disk_before_kill) {
    const auto track = file.parent_path().filename().string();
    const auto n = std::stoi(file.stem().string());
    const auto meeting = file.parent_path().parent_path().filename().string();
    SCOPED_TRACE(file.string());
    bool found = false;
    for (const auto& piece : pieces) {
      if (piece.meeting == meeting && piece.track == track && piece.n == n) {
        found = true;
        EXPECT_GE(piece.duration_ms, 1000u) << "the cut piece kept almost nothing";
        // The repair cuts at most the last, torn page.
        EXPECT_GE(piece.bytes + 65'536, size) << "the cut piece lost what was on disk";
      }
    }
    EXPECT_TRUE(found) << "a piece on disk before the kill is not in the journal";
  }

  // The first meeting's first pieces: the call track carries the far end's speech and not the
  // marker, the microphone track the marker.
  const auto wav = [&](const std::string& track) {
    int first = -1;
    for (const auto& piece : pieces) {
      if (piece.meeting == first_meeting && piece.track == track && (first < 0 || piece.n < first))
        first = piece.n;
    }
    return root_ / (first_meeting + "-" + track + "-" + std::to_string(first) + ".wav");
  };
  const std::pair<std::uint64_t, std::uint64_t> speaking{1'000, 8'000};
  const auto call_speech = level_dbfs(wav("call"), speaking);
  const auto call_band = level_dbfs(wav("call"), speaking, true);
  const auto mic_band = level_dbfs(wav("mic"), speaking, true);
  ASSERT_TRUE(call_speech && call_band && mic_band)
      << "sox could not measure " << wav("call") << " and " << wav("mic");
  std::cout << "call track " << *call_speech << " dBFS; 900-1100 Hz: call " << *call_band << ", mic "
            << *mic_band << " dBFS\n";
  EXPECT_GT(*call_speech, -35.0) << "the call track does not carry the speech";
  EXPECT_GT(*mic_band, -30.0) << "the microphone track does not carry the marker";
  EXPECT_LT(*call_band, *mic_band - 10.0) << "the call track carries the microphone's marker";

  if (replaced_at) {
    // The new app plays the far end too: the call track follows it instead of the gone process.
    const auto before = level_dbfs(wav("call"), std::pair{*replaced_at - 8'000, *replaced_at - 3'500});
    const auto after = level_dbfs(wav("call"), std::pair{*replaced_at + 4'000, *replaced_at + 11'000});
    ASSERT_TRUE(before && after);
    std::cout << "call track before the replacement " << *before << " dBFS, after it " << *after << " dBFS\n";
    EXPECT_GT(*before, -35.0) << "the call track does not carry the first app's speech";
    EXPECT_GT(*after, -35.0) << "the call track is silent after the meeting app was replaced";
    EXPECT_NE(e2e::read_text(scenario_->program_log())
                  .find("call audio: the call moved to process " + std::to_string(replacement)),
              std::string::npos)
        << "the call audio never followed the new app";
  }

  if (held) {
    const auto finish = Json::parse(e2e::read_text(stored.begin()->second / "finish.json"));
    const auto& timeline = finish["meta"]["muteTimeline"];
    ASSERT_EQ(timeline.size(), 1u) << timeline.dump();
    const std::uint64_t from = timeline[0]["fromMs"], to = timeline[0]["toMs"];
    std::cout << "mute held " << held->first << "-" << held->second << " ms; timeline " << from << "-" << to
              << " ms\n";
    // The reading follows the label within a poll or two; the span is widened 600 ms before and 200 after.
    EXPECT_LE(from, held->first - 600 + 1'000);
    EXPECT_GE(from + 600 + 1'500, held->first);
    EXPECT_GE(to, held->second + 200 - 1'500);
    EXPECT_LE(to, held->second + 200 + 1'000);
    EXPECT_NEAR(static_cast<double>(to - from), 6'800.0, 900.0);
    const auto muted = level_dbfs(wav("mic"), std::pair{from + 20, to - 20});
    ASSERT_TRUE(muted);
    std::cout << "microphone over the mute " << *muted << " dBFS\n";
    EXPECT_LT(*muted, -60.0) << "the microphone was heard while muted";
    const auto after = level_dbfs(wav("mic"), std::pair{to + 500, to + 3'000});
    ASSERT_TRUE(after);
    EXPECT_GT(*after, -30.0) << "the microphone stayed silent after the mute";
  }

  // Everything else of the run was checked; that it did not transcribe shows as a skip, which CI
  // accepts only where its own machine is below the floor too.
  if (run.transcribe && unqualified_) GTEST_SKIP() << "this computer cannot transcribe: " << *unqualified_;
}

RunOptions muted_run() {
  RunOptions run;
  run.name = "muted";
  run.mute = std::pair{10s, 16s};
  run.transcribe = true;
  return run;
}

// The meeting app, whose window names no meeting, crashes 10 s into the recording and is started
// again 3 s later with the meeting's title, and the user mutes in the new one.
RunOptions replaced_run() {
  RunOptions run;
  run.name = "replaced";
  run.replace_after = 10s;
  run.first_title = "Zoom Workplace";
  run.mute = std::pair{22s, 28s};
  run.call_length = 40s;
  return run;
}

RunOptions killed_run() {
  RunOptions run;
  run.name = "killed";
  run.kill_after = 20s;
  run.call_length = 40s;
  return run;
}

// A short call: each track fits one window of the engine, whose passes on the build's random model
// fall back through every temperature and take their time on a busy machine.
RunOptions whisper_run() {
  RunOptions run;
  run.name = "whisper";
  run.whisper = true;
  run.call_length = 16s;
  return run;
}

INSTANTIATE_TEST_SUITE_P(Runs, MeetingCall,
                         ::testing::Values(muted_run(), killed_run(), replaced_run(), whisper_run()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor
