#include "transcribe/whisper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transcribe/testing/fake_priority.h"
#include "transcribe/testing/scripted_backend.h"

namespace velmor::transcribe::whisper {
namespace {

using testing::BackendScript;
using testing::CountingPriority;
using testing::kScriptedEot;
using testing::ScriptedBackend;
using testing::ScriptedSegment;
using testing::ScriptedToken;

struct Rig {
  std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
  CountingPriority priority;
  WhisperEngine engine{"large-v3", std::make_shared<ScriptedBackend>(script), 4, priority};
  std::vector<float> audio = std::vector<float>(16000, 0.1f);
};

const StopCheck kNever = [] { return false; };

TEST(WhisperThreads, HalfTheProcessorsFromOneToEight) {
  struct Case {
    long processors;
    int want;
  };
  for (auto [processors, want] :
       {Case{1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 3}, {15, 7}, {16, 8}, {64, 8}, {0, 2}, {-1, 2}}) {
    EXPECT_EQ(thread_count(processors), want) << processors << " processors";
  }
}

TEST(WhisperThreads, APassGetsNoMoreThreadsThanIdleProcessors) {
  struct Case {
    long processors;
    std::optional<double> idle;
    int want;
  };
  for (auto [processors, idle, want] : {
           Case{8, std::nullopt, 4},  // idleness unknown: the most
           {8, 8.0, 4},               // an idle machine: half its processors
           {8, 5.0, 4},
           {8, 3.9, 3},  // rounded down: a thread never waits for a processor
           {8, 2.0, 2},
           {8, 1.2, 1},
           {8, 0.3, 1},  // a busy machine: one thread, as the pass would cost alone
           {8, 0.0, 1},
           {8, -0.5, 1},
           {16, 16.0, 8},
           {16, 5.5, 5},
           {64, 40.0, 8},
           {2, 2.0, 1},
           {0, std::nullopt, 2},
           {0, 0.5, 1},
       }) {
    EXPECT_EQ(threads_for_pass(processors, idle), want)
        << processors << " processors, " << (idle ? std::to_string(*idle) : "unknown") << " idle";
  }
}

TEST(WhisperThreads, EveryPassAsksForItsThreadsUpToTheMost) {
  auto script = std::make_shared<BackendScript>();
  CountingPriority priority;
  std::vector<int> answers{3, 1, 9, 0};
  std::size_t asked = 0;
  WhisperEngine engine(
      "large-v3", std::make_shared<ScriptedBackend>(script), 4,
      [&] { return answers[asked++ % answers.size()]; }, priority);
  const std::vector<float> audio(16000, 0.1f);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(engine.transcribe(audio, EngineLanguage::en, kNever).has_value());
  ASSERT_EQ(script->runs.size(), 4u);
  const int want[] = {3, 1, 4, 1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(script->runs[i].n_threads, want[i]) << "pass " << i;
  ASSERT_TRUE(engine.detect_language(audio).has_value());
  ASSERT_EQ(script->mel_threads.size(), 1u);
  EXPECT_EQ(script->mel_threads.back(), 3);
  EXPECT_EQ(engine.threads(), 4);
}

TEST(WhisperEngine, AnswersItsNameAndProviderAndServesBothLanguages) {
  Rig rig;
  EXPECT_EQ(rig.engine.model_name(), "large-v3");
  EXPECT_EQ(rig.engine.provider(), "whisper.cpp");
  EXPECT_EQ(engine_identity(rig.engine), "whisper.cpp/large-v3");
  EXPECT_TRUE(rig.engine.serves_language(Language::ar));
  EXPECT_TRUE(rig.engine.serves_language(Language::en));
  EXPECT_TRUE(rig.engine.tells_languages_apart());
  EXPECT_TRUE(rig.engine.warm_up(kNever).has_value());
  rig.engine.shutdown();
  EXPECT_EQ(rig.priority.lowerings, 0);
}

TEST(WhisperEngine, SetsTheRunParameters) {
  Rig rig;
  struct Case {
    EngineLanguage language;
    const char* want;
  };
  for (auto [language, want] :
       {Case{EngineLanguage::ar, "ar"}, {EngineLanguage::en, "en"}, {EngineLanguage::automatic, "auto"}}) {
    ASSERT_TRUE(rig.engine.transcribe(rig.audio, language, kNever).has_value());
    const auto& run = rig.script->runs.back();
    EXPECT_EQ(run.language, want);
    EXPECT_EQ(run.n_threads, 4);
    EXPECT_EQ(run.best_of, 5);
    EXPECT_TRUE(run.no_context && run.suppress_blank && run.suppress_nst);
    EXPECT_FALSE(run.translate || run.print_special || run.print_progress || run.print_realtime ||
                 run.print_timestamps);
    ASSERT_NE(run.abort, nullptr);
  }
  EXPECT_EQ(rig.priority.lowerings, 3);
  EXPECT_EQ(rig.priority.restores, 3);
}

TEST(WhisperEngine, StopAtOnceAnswersStoppedWithoutLoweringPriority) {
  Rig rig;
  auto result = rig.engine.transcribe(rig.audio, EngineLanguage::en, [] { return true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::stopped());
  EXPECT_EQ(rig.priority.lowerings, 0);
  EXPECT_TRUE(rig.script->runs.empty());
}

TEST(WhisperEngine, StopWhileComputingRestoresPriorityOnceAndEndsTheRun) {
  Rig rig;
  std::atomic<bool> stop_now{false};
  bool restored_before_run_ended = false;
  rig.script->during_full = [&](const std::atomic<bool>& abort) {
    stop_now = true;
    // The library's abort check: the run keeps computing until the watcher sets the flag.
    while (!abort.load()) std::this_thread::yield();
    // The watcher restores right after it sets the flag, while the run is still inside the library.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rig.priority.lowered_now && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    restored_before_run_ended = !rig.priority.lowered_now;
  };
  auto result = rig.engine.transcribe(rig.audio, EngineLanguage::ar, [&] { return stop_now.load(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, EngineError::Stopped);
  EXPECT_TRUE(restored_before_run_ended);
  EXPECT_EQ(rig.priority.lowerings, 1);
  EXPECT_EQ(rig.priority.restores, 1);
}

TEST(WhisperEngine, StopAfterTheComputeButBeforeTheWatcherEndedIsStillAStop) {
  Rig rig;
  std::mutex mutex;
  std::condition_variable changed;
  int questions = 0;
  bool computed = false;
  rig.script->segments = {{"hello", 0, 100, {{1, -0.5f}}}};
  // The run finishes while the watcher is inside its first question, which then answers true.
  rig.script->during_full = [&](const std::atomic<bool>&) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return questions >= 2; });
    computed = true;
    changed.notify_all();
  };
  auto should_stop = [&] {
    std::unique_lock lock(mutex);
    if (++questions == 1) return false;  // the engine's own question before the run
    changed.notify_all();
    changed.wait(lock, [&] { return computed; });
    return true;
  };
  auto result = rig.engine.transcribe(rig.audio, EngineLanguage::en, should_stop);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, EngineError::Stopped);
  EXPECT_EQ(rig.priority.lowerings, 1);
  EXPECT_EQ(rig.priority.restores, 1);
}

TEST(WhisperEngine, ReadsSegments) {
  Rig rig;
  rig.script->lang_id = 0;  // en
  rig.script->segments = {
      {" Hello there \n", 0, 150, {{50363, -0.1f}, {10, -0.5f}, {20, -1.5f}, {kScriptedEot, -9.f}}},
      {"  \t\n", 150, 200, {{10, -0.2f}}},                           // blank: dropped
      {std::nullopt, 200, 250, {}},                                  // null text: dropped
      {"[music]", 250, 300, {{kScriptedEot, -1.f}, {50400, -2.f}}},  // special tokens only
      {"caf\xc3", 300, 312, {{5, -0.25f}}},                          // ill-formed UTF-8
  };
  auto result = rig.engine.transcribe(rig.audio, EngineLanguage::automatic, kNever);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 3u);
  const auto& first = (*result)[0];
  EXPECT_EQ(first.text, "Hello there");
  EXPECT_DOUBLE_EQ(first.start, 0.0);
  EXPECT_DOUBLE_EQ(first.end, 1.5);
  ASSERT_TRUE(first.avg_logprob.has_value());
  EXPECT_DOUBLE_EQ(*first.avg_logprob, (-0.5 + -1.5) / 2);  // 50363 and the end-of-text do not count
  EXPECT_EQ(first.language, Language::en);
  EXPECT_FALSE(first.recovered);
  EXPECT_EQ((*result)[1].text, "[music]");
  EXPECT_FALSE((*result)[1].avg_logprob.has_value());
  EXPECT_EQ((*result)[2].text, "caf\xef\xbf\xbd");
  EXPECT_DOUBLE_EQ((*result)[2].end, 3.12);
}

TEST(WhisperEngine, LanguageOfTheSegments) {
  struct Case {
    int lang_id;
    EngineLanguage asked;
    std::optional<Language> want;
  };
  for (auto [lang_id, asked, want] : {Case{0, EngineLanguage::automatic, Language::en},
                                      {5, EngineLanguage::automatic, Language::ar},
                                      {6, EngineLanguage::automatic, std::nullopt},
                                      {-1, EngineLanguage::automatic, std::nullopt},
                                      {6, EngineLanguage::ar, Language::ar},
                                      {0, EngineLanguage::ar, Language::en}}) {
    Rig rig;
    rig.script->lang_id = lang_id;
    rig.script->segments = {{"text", 0, 10, {}}};
    auto result = rig.engine.transcribe(rig.audio, asked, kNever);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->at(0).language, want) << "lang id " << lang_id;
  }
}

