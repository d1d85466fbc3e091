// Scenario: the real program with whisper.cpp models that end a run. The rig's stack (Xvfb with
// openbox, D-Bus, an unlocked gnome-keyring, PulseAudio, the devserver), the development account
// signed in and the first run done; the build's generated model, or an all-f32 one made by its
// generator, lies in the program's own models folder, named as the program's own model by the
// development build's VELMOR_TEST_SPEECH_MODEL. No call is needed: at start the program owes the
// model its check, and that check loads the model and runs a pass over the speed sample.
// - An all-f32 model, which the library loads and then aborts the whole program on in its first
//   pass: the program refuses it before the library sees it, and goes on.
// - A run that ended while the engine worked (the mark "engine-at-work" names the model): the
//   start checks the model again before it is used, says why, and the mark goes once the check
//   has its result.
// Everything started is stopped by its pid; the rig removes its folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

  void start() {
    velmor_ = start_velmor(true, {{"VELMOR_TEST_SPEECH_MODEL", own_model_}}).pid;
    ASSERT_GT(velmor_, 0);
  }
  bool logged(const std::string& line) const {
    return e2e::read_text(scenario_->program_log()).find(line) != std::string::npos;
  }
  bool running() const { return ::waitpid(velmor_, nullptr, WNOHANG) == 0; }
  fs::path transcription() const { return data_ / "transcribe"; }

  std::string own_model_;
};

TEST_F(EngineFault, AnAllF32ModelIsRefusedBeforeTheLibraryAndTheProgramGoesOn) {
  const fs::path f32 = root_ / "whisper-f32-model.bin";
  const std::string make =
      std::string("'") + VELMOR_TEST_WHISPER_MODEL_TOOL + "' '" + f32.string() + "' --f32";
  ASSERT_EQ(std::system(make.c_str()), 0);
  place_own_model(f32);
  // No result yet: the start owes the model its check, as after its download.
  formats::Stored stored;
  stored.choice = formats::Choice::device;
  transcribe::save_state(transcription(), stored);

  start();
  ASSERT_TRUE(e2e::eventually(
      [&] {
        return logged(
                   "the speed test could not run: the model could not be loaded: Failed to create a new "
                   "whisper context.") ||
               !running();
      },
      300s))
      << "the check never ran";
  ASSERT_TRUE(running()) << "the model ended the program";
  EXPECT_FALSE(fs::exists(transcription() / "engine-at-work"));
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

}  // namespace
}  // namespace velmor
