// The speed test of the model in use and the check of the English model, with scripted engines
// whose passes move a manual clock, and the English speed sample the build makes.
#include "transcribe/speed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "transcribe/check.h"
#include "transcribe/model_checks.h"
#include "transcribe/state.h"
#include "transcribe/testing/model_fixture.h"
#include "transcribe/timeline.h"
#include "util/unicode.h"

namespace velmor::transcribe {
namespace {

namespace fs = std::filesystem;
using formats::Choice;
using formats::ModelServes;
using Problem = ProcessingProblem;
using testing::ModelRig;
using testing::seg_at;

// The first `count` of the reference's words.
std::string words_of(std::string_view reference, std::size_t count) {
  const auto words = check::match_words(reference);
  std::string text;
  for (std::size_t i = 0; i < count && i < words.size(); ++i) text += (i ? " " : "") + words[i];
  return text;
}

// The engine's passes: each takes `took_ms` on the clock and writes the next text.
void script_passes(ModelRig& rig, std::uint64_t took_ms, std::vector<std::string> texts) {
  rig.engine->on_transcribe = [&rig, took_ms, texts](std::size_t call, const testing::EngineCall&) {
    rig.clock.advance(std::chrono::milliseconds(took_ms));
    const std::string text = call < texts.size() ? texts[call] : std::string();
    return EngineResult<std::vector<Seg>>(std::vector<Seg>{seg_at(0, 1, text)});
  };
}

SampleClip seconds_of_audio(std::uint64_t seconds) { return std::vector<float>(seconds * 16'000, 0.0f); }

class SpeedTest : public testing::ModelFixture {
 protected:
  SpeedTest() {
    samples.english = [] { return seconds_of_audio(10); };
  }

  // The worker's order: the model in use checked, then tested.
  void check_and_test() {
    ASSERT_EQ(check_model_in_use(transcriber()), CheckOutcome::usable);
    transcriber().with_state(
        [](WorkingState& s) { s.activity = ModelActivity{ModelActivity::Kind::testing}; });
    speed_test(transcriber());
  }
  std::optional<formats::SpeedResult> result_of(const std::string& identity) {
    return check::find_result(saved().speeds, identity);
  }
};

TEST_F(SpeedTest, AMissingSampleFailsTheOfficialFile) {
  samples.english = english_sample_from(dir.path() / "resources" / "speed-sample.ogg");
  transcriber().with_state([](WorkingState& s) {
    s.model_present = true;
    s.stored.choice = Choice::device;
  });
  check_and_test();
  EXPECT_EQ(log.count("the speed test could not run: the speed sample is not in the bundle"), 1);
  EXPECT_EQ(problem(), Problem::load_failed);
  EXPECT_EQ(state(&WorkingState::problem_reason), std::nullopt);
  EXPECT_EQ(stored().choice, Choice::server);
  EXPECT_TRUE(stored().speeds.empty());
  EXPECT_FALSE(saved().testing);
  EXPECT_TRUE(state(&WorkingState::activity).none());
}

// The load's failure names what is wrong with the file; the user is told that reason, and a failure
// that says nothing of the model (a missing sample) leaves none.
TEST_F(SpeedTest, ARefusedOfficialFileFailsWithItsReason) {
  place_official("the own model");
  transcriber().with_state([](WorkingState& s) {
    s.model_present = true;
    s.stored.choice = Choice::device;
  });
  load_error = "a layer count is out of range";
  check_and_test();
  EXPECT_EQ(log.count("the speed test could not run: a layer count is out of range"), 1);
  EXPECT_EQ(problem(), Problem::load_failed);
  EXPECT_EQ(state(&WorkingState::problem_reason), ModelRefusal::dimensions);
  EXPECT_EQ(stored().choice, Choice::server);
  EXPECT_TRUE(fs::exists(official->models / official->file_name)) << "a failure deletes nothing";
}

TEST_F(SpeedTest, WithoutAModelInUseTheOwedTestEnds) {
  transcriber().with_state([](WorkingState& s) { s.activity = ModelActivity{ModelActivity::Kind::testing}; });
  speed_test(transcriber());
  EXPECT_TRUE(state(&WorkingState::activity).none());
  EXPECT_TRUE(stored().speeds.empty());
  EXPECT_FALSE(stored().testing);
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(SpeedTest, TheTestingKeyIsWrittenBeforeThePass) {
  use_found(whisper_model());
  std::optional<std::string> during;
  engine->on_transcribe = [&](std::size_t, const testing::EngineCall&) {
    during = saved().testing;
    return EngineResult<std::vector<Seg>>(std::vector<Seg>{});
  };
  check_and_test();
  EXPECT_EQ(during, check::pass_key(official_row.sha256));
  EXPECT_FALSE(saved().testing);
}

TEST_F(SpeedTest, AWhisperCppModelIsOnlyTimed) {
  use_found(whisper_model());
  script_passes(*this, 9'000, {"nothing like the reference"});
  check_and_test();
  const auto result = result_of(official_digest);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->passed);
  EXPECT_FALSE(result->wrong_text);
  EXPECT_DOUBLE_EQ(result->real_time_factor, 0.9);
  EXPECT_EQ(log.count("speed test: real-time factor 0.90 (9000 ms for 10000 ms of audio)"), 1);
  EXPECT_TRUE(stored().found);
  EXPECT_EQ(engine->calls.size(), 1u);
}

TEST_F(SpeedTest, FoundCoreMlModels) {
  struct Case {
    const char* name;
    std::uint64_t took_ms;
    std::size_t english_words;          // of the reference's 70
    std::optional<std::string> arabic;  // none: the speaker fails
    bool passed;
    bool wrong_text;
    std::optional<Problem> problem;
    int speaks;
  };
  const std::string arabic(check::kArabicReference);
  const std::vector<Case> cases = {
      {"fast and right", 9'000, 63, arabic, true, false, std::nullopt, 1},
      {"English 55 of 70 (0.79)", 9'000, 55, arabic, false, true, Problem::found_check_failed, 0},
      {"the speaker fails", 9'000, 70, std::nullopt, false, true, Problem::found_check_failed, 1},
      {"Arabic wrong", 9'000, 70, "كلام آخر تماما", false, true, Problem::found_check_failed, 1},
      {"too slow", 11'000, 70, arabic, false, false, Problem::found_too_slow, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig f;
    f.with_helper = true;
    int speaks = 0;
    f.samples.english = [] { return seconds_of_audio(10); };
    f.samples.speak = [&](const std::string& text, bool english) -> SampleClip {
      ++speaks;
      EXPECT_EQ(text, check::kArabicReference);
      EXPECT_FALSE(english);
      if (!c.arabic) return unexpected(std::string("say could not run: No such file or directory"));
      return seconds_of_audio(5);
    };
    script_passes(f, c.took_ms, {words_of(check::kEnglishReference, c.english_words), c.arabic.value_or("")});
    const auto model = f.whisperkit_model("openai_whisper-large-v3", ModelServes::arabic_and_english);
    f.use_found(model);
    ASSERT_EQ(check_model_in_use(f.transcriber()), CheckOutcome::usable);
    speed_test(f.transcriber());

    EXPECT_EQ(speaks, c.speaks);
    const auto result = check::find_result(f.saved().speeds, model.sha256);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->engine_id, check::kCoreMlPass);
    EXPECT_EQ(result->passed, c.passed);
    EXPECT_EQ(result->wrong_text, c.wrong_text);
    EXPECT_EQ(f.problem(), c.problem);
    EXPECT_EQ(f.stored().found.has_value(), c.passed);
    if (c.speaks == 1 && c.arabic) {
      ASSERT_EQ(f.engine->calls.size(), 2u);
      EXPECT_EQ(f.engine->calls[1].language, EngineLanguage::ar);
    }
    if (!c.arabic) {
      EXPECT_EQ(
          f.log.count("the Arabic check could not be spoken: say could not run: No such file or directory"),
          1);
    }
    if (c.wrong_text) {
      EXPECT_EQ(f.log.count("the large-v3 model wrote the wrong words for a known clip (English right: "), 1);
    }
  }
}

TEST_F(SpeedTest, ASlowOfficialFileIsDeleted) {
  place_official("a slow model");
  testing::write_text(folder / "models" / "ggml-large-v3-q5_0.bin.part", "half");
  transcriber().with_state([](WorkingState& s) {
    s.model_present = true;
    s.stored.choice = Choice::device;
  });
  script_passes(*this, 12'000, {"whatever"});
  check_and_test();
  const auto result = result_of(transcriber().facts().official.sha256);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->passed);
  EXPECT_EQ(stored().choice, Choice::server);
  EXPECT_TRUE(testing::names_in(folder / "models").empty());
  EXPECT_FALSE(state(&WorkingState::model_present));
  EXPECT_FALSE(engines().main);
}

// The run before ended while whisper.cpp worked with the model in use (an abort inside the
// library ends the whole program). The next start does not load it again before its check has run
// once more, and says why; the check's result lets the model back, and the mark goes.
TEST_F(SpeedTest, AStartAfterARunThatEndedInTheEngineChecksTheModelBeforeItIsUsed) {
  place_official("the own model");
  const std::string identity = official->sha256;
  const fs::path mark = folder / kEngineMarkFile;
  testing::write_text(mark, identity + "\n");
  formats::SpeedResult passed_long_ago = check::failed_result(identity);
  passed_long_ago.could_not_run = false;
  passed_long_ago.passed = true;
  transcriber().with_state([&](WorkingState& s) {
    s.model_present = true;
    s.stored.choice = Choice::device;
    s.stored.speeds = {passed_long_ago};
  });

  after_a_run_that_ended_in_the_engine(transcriber());
  EXPECT_EQ(problem(), Problem::engine_crashed);
  EXPECT_EQ(state(&WorkingState::activity).kind, ModelActivity::Kind::testing);
  EXPECT_FALSE(result_of(identity)) << "a start now has no result to run the model on";
  EXPECT_TRUE(fs::exists(mark)) << "a run that ends before the check owes it again";
  EXPECT_EQ(log.count("the last run ended while the speech engine worked: the model in use is checked again "
                      "before it is used"),
            1);

  script_passes(*this, 5'000, {"words"});
  speed_test(transcriber());
  const auto result = result_of(identity);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->passed);
  EXPECT_FALSE(problem());
  EXPECT_TRUE(state(&WorkingState::activity).none());
  EXPECT_FALSE(fs::exists(mark));
}

// A check that ended inside the engine is recorded as failed at the next start: that model is out
// of use already, so nothing more is owed and the mark goes.
TEST_F(SpeedTest, AStartAfterACheckThatEndedInTheEngineOwesNothingMore) {
  place_official("the own model");
  const std::string identity = official->sha256;
  const fs::path mark = folder / kEngineMarkFile;
  testing::write_text(mark, identity + "\n");
  transcriber().with_state([&](WorkingState& s) {
    s.model_present = true;
    s.stored.choice = Choice::device;
    s.stored.speeds = {check::failed_result(identity)};
  });
  after_a_run_that_ended_in_the_engine(transcriber());
  EXPECT_FALSE(problem());
  EXPECT_TRUE(state(&WorkingState::activity).none());
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(SpeedTest, AFoundModelOfTheOfficialBytesIsDroppedWithoutAProblem) {
  official_row.sha256 = official_digest = model::official_download(folder).sha256;
  auto model = whisper_model();
  model.sha256 = official_row.sha256;
  use_found(model);
  // The check trusts the stored digest while the size and time hold.
  script_passes(*this, 12'000, {"slow"});
  check_and_test();
  EXPECT_FALSE(stored().found);
  EXPECT_FALSE(problem());
  EXPECT_FALSE(state(&WorkingState::problem_model));
}

TEST_F(SpeedTest, ARecordingInterruptsTheTest) {
  use_found(whisper_model());
  for (bool engine_stops : {true, false}) {
    SCOPED_TRACE(engine_stops ? "the pass stops" : "a result comes back");
    engine->on_transcribe = [&](std::size_t, const testing::EngineCall&) -> EngineResult<std::vector<Seg>> {
      transcriber().with_state([](WorkingState& s) { s.recording_now.insert("meeting"); });
      if (engine_stops) return tl::unexpected(EngineError::stopped());
      return std::vector<Seg>{seg_at(0, 1, "done")};
    };
    check_and_test();
    EXPECT_TRUE(stored().speeds.empty());
    EXPECT_FALSE(saved().testing);
    EXPECT_EQ(state(&WorkingState::activity).kind, ModelActivity::Kind::testing) << "still owed";
    EXPECT_TRUE(stored().found);
    transcriber().with_state([](WorkingState& s) { s.recording_now.clear(); });
  }
  EXPECT_EQ(log.count("the speed test was interrupted by a recording: it runs again after the call"), 2);
}

// The user quits while the check of the downloaded model runs: the pass answers that it was
// stopped, or fails on its way out. Neither says anything of the model: nothing is recorded, the
// model and the choice stay, the check is owed again, and the engine's mark is gone.
TEST_F(SpeedTest, AQuitCutsTheTestShortAndItRunsAgainAtTheNextStart) {
  place_official("the own model");
  transcriber().with_state([&](WorkingState& s) {
    s.model_present = true;
    s.stored.choice = Choice::device;
  });
  const fs::path noted = folder / kCheckNeverEndedFile;
  testing::write_text(noted, check::pass_key(official->sha256) + "\n");
  for (bool engine_stops : {true, false}) {
    SCOPED_TRACE(engine_stops ? "the pass stops" : "the pass fails");
    bool marked = false;
    engine->on_transcribe = [&](std::size_t, const testing::EngineCall&) -> EngineResult<std::vector<Seg>> {
      marked = fs::exists(folder / kEngineMarkFile);
      transcriber().stop_work();
      if (engine_stops) return tl::unexpected(EngineError::stopped());
      return tl::unexpected(EngineError::pass("Failed to run the decoder."));
    };
    transcriber().with_state(
        [](WorkingState& s) { s.activity = ModelActivity{ModelActivity::Kind::testing}; });
    speed_test(transcriber());
    EXPECT_TRUE(marked) << "the pass runs marked";
    EXPECT_FALSE(fs::exists(folder / kEngineMarkFile));
    EXPECT_TRUE(saved().speeds.empty());
    EXPECT_FALSE(saved().testing);
    EXPECT_EQ(saved().choice, Choice::device);
    EXPECT_FALSE(problem());
    EXPECT_TRUE(fs::exists(official->models / official->file_name));
    EXPECT_EQ(state(&WorkingState::activity).kind, ModelActivity::Kind::testing) << "still owed";
    EXPECT_TRUE(fs::exists(noted)) << "an earlier end is still owed its check";
  }
  EXPECT_EQ(log.count("the speed test could not run"), 0);
}

// The check that a run before never ended has its result: nothing is owed for that end any more.
TEST_F(SpeedTest, AResultClearsTheNoteOfACheckThatNeverEnded) {
  place_official("the own model");
  transcriber().with_state([&](WorkingState& s) {
    s.model_present = true;
    s.stored.choice = Choice::device;
  });
  const fs::path noted = folder / kCheckNeverEndedFile;
  testing::write_text(noted, check::pass_key(official->sha256) + "\n");
  script_passes(*this, 5'000, {"words"});
  check_and_test();
  ASSERT_TRUE(result_of(official->sha256));
  EXPECT_FALSE(fs::exists(noted));
}

TEST_F(SpeedTest, AModelReplacedDuringTheTestIsNotGivenUp) {
  use_found(whisper_model());
  auto other = whisper_model();
  other.path = home / "other.bin";
  engine->on_transcribe = [&](std::size_t, const testing::EngineCall&) {
    clock.advance(std::chrono::milliseconds(20'000));
    transcriber().with_state([&](WorkingState& s) { s.stored.found = other; });
    return EngineResult<std::vector<Seg>>(std::vector<Seg>{});
  };
  check_and_test();
  ASSERT_TRUE(result_of(official_digest));
  EXPECT_FALSE(result_of(official_digest)->passed);
  EXPECT_EQ(stored().found, other);
  EXPECT_FALSE(problem());
}

TEST_F(SpeedTest, AFoundModelThatCannotLoadIsGivenUp) {
  use_found(whisper_model());
  load_error = "the model could not be loaded: bad file";
  check_and_test();
  EXPECT_EQ(log.count("the speed test could not run: the model could not be loaded: bad file"), 1);
  EXPECT_EQ(problem(), Problem::found_failed);
  EXPECT_FALSE(stored().found);
  EXPECT_TRUE(stored().speeds.empty());
}

// ---- the English model's check ----

class EnglishCheck : public testing::ModelFixture {
 protected:
  EnglishCheck() {
    with_helper = true;
    samples.english = [this] { return sample(); };
    model = whisperkit_model("whisperkit-en", ModelServes::english);
    use_english(model);
  }
  formats::ChosenModel model;
  std::function<SampleClip()> sample = [] { return seconds_of_audio(10); };
};

TEST(EnglishCheckRun, Outcomes) {
  struct Case {
    const char* name;
    std::uint64_t took_ms;
    std::size_t words;
    bool passed;
    bool wrong_text;
    std::optional<Problem> problem;
  };
  for (const auto& c : {
           Case{"9 s for 10 s, 90% right", 9'000, 63, true, false, std::nullopt},
           Case{"70% right", 9'000, 49, false, true, Problem::found_check_failed},
           Case{"slower than the sample", 10'001, 70, false, false, Problem::found_too_slow},
       }) {
    SCOPED_TRACE(c.name);
    ModelRig f;
    f.with_helper = true;
    f.samples.english = [] { return seconds_of_audio(10); };
    const auto model = f.whisperkit_model("whisperkit-en", ModelServes::english);
    f.use_english(model);
    script_passes(f, c.took_ms, {words_of(check::kEnglishReference, c.words)});
    std::optional<std::string> during;
    const auto scripted = f.engine->on_transcribe;
    f.engine->on_transcribe = [&](std::size_t call, const testing::EngineCall& given) {
      during = f.saved().testing;
      EXPECT_TRUE(f.state(&WorkingState::english_check));
      return scripted(call, given);
    };

    EXPECT_EQ(check_english_run(f.transcriber()), WorkerStep::again);
    EXPECT_EQ(during, check::pass_key(model.sha256));
    EXPECT_FALSE(f.saved().testing);
    EXPECT_FALSE(f.state(&WorkingState::english_check));
    EXPECT_FALSE(f.transcriber().worker_busy()->load());
    const auto result = check::find_result(f.saved().speeds, model.sha256);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->passed, c.passed);
    EXPECT_EQ(result->wrong_text, c.wrong_text);
    EXPECT_EQ(f.problem(), c.problem);
    EXPECT_EQ(f.stored().english.has_value(), c.passed);
    const bool ready = f.transcriber().with_state(
        [&](const WorkingState& s) { return english_route_ready(f.transcriber().facts(), s); });
    EXPECT_EQ(ready, c.passed);
    if (c.words == 49) {
      EXPECT_EQ(f.log.count("the English model wrote the wrong words for the check's sample (70% right)"), 1);
    }
  }
}

TEST_F(EnglishCheck, ARecordingInterruptsTheCheck) {
  for (bool engine_stops : {true, false}) {
    SCOPED_TRACE(engine_stops ? "the pass stops" : "a result comes back");
    engine->on_transcribe = [&](std::size_t, const testing::EngineCall&) -> EngineResult<std::vector<Seg>> {
      transcriber().with_state([](WorkingState& s) { s.recording_now.insert("meeting"); });
      if (engine_stops) return tl::unexpected(EngineError::stopped());
      return std::vector<Seg>{seg_at(0, 1, std::string(check::kEnglishReference))};
    };
    EXPECT_EQ(check_english_run(transcriber()), WorkerStep::again);
    EXPECT_TRUE(stored().speeds.empty());
    EXPECT_FALSE(saved().testing);
    EXPECT_EQ(stored().english, model);
    transcriber().with_state([](WorkingState& s) { s.recording_now.clear(); });
  }
  EXPECT_EQ(log.count("the English model's check was interrupted: it runs again later"), 2);
}

TEST_F(EnglishCheck, TheInstallHoldSkipsTheStep) {
  transcriber().set_install_hold_probe([] { return true; });
  EXPECT_EQ(check_english_run(transcriber()), WorkerStep::idle);
  EXPECT_FALSE(transcriber().worker_busy()->load());
  EXPECT_FALSE(saved().testing);
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(EnglishCheck, AMissingSampleFailsTheModel) {
  sample = english_sample_from(dir.path() / "nowhere.ogg");
  EXPECT_EQ(check_english_run(transcriber()), WorkerStep::again);
  EXPECT_EQ(log.count("the English model could not run its check: the model could not be loaded: "
                      "the speed sample is not in the bundle"),
            1);
  const auto result = check::find_result(saved().speeds, model.sha256);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->could_not_run);
  EXPECT_EQ(problem(), Problem::found_failed);
  EXPECT_FALSE(stored().english);
}

TEST_F(EnglishCheck, AModelThatChangedIsGivenUpByItsCheck) {
  fs::remove(model.path / "MelSpectrogram.mlmodelc" / "coremldata.bin");
  EXPECT_EQ(check_english_run(transcriber()), WorkerStep::again);
  EXPECT_EQ(problem(), Problem::found_changed);
  EXPECT_TRUE(stored().speeds.empty()) << "its check never ran";
  EXPECT_EQ(log.count("the English model's check was interrupted: it runs again later"), 1);
}

// ---- the speed sample the build makes ----

TEST(SpeedSample, TheBuildSpeaksTheReferenceText) {
  std::ifstream text_file(VELMOR_SPEED_TEXT);
  std::stringstream text;
  text << text_file.rdbuf();
  EXPECT_EQ(unicode::trim(text.str()), check::kEnglishReference);

  auto clip = english_sample_from(VELMOR_SPEED_SAMPLE)();
  ASSERT_TRUE(clip) << clip.error();
  // The reference spoken at an ordinary pace: well over ten seconds, under a minute, not silence.
  EXPECT_GT(clip->size(), 10u * 16'000);
  EXPECT_LT(clip->size(), 60u * 16'000);
  EXPECT_TRUE(std::any_of(clip->begin(), clip->end(), [](float s) { return s > 0.05f || s < -0.05f; }));
}

}  // namespace
}  // namespace velmor::transcribe