TEST(WhisperEngine, FailuresOfAPass) {
  struct Case {
    int code;
    bool state_fails;
    bool empty;
    std::string want;
  };
  for (const auto& c :
       {Case{0, true, false, "Failed to create a new whisper context."},
        Case{0, false, true, "Input sample buffer was empty."},
        Case{-6, false, false, "Failed to run the encoder."},
        Case{-8, false, false, "Failed to run the decoder."},
        Case{-9, false, false, "Failed to run the decoder."},
        Case{-2, false, false, "Failed to calculate the spectrogram for some reason."},
        Case{-7, false, false, "Generic whisper error. Varies depending on the function. Error code: -7"},
        Case{7, false, false, "Generic whisper error. Varies depending on the function. Error code: 7"}}) {
    Rig rig;
    rig.script->full_code = c.code;
    rig.script->state_fails = c.state_fails;
    std::vector<float> none;
    auto result =
        rig.engine.transcribe(c.empty ? std::span<const float>(none) : rig.audio, EngineLanguage::en, kNever);
    ASSERT_FALSE(result.has_value()) << c.want;
    EXPECT_EQ(result.error(), EngineError::pass(c.want));
    EXPECT_EQ(result.error().message(), "the pass failed: " + c.want);
    EXPECT_EQ(rig.priority.restores, 1) << c.want;
  }
}

