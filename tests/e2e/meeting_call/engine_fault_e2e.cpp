// Scenario: the real program with whisper.cpp models that end a run, and runs that end while the
// engine works. The rig's stack (Xvfb with openbox, D-Bus, an unlocked gnome-keyring, PulseAudio,
// the devserver), the development account signed in and the first run done; the build's generated
// model, or an all-f32 one made by its generator, lies in the program's own models folder, named as
// the program's own model by the development build's VELMOR_TEST_SPEECH_MODEL. No call is needed:
// at start the program owes the model its check, and that check loads the model and runs a pass
// over the speed sample.
// - An all-f32 model, which the library loads and then aborts the whole program on in its first
//   pass: the program refuses it before the library sees it, goes on, and the settings page says
//   why (a page probe reads the processing section's alert into the program's log).
// - A run that ended while the engine worked (the mark "engine-at-work" names the model): the
//   start checks the model again before it is used, says why, and the mark goes once the check
//   has its result.
// - The user quits (SIGTERM to the program's pid) while the check runs: the exit path waits for
//   the check to give up, the marks are gone, and the next start runs the check again with the
//   model kept. The program killed (SIGKILL) in the check: the next start runs it once more, keeps
//   the model and says the program closed unexpectedly.
// Everything started is stopped by its pid; the rig removes its folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "formats/transcription.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/transcription_seed.h"
#include "tests/e2e/meeting_call/call_rig.h"
#include "transcribe/check.h"
#include "transcribe/state.h"
#include "transcribe/whisper.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineFault : public e2e::CallRig {
 protected:
  void SetUp() override {
    CallRig::SetUp();
    if (HasFatalFailure()) return;
    if (!transcribe::whisper::built_in()) GTEST_SKIP() << "this build has no whisper.cpp";
    if (auto why = e2e::transcription_unqualified())
      GTEST_SKIP() << "this computer cannot transcribe: " << *why;
    std::string failure;
    ASSERT_TRUE(e2e::seed_account_settings(e2e::server_port(), &failure)) << failure;
  }

  // `model` as the program's own, its check passed; answers the model's digest.
  std::string place_own_model(const fs::path& model) {
    std::string failure;
    const auto digest = e2e::seed_whisper_transcription(data_, model, &failure);
    EXPECT_TRUE(digest) << failure;
    own_model_ =
        model.filename().string() + ":" + std::to_string(fs::file_size(model)) + ":" + digest.value_or("");
    return digest.value_or("");
  }

  void start(const e2e::Env& extra = {}) {
    e2e::Env env{{"VELMOR_TEST_SPEECH_MODEL", own_model_}};
    for (const auto& [key, value] : extra) env[key] = value;
    velmor_ = start_velmor(true, env).pid;
    ASSERT_GT(velmor_, 0);
  }
  bool logged(const std::string& line) const {
    return e2e::read_text(scenario_->program_log()).find(line) != std::string::npos;
  }
  // How often the log holds `text` (every start of the program writes to the same log).
  int times_logged(const std::string& text) const {
    const std::string log = e2e::read_text(scenario_->program_log());
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  std::optional<formats::Stored> state() const {
    auto read = formats::read_record<formats::Stored>(e2e::read_text(transcription() / "state.json"));
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  // state.json as after the model's download: this computer chosen, no result, so the start owes
  // the check; no mark of an earlier run.
  void owe_the_check() {
    formats::Stored stored;
    stored.choice = formats::Choice::device;
    transcribe::save_state(transcription(), stored);
    fs::remove(transcription() / "engine-at-work");
  }
  // Starts the program and waits until its check of the model runs inside the engine: the check's
  // key is in state.json and the mark names the model. False when the check ended first.
  bool start_until_the_check_works(const std::string& digest) {
    const int results = times_logged("speed test: real-time factor");
    start();
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < until && running()) {
      if (fs::exists(transcription() / "engine-at-work")) {
        const auto now = state();
        if (now && now->testing == transcribe::check::pass_key(digest)) return true;
      }
      if (times_logged("speed test: real-time factor") > results) return false;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  fs::path own_file() const {
    return transcription() / "models" / fs::path(VELMOR_TEST_WHISPER_MODEL).filename();
  }
  bool running() const { return ::waitpid(velmor_, nullptr, WNOHANG) == 0; }
  fs::path transcription() const { return data_ / "transcribe"; }

  std::string own_model_;
};

// Reads the alert of the settings window's processing section into the log once it names the
// model's reason ("page probe settings: alert …").
constexpr const char* kAlertProbe = R"JS(
if (window.velmor.label !== "settings") return "skipped";
const root = document.getElementById("root");
for (let i = 0; i < 400 && !root.querySelector("[data-window]"); i++) await new Promise((r) => setTimeout(r, 25));
await window.velmor.invoke("open_settings");
let last = "";
for (let i = 0; i < 1200; i++) {
  const alerts = [...root.querySelectorAll('[data-testid="alert"]')].map((a) => a.innerText);
  last = alerts.join(" | ");
  const found = alerts.find((text) => text.includes("could not be started"));
  if (found) return "alert " + found;
  await new Promise((r) => setTimeout(r, 250));
}
return "no alert: " + last;
)JS";

TEST_F(EngineFault, AnAllF32ModelIsRefusedBeforeTheLibraryAndThePageSaysWhy) {
  const fs::path f32 = root_ / "whisper-f32-model.bin";
  const std::string make =
      std::string("'") + VELMOR_TEST_WHISPER_MODEL_TOOL + "' '" + f32.string() + "' --f32";
  ASSERT_EQ(std::system(make.c_str()), 0);
  place_own_model(f32);
  // No result yet: the start owes the model its check, as after its download.
  owe_the_check();
  {
    std::ofstream probe(root_ / "alert-probe.js");
    probe << kAlertProbe;
  }

  start({{"VELMOR_TEST_PROBE", (root_ / "alert-probe.js").string()}});
  ASSERT_TRUE(e2e::eventually(
      [&] {
        return logged(
                   "the speed test could not run: the model could not be loaded: the convolutions are stored "
                   "in a type the engine cannot run") ||
               !running();
      },
      300s))
      << "the check never ran";
  ASSERT_TRUE(running()) << "the model ended the program";
  EXPECT_FALSE(fs::exists(transcription() / "engine-at-work"));
  ASSERT_TRUE(e2e::eventually([&] { return logged("page probe settings: "); }, 400s));
  EXPECT_TRUE(
      logged("page probe settings: \"alert The model could not be started on this computer. The model "
             "is stored in a format this computer cannot run.\""))
      << e2e::read_text(scenario_->program_log());
  const int status = e2e::stop(velmor_, 10s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(EngineFault, AStartAfterARunThatEndedInTheEngineChecksTheModelAgainFirst) {
  const std::string digest = place_own_model(VELMOR_TEST_WHISPER_MODEL);
  ASSERT_FALSE(digest.empty());
  // What a run that the engine ended leaves: the mark naming the model it worked with.
  {
    std::ofstream mark(transcription() / "engine-at-work");
    mark << digest << "\n";
  }

  start();
  ASSERT_TRUE(e2e::eventually(
      [&] {
        return logged(
            "the last run ended while the speech engine worked: the model in use is checked again "
            "before it is used");
      },
      60s));
  ASSERT_TRUE(e2e::eventually([&] { return logged("speed test: real-time factor"); }, 300s))
      << "the model was not checked again";
  EXPECT_TRUE(e2e::eventually([&] { return !fs::exists(transcription() / "engine-at-work"); }, 10s))
      << "the mark stays after the check";
  const auto state = formats::read_record<formats::Stored>(e2e::read_text(transcription() / "state.json"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(transcribe::check::find_result(state->speeds, digest)) << "the check's result is not stored";
  ASSERT_TRUE(running());
  const int status = e2e::stop(velmor_, 10s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The user quits while the check of the downloaded model runs inside the engine (SIGTERM to the
// program, as a logout or `kill` sends it): the exit path waits for the check to give up, and the
// program ends with nothing left that reads as a crash. The next start runs the check again, and
// the model stays.
TEST_F(EngineFault, AQuitDuringTheCheckKeepsTheModelAndTheNextStartChecksItAgain) {
  const std::string digest = place_own_model(VELMOR_TEST_WHISPER_MODEL);
  ASSERT_FALSE(digest.empty());
  // The generated model's check is short: a quit may come after it ended, and is tried again.
  bool cut_short = false;
  for (int attempt = 0; attempt < 6 && !cut_short; ++attempt) {
    owe_the_check();
    const int interrupted = times_logged("the speed test was interrupted");
    const bool working = start_until_the_check_works(digest);
    ASSERT_EQ(::kill(velmor_, SIGTERM), 0);
    const auto code = e2e::wait_exit(velmor_, 60s);
    velmor_ = -1;
    ASSERT_EQ(code, std::optional<int>(0)) << "the quit did not end the program cleanly";
    cut_short = working && times_logged("the speed test was interrupted") > interrupted;
  }
  ASSERT_TRUE(cut_short) << "the check always ended before the quit came";
  EXPECT_FALSE(fs::exists(transcription() / "engine-at-work")) << "the quit left the engine's mark";
  auto after = state();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->testing) << "the quit left the check's key";
  EXPECT_EQ(after->choice, formats::Choice::device);
  EXPECT_FALSE(transcribe::check::find_result(after->speeds, digest));
  EXPECT_TRUE(fs::exists(own_file()));

  const int results = times_logged("speed test: real-time factor");
  start();
  ASSERT_TRUE(e2e::eventually([&] { return times_logged("speed test: real-time factor") > results; }, 300s))
      << "the next start did not check the model again";
  EXPECT_EQ(times_logged("the last run ended while the speech engine worked"), 0);
  EXPECT_EQ(times_logged("never ended"), 0);
  after = state();
  ASSERT_TRUE(after);
  const auto result = transcribe::check::find_result(after->speeds, digest);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->could_not_run);
  // A check slower than real time (a very busy computer) deletes the model, as it must; one that
  // passed keeps it.
  if (result->passed) {
    EXPECT_TRUE(fs::exists(own_file())) << "the model was deleted";
  }
  ASSERT_TRUE(running());
  const int status = e2e::stop(velmor_, 10s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The program killed (SIGKILL) while its check runs inside the engine leaves the check's key and
// the engine's mark, as a crash would. One such end is not taken for the model's fault: the next
// start says the program closed unexpectedly, runs the check once more and keeps the model.
TEST_F(EngineFault, AKillDuringTheCheckRunsItOnceMoreAndKeepsTheModel) {
  const std::string digest = place_own_model(VELMOR_TEST_WHISPER_MODEL);
  ASSERT_FALSE(digest.empty());
  bool killed_inside = false;
  bool mark_left = false;
  for (int attempt = 0; attempt < 6 && !killed_inside; ++attempt) {
    owe_the_check();
    const bool working = start_until_the_check_works(digest);
    ::kill(velmor_, SIGKILL);
    (void)e2e::wait_exit(velmor_, 30s);
    velmor_ = -1;
    const auto left = state();
    killed_inside = working && left && left->testing == transcribe::check::pass_key(digest);
    mark_left = fs::exists(transcription() / "engine-at-work");
  }
  ASSERT_TRUE(killed_inside) << "the check always ended before the kill came";

  const int results = times_logged("speed test: real-time factor");
  const int loads = times_logged("the speech model whisper-test-model is loaded");
  start();
  ASSERT_TRUE(e2e::eventually([&] { return times_logged("speed test: real-time factor") > results; }, 300s))
      << "the check was not run again";
  EXPECT_GT(times_logged("the speech model whisper-test-model is loaded"), loads) << "the model was not kept";
  EXPECT_EQ(
      times_logged("the last speed test never ended: it runs once more before it is recorded as failed"), 1);
  EXPECT_EQ(times_logged("recorded as failed and not run again"), 0);
  // Killed inside the engine, the start also says the program closed unexpectedly.
  if (mark_left) {
    EXPECT_EQ(times_logged("the last run ended while the speech engine worked"), 1);
  }
  const auto after = state();
  ASSERT_TRUE(after);
  const auto result = transcribe::check::find_result(after->speeds, digest);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->could_not_run);
  // A check slower than real time (a very busy computer) deletes the model, as it must; one that
  // passed keeps it.
  if (result->passed) {
    EXPECT_EQ(after->choice, formats::Choice::device);
    EXPECT_TRUE(fs::exists(own_file())) << "one end inside the check deleted the model";
  }
  EXPECT_TRUE(e2e::eventually([&] { return !fs::exists(transcription() / "engine-at-work"); }, 10s));
  EXPECT_FALSE(fs::exists(transcription() / transcribe::kCheckNeverEndedFile));
  ASSERT_TRUE(running());
  const int status = e2e::stop(velmor_, 10s);
  velmor_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velmor
