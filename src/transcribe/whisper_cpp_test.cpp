// The engine on the real whisper.cpp library, with the generated model (random weights: the words
// are random tokens, only the shape of the answers can be checked). One thread per call but in the
// test of concurrent passes: with more, a loaded machine stretches a pass from about a second to
// over a minute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "transcribe/model_refusal.h"
#include "transcribe/testing/fake_priority.h"
#include "transcribe/whisper.h"
#include "transcribe/whisper_cpp_check.h"
#include "util/testing/temp_dir.h"

namespace velmor::transcribe::whisper {
namespace {

namespace fs = std::filesystem;

const StopCheck kNeverStop = [] { return false; };

// Deterministic noise of about 0.1 amplitude, `seconds` long at 16 kHz.
std::vector<float> noise(double seconds) {
  std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
  std::uint32_t x = 12345;
  for (auto& s : audio) {
    x = x * 1664525u + 1013904223u;
    s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.2f;
  }
  return audio;
}

struct Engine {
  testing::CountingPriority priority;
  std::shared_ptr<WhisperEngine> engine;

  explicit Engine(int threads = 1) {
    auto backend = open_whisper_cpp(VELMOR_TEST_WHISPER_MODEL);
    if (!backend)
      ADD_FAILURE() << backend.error();
    else
      engine = std::make_shared<WhisperEngine>("test-model", std::move(*backend), threads, priority);
  }
};

// The library times segments within its 30 s window even past shorter audio; the track run cuts
// them at the chunk's end.
void expect_timed(const std::vector<Seg>& segments, double seconds) {
  ASSERT_FALSE(segments.empty());
  for (const auto& seg : segments) {
    EXPECT_FALSE(seg.text.empty());
    EXPECT_LE(0.0, seg.start);
    EXPECT_LE(seg.start, seg.end);
    EXPECT_LE(seg.end, std::max(seconds, 30.0) + 0.01);
    EXPECT_FALSE(seg.recovered);
  }
}

TEST(WhisperCpp, TheGeneratedModelPassesTheFileCheckAndLoads) {
  EXPECT_EQ(model_file_fault(VELMOR_TEST_WHISPER_MODEL), std::nullopt);
  auto engine = load_engine(VELMOR_TEST_WHISPER_MODEL, "test-model");
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ((*engine)->provider(), "whisper.cpp");
  EXPECT_EQ((*engine)->model_name(), "test-model");
}

TEST(WhisperCpp, LanguageDetectionGivesEveryLanguageAProbabilitySummingToOne) {
  Engine rig;
  ASSERT_TRUE(rig.engine);
  auto result = rig.engine->detect_language(noise(2));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->size(), 100u);  // every language of the library
  EXPECT_TRUE(result->contains("en"));
  EXPECT_TRUE(result->contains("ar"));
  double sum = 0;
  for (const auto& [code, p] : *result) {
    EXPECT_GE(p, 0.0) << code;
    sum += p;
  }
  EXPECT_NEAR(sum, 1.0, 1e-3);
  EXPECT_EQ(rig.priority.restores.load(), 1);
}

TEST(WhisperCpp, EmptyAudioIsAFailedDetectionNotACrash) {
  Engine rig;
  ASSERT_TRUE(rig.engine);
  auto result = rig.engine->detect_language({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::pass("Input sample buffer was empty."));
  EXPECT_EQ(rig.priority.restores.load(), 1);
}

TEST(WhisperCpp, TranscriptionGivesTimedSegmentsInTheLanguageAskedOrHeard) {
  Engine rig;
  ASSERT_TRUE(rig.engine);
  const auto audio = noise(3);
  for (auto language : {EngineLanguage::en, EngineLanguage::ar, EngineLanguage::automatic}) {
    auto result = rig.engine->transcribe(audio, language, kNeverStop);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    expect_timed(*result, 3);
    const auto& heard = result->front().language;
    if (language == EngineLanguage::en) {
      EXPECT_EQ(heard, Language::en);
    }
    if (language == EngineLanguage::ar) {
      EXPECT_EQ(heard, Language::ar);
    }
    for (const auto& seg : *result) EXPECT_EQ(seg.language, heard);
  }
}

TEST(WhisperCpp, ShortAndSilentAudioTranscribeWithoutAFailure) {
  Engine rig;
  ASSERT_TRUE(rig.engine);
  for (double seconds : {0.1, 31.0}) {
    std::vector<float> audio =
        seconds < 1 ? noise(seconds) : std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
    auto result = rig.engine->transcribe(audio, EngineLanguage::en, kNeverStop);
    ASSERT_TRUE(result.has_value()) << seconds << " s: " << result.error().message();
    for (const auto& seg : *result) {
      EXPECT_LE(seg.start, seg.end);
      EXPECT_LE(seg.end, std::max(seconds, 30.0) + 0.01);
    }
  }
}

TEST(WhisperCpp, AStopDuringThePassEndsItAsStopped) {
  Engine rig;
  ASSERT_TRUE(rig.engine);
  std::atomic<int> asked{0};
  // The first ask, before the pass, goes on; the watcher's first ask stops it.
  auto result = rig.engine->transcribe(noise(60), EngineLanguage::en, [&] { return asked++ > 0; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::stopped());
  EXPECT_EQ(rig.priority.restores.load(), 1);
}

TEST(WhisperCpp, TwoPassesAtOnceOnOneModelAnswerAsOneAlone) {
  Engine rig;
  ASSERT_TRUE(rig.engine);
  const auto audio = noise(4);
  auto alone = rig.engine->transcribe(audio, EngineLanguage::en, kNeverStop);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  EngineResult<std::vector<Seg>> first, second;
  std::thread other([&] { second = rig.engine->transcribe(audio, EngineLanguage::en, kNeverStop); });
  first = rig.engine->transcribe(audio, EngineLanguage::en, kNeverStop);
  other.join();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *alone);
  EXPECT_EQ(*second, *alone);
}

// The program runs each pass on several threads of the library's own, and two passes may share one
// model: run so under ThreadSanitizer, the engine's flags, watcher and priority are seen beside the
// library's worker threads. Short audio keeps a loaded machine's pass short.
//
// The library is not built with ThreadSanitizer and its threads meet at OpenMP barriers that the
// sanitizer cannot see, so the copies the library makes between them read as races. Under it the
// test runs only in an entry of its own (WhisperCppThreads.TwoPassesAtOnce) that leaves the
// library's copies out (ignore_interceptors_accesses) and checks the rest: the engine's own code
// on every thread.
#if defined(__SANITIZE_THREAD__)
#define VELMOR_IN_ITS_OWN_TSAN_ENTRY(name) DISABLED_##name
#else
#define VELMOR_IN_ITS_OWN_TSAN_ENTRY(name) name
#endif
TEST(WhisperCpp, VELMOR_IN_ITS_OWN_TSAN_ENTRY(TwoPassesAtOnceOnSeveralThreadsEachAnswerAsOneAlone)) {
  Engine rig(2);
  ASSERT_TRUE(rig.engine);
  ASSERT_EQ(rig.engine->threads(), 2);
  const auto audio = noise(1);
  auto alone = rig.engine->transcribe(audio, EngineLanguage::en, kNeverStop);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  EngineResult<std::vector<Seg>> first, second;
  EngineResult<LanguageProbabilities> heard;
  std::thread other([&] { second = rig.engine->transcribe(audio, EngineLanguage::en, kNeverStop); });
  std::thread detect([&] { heard = rig.engine->detect_language(audio); });
  first = rig.engine->transcribe(audio, EngineLanguage::en, kNeverStop);
  other.join();
  detect.join();
  ASSERT_TRUE(first.has_value() && second.has_value() && heard.has_value());
  EXPECT_EQ(*first, *alone);
  EXPECT_EQ(*second, *alone);
  EXPECT_EQ(rig.priority.restores.load(), 4);
}

// A copy of the generated model with `edit` applied, in a folder of its own.
class BrokenModel {
 public:
  explicit BrokenModel(const std::function<void(std::string&)>& edit) {
    std::string bytes = velmor::testing::read_text(VELMOR_TEST_WHISPER_MODEL);
    edit(bytes);
    std::ofstream(path(), std::ios::binary) << bytes;
  }
  fs::path path() const { return dir_.path() / "model.bin"; }

 private:
  velmor::testing::TempDir dir_;
};

// Where the parts of the generated model begin.
constexpr std::size_t kHeader = 4;
constexpr std::size_t kFilters = kHeader + 11 * 4;
constexpr std::size_t kTokens = kFilters + 8 + 80 * 201 * 4;

// Where token `index` begins (its length); at the token count, where the tensors begin.
std::size_t token_at(const std::string& bytes, std::int32_t index) {
  std::size_t at = kTokens + 4;
  for (std::int32_t i = 0; i < index; ++i) {
    std::uint32_t length;
    std::memcpy(&length, bytes.data() + at, 4);
    at += 4 + length;
  }
  return at;
}

std::size_t first_tensor(const std::string& bytes) {
  std::int32_t count;
  std::memcpy(&count, bytes.data() + kTokens, 4);
  return token_at(bytes, count);
}

void put(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

// The check's text is the load's failure, in the log, and the user is told its reason.
TEST(WhisperCpp, AMalformedModelFileIsALoadFailureWithItsReasonAndTheProgramGoesOn) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    const char* text;
    ModelRefusal reason;
  };
  using R = ModelRefusal;
  const std::vector<Case> cases = {
      {"cut in the header", [](std::string& b) { b.resize(kHeader + 20); }, "the file ends in its header",
       R::cut_short},
      {"cut in the mel filters", [](std::string& b) { b.resize(kFilters + 1000); },
       "the file ends in its mel filters", R::cut_short},
      {"cut in the token table", [](std::string& b) { b.resize(kTokens + 5000); },
       "a token is longer than the rest of the file", R::cut_short},
      {"cut by its last byte", [](std::string& b) { b.pop_back(); }, "the file ends in a tensor's data",
       R::cut_short},
      {"a byte too many", [](std::string& b) { b.push_back('\0'); }, "the file ends in a tensor",
       R::cut_short},
      {"a tensor record too many", [](std::string& b) { b.append(std::string(16, '\1')); },
       "a tensor has an impossible number of dimensions", R::damaged},
      {"no encoder heads", [](std::string& b) { put(b, kHeader + 3 * 4, 0); }, "a head count is out of range",
       R::dimensions},
      {"no decoder heads", [](std::string& b) { put(b, kHeader + 7 * 4, 0); }, "a head count is out of range",
       R::dimensions},
      {"an unknown weight type", [](std::string& b) { put(b, kHeader + 10 * 4, 77); },
       "the storage type of the weights is unknown", R::storage_type},
      {"an unknown tensor storage type", [](std::string& b) { put(b, first_tensor(b) + 8, 99); },
       "a tensor's storage type is unknown", R::storage_type},
      {"a token length near 2^32", [](std::string& b) { put(b, kTokens + 4, 0xfffffff0u); },
       "a token is longer than the rest of the file", R::cut_short},
      {"no blank token", [](std::string& b) { b[token_at(b, 220) + 4] = 'x'; },
       "the token table has no blank", R::damaged},
      {"a mel filter size that is not the model's", [](std::string& b) { put(b, kFilters, 81); },
       "the mel filters do not fit the model", R::damaged},
      {"not a model", [](std::string& b) { put(b, 0, 0x46554747u); }, "the file is not a whisper.cpp model",
       R::not_a_model},
  };
  for (const auto& c : cases) {
    BrokenModel model(c.edit);
    EXPECT_EQ(model_file_fault(model.path()), c.text) << c.what;
    auto engine = load_engine(model.path(), "broken");
    ASSERT_FALSE(engine.has_value()) << c.what;
    EXPECT_EQ(engine.error(), c.text) << c.what;
    EXPECT_EQ(refusal_of(EngineError::load(engine.error()).message()), c.reason) << c.what;
  }
  auto gone = load_engine("/nonexistent/model.bin", "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(refusal_of(gone.error()), ModelRefusal::unreadable);
}

// A model made by the generator with `options` ("--f32", "--fill nan"), in a folder of its own.
class GeneratedModel {
 public:
  explicit GeneratedModel(const std::string& options) {
    const std::string command =
        std::string("'") + VELMOR_TEST_WHISPER_MODEL_TOOL + "' '" + path().string() + "' " + options;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  fs::path path() const { return dir_.path() / "model.bin"; }

 private:
  velmor::testing::TempDir dir_;
};

// The library loads an all-f32 model and then aborts the whole program in its first pass: its
// convolutions take 16-bit kernels only. The file check refuses it, so the program goes on.
TEST(WhisperCpp, AModelOfATypeTheOperationsDoNotTakeIsRefusedBeforeTheLibraryLoadsIt) {
  GeneratedModel f32("--f32");
  EXPECT_EQ(model_file_fault(f32.path()), "the convolutions are stored in a type the engine cannot run");
  auto engine = load_engine(f32.path(), "f32");
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error(), "the convolutions are stored in a type the engine cannot run");
  EXPECT_EQ(refusal_of(engine.error()), ModelRefusal::storage_type);
}

// Headers that pass as a structure but end the process inside the library (a text context of one
// or two tokens: a segmentation fault; of 65536: an exception through its C face; 256 layers: an
// assertion) are refused with their reason. The edges of what is taken load and run a pass.
TEST(WhisperCpp, AHeaderBeyondTheSizesTheEngineRunsIsRefusedAndItsEdgesRun) {
  struct Refused {
    const char* header;
    const char* text;
  };
  for (const auto& c : {Refused{"n_text_ctx=1", "the text context is out of range"},
                        Refused{"n_text_ctx=2", "the text context is out of range"},
                        Refused{"n_text_ctx=65536", "the text context is out of range"},
                        Refused{"n_text_layer=256", "a layer count is out of range"},
                        Refused{"n_audio_layer=256", "a layer count is out of range"},
                        Refused{"n_audio_ctx=1499", "the audio context is out of range"},
                        Refused{"n_mels=81", "the number of mel bands is out of range"}}) {
    SCOPED_TRACE(c.header);
    GeneratedModel model(std::string("--header ") + c.header);
    auto engine = load_engine(model.path(), "sized");
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), c.text);
    EXPECT_EQ(refusal_of(engine.error()), ModelRefusal::dimensions);
  }
  for (const char* taken : {"--header n_text_ctx=32", "--header n_text_ctx=512",
                            "--header n_text_layer=40 --header n_audio_layer=40", "--header n_mels=128"}) {
    SCOPED_TRACE(taken);
    GeneratedModel model(taken);
    EXPECT_EQ(model_file_fault(model.path()), std::nullopt);
    testing::CountingPriority priority;
    auto backend = open_whisper_cpp(model.path());
    ASSERT_TRUE(backend.has_value()) << backend.error();
    WhisperEngine engine("sized", std::move(*backend), 1, priority);
    auto segments = engine.transcribe(noise(1), EngineLanguage::en, kNeverStop);
    EXPECT_TRUE(segments.has_value()) << segments.error().message();
  }
}