// A broken model writes words with scores that are not numbers: that pass failed. Special tokens
// do not count, as in the average.
TEST(WhisperEngine, ScoresThatAreNotNumbersFailThePassAndTheDetection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<ScriptedToken> tokens;
    bool fails;
  };
  for (const auto& c : {Case{{{1, nan}}, true}, Case{{{1, -0.5f}, {2, -inf}}, true}, Case{{{1, inf}}, true},
                        Case{{{1, -0.5f}, {kScriptedEot + 5, nan}}, false}}) {
    Rig rig;
    rig.script->segments = {{"fine", 0, 10, {{1, -0.1f}}}, {"a a a", 10, 20, c.tokens}};
    auto result = rig.engine.transcribe(rig.audio, EngineLanguage::en, kNever);
    EXPECT_EQ(result.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(result.error(), EngineError::pass("the model's scores are not numbers"));
    }
    EXPECT_EQ(rig.priority.restores, 1);
  }
  for (float broken : {nan, inf}) {
    Rig rig;
    rig.script->probabilities = {0.7f, 0.01f, broken, 0.03f, 0.04f, 0.15f, 0.05f};
    auto result = rig.engine.detect_language(rig.audio);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EngineError::pass("the model's scores are not numbers"));
    EXPECT_EQ(rig.priority.restores, 1);
  }
}

TEST(WhisperEngine, LanguageProbabilitiesHoldEveryCodeAndNeverAskTheStopCheck) {
  Rig rig;
  rig.script->probabilities = {0.7f, 0.01f, 0.02f, 0.03f, 0.04f, 0.15f, 0.05f};
  bool asked = false;
  auto result = rig.engine.language_probabilities(rig.audio, [&] { return asked = true; });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(asked);
  EXPECT_EQ(result->size(), testing::kScriptedCodes.size());
  EXPECT_NEAR(result->at("en"), 0.7, 1e-6);
  EXPECT_NEAR(result->at("ar"), 0.15, 1e-6);
  double sum = 0;
  for (const auto& [code, p] : *result) sum += p;
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_EQ(rig.script->mel_threads, std::vector<int>{4});
  EXPECT_EQ(rig.priority.lowerings, 1);
  EXPECT_EQ(rig.priority.restores, 1);
}

TEST(WhisperEngine, FailuresOfLanguageDetection) {
  struct Case {
    bool state_fails;
    int mel;
    int detect;
    std::string want;
    bool empty = false;
  };
  for (const auto& c :
       {Case{false, 0, 0, "Input sample buffer was empty.", true},
        Case{true, 0, 0, "Failed to create a new whisper context."},
        Case{false, -1, 0, "Failed to calculate the spectrogram for some reason."},
        Case{false, 2, 0, "Generic whisper error. Varies depending on the function. Error code: 2"},
        Case{false, 0, -6, "Generic whisper error. Varies depending on the function. Error code: -6"}}) {
    Rig rig;
    rig.script->state_fails = c.state_fails;
    rig.script->mel_code = c.mel;
    rig.script->detect_code = c.detect;
    std::vector<float> none;
    auto result = rig.engine.detect_language(c.empty ? std::span<const float>(none) : rig.audio);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EngineError::pass(c.want));
    EXPECT_EQ(rig.priority.restores, 1);
    if (c.empty) {
      EXPECT_TRUE(rig.script->mel_threads.empty()) << "the spectrogram was asked for no audio";
    }
  }
}

TEST(EngineError, Texts) {
  EXPECT_EQ(EngineError::stopped().message(), "stopped");
  EXPECT_EQ(EngineError::load("x").message(), "the model could not be loaded: x");
  EXPECT_EQ(EngineError::pass("y").message(), "the pass failed: y");
  EXPECT_EQ(EngineError::english_only("ar").message(), "an English-only model heard ar");
}

TEST(WhisperLoad, ABuildWithoutTheLibrarySaysSo) {
  // The configure's decision, not the library's own define, tells what this build carries.
  ASSERT_EQ(built_in(), static_cast<bool>(VELMOR_TEST_WHISPER_BUILT_IN));
  auto engine = load_engine("/nonexistent/model.bin", "large-v3");
  ASSERT_FALSE(engine.has_value());
  if (!built_in())
    EXPECT_EQ(engine.error(), "this build has no whisper.cpp");
  else
    EXPECT_NE(engine.error(), "this build has no whisper.cpp");
}

}  // namespace
}  // namespace velmor::transcribe::whisper