// Weights that are all NaN or infinite load, and the library writes words for them all the same;
// scores that are not numbers make a failed pass and a failed detection, never a transcript.
TEST(WhisperCpp, AModelOfNonFiniteWeightsFailsItsPassesInsteadOfWritingWords) {
  for (const char* fill : {"nan", "inf"}) {
    SCOPED_TRACE(fill);
    GeneratedModel model(std::string("--fill ") + fill);
    EXPECT_EQ(model_file_fault(model.path()), std::nullopt);
    testing::CountingPriority priority;
    auto backend = open_whisper_cpp(model.path());
    ASSERT_TRUE(backend.has_value()) << backend.error();
    WhisperEngine engine("filled", std::move(*backend), 1, priority);
    auto segments = engine.transcribe(noise(2), EngineLanguage::en, kNeverStop);
    ASSERT_FALSE(segments.has_value()) << (segments->empty() ? "" : segments->front().text);
    EXPECT_EQ(segments.error(), EngineError::pass(kNotFinite));
    EXPECT_EQ(refusal_of(segments.error().message()), ModelRefusal::not_finite);
    auto languages = engine.detect_language(noise(2));
    ASSERT_FALSE(languages.has_value());
    EXPECT_EQ(languages.error(), EngineError::pass(kNotFinite));
    EXPECT_EQ(priority.restores.load(), 2);
  }
}

}  // namespace
}  // namespace velmor::transcribe::whisper
