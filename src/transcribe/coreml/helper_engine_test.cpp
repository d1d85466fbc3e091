// The Core ML engine: what it sends the helper, and how it reads the answers. The helper is the
// stand-in program (over pocketsphinx for real speech); the answer readers are also fed directly.
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "transcribe/coreml/helper_engine.h"
#include "transcribe/testing/fixture.h"
#include "transcribe/testing/speech_stand_in.h"

namespace velmor::transcribe::coreml {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

using testing::kGoOn;
using testing::kStandIn;
using testing::Mode;

formats::Value json(std::string_view text) {
  auto parsed = formats::parse_value(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : formats::Value{};
}

struct EngineFixture : ::testing::Test {
  TempDir dir;
  HelperTimeouts timeouts = [] {
    HelperTimeouts quick;
    quick.load = 20s;
    quick.answer = 20s;
    quick.slice = 20ms;
    return quick;
  }();

  std::shared_ptr<SpeechEngine> engine(CoreMlKind kind, bool english_only) {
    auto factory = make_engine_factory(kStandIn, dir.path() / "coreml", timeouts);
    return factory({dir.path() / "model", "test-model", std::nullopt, english_only, kind});
  }
  CoreMlEngine& as_coreml(SpeechEngine& engine) { return dynamic_cast<CoreMlEngine&>(engine); }
  // An answer the stand-in gives to every request.
  void script(std::string_view answer) {
    const auto path = dir.path() / "answer.json";
    std::ofstream(path) << answer;
    ::setenv("VELMOR_TEST_SPEECH_ANSWER", path.c_str(), 1);
  }
};

TEST_F(EngineFixture, AnEnglishOnlyModelSendsEnglishAndRefusesArabicWithoutAHelper) {
  Mode mode("echo");
  auto fluid = engine(CoreMlKind::fluidaudio, true);
  EXPECT_EQ(fluid->provider(), "fluidaudio");
  EXPECT_EQ(fluid->model_name(), "test-model");
  EXPECT_FALSE(fluid->tells_languages_apart());
  EXPECT_FALSE(fluid->serves_language(Language::ar));
  EXPECT_TRUE(fluid->serves_language(Language::en));

  EXPECT_EQ(fluid->transcribe({}, EngineLanguage::ar, kGoOn).error(), EngineError::english_only("ar"));
  EXPECT_EQ(fluid->language_probabilities({}, kGoOn).error(),
            EngineError::pass("this model does not tell languages apart"));
  EXPECT_FALSE(as_coreml(*fluid).link().helper_pid());

  // The echo's "asked" is the language the request carried; its segments are empty.
  auto segments = fluid->transcribe(std::vector<float>(160, 0.f), EngineLanguage::automatic, kGoOn);
  ASSERT_TRUE(segments) << segments.error().text;
  EXPECT_TRUE(segments->empty());
  const auto pid = as_coreml(*fluid).link().helper_pid();
  ASSERT_TRUE(pid);
  fluid.reset();  // the last holder's release stops the helper
  EXPECT_TRUE(::kill(*pid, 0) != 0 && errno == ESRCH);

  auto kit = engine(CoreMlKind::whisperkit, false);
  EXPECT_TRUE(kit->tells_languages_apart());
  EXPECT_TRUE(kit->serves_language(Language::ar));
}

TEST_F(EngineFixture, AnEnglishOnlyModelThatHearsAnotherLanguageSaysSo) {
  Mode mode("scripted");
  script(R"({"language":"ar","segments":[{"start":0,"end":1,"text":"marhaba"}]})");
  auto fluid = engine(CoreMlKind::fluidaudio, true);
  EXPECT_EQ(fluid->transcribe({}, EngineLanguage::en, kGoOn).error(), EngineError::english_only("ar"));
  script(R"({"segments":[{"start":0,"end":1,"text":"hello"}]})");
  auto read = fluid->transcribe({}, EngineLanguage::automatic, kGoOn);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].language, Language::en);
  ::unsetenv("VELMOR_TEST_SPEECH_ANSWER");
}

TEST(CoreMlAnswers, SegmentsAreTrimmedClampedAndGivenTheAnswersLanguage) {
  auto read = parse_transcript(json(R"({"language":"en","segments":[
      {"start":-0.5,"end":-0.2,"text":"before"},
      {"start":4.0,"end":3.5,"text":"reversed","avgLogprob":-0.3},
      {"start":5,"end":6,"text":" \u00a0 "},
      {"start":6,"end":7,"text":"  padded words\n","avgLogprob":"high"}]})"),
                               Language::ar);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0], (Seg{0, 0, "before", Language::en, std::nullopt, false}));
  EXPECT_EQ((*read)[1], (Seg{4.0, 4.0, "reversed", Language::en, -0.3, false}));
  EXPECT_EQ((*read)[2], (Seg{6, 7, "padded words", Language::en, std::nullopt, false}));
}

TEST(CoreMlAnswers, TheLanguageFallsBackToTheOneSent) {
  struct Case {
    const char* answer;
    std::optional<Language> sent;
    std::optional<Language> want;
  };
  for (const auto& row :
       {Case{R"({"language":"fr","segments":[{"start":0,"end":1,"text":"x"}]})", Language::ar, Language::ar},
        Case{R"({"language":"fr","segments":[{"start":0,"end":1,"text":"x"}]})", std::nullopt, std::nullopt},
        Case{R"({"language":"ar","segments":[{"start":0,"end":1,"text":"x"}]})", std::nullopt, Language::ar},
        Case{R"({"segments":[{"start":0,"end":1,"text":"x"}]})", Language::en, Language::en}}) {
    auto read = parse_transcript(json(row.answer), row.sent);
    ASSERT_TRUE(read) << row.answer;
    EXPECT_EQ(read->at(0).language, row.want) << row.answer;
  }
}

TEST(CoreMlAnswers, ASegmentWithoutItsPartsFailsTheWholeAnswer) {
  struct Case {
    const char* answer;
    const char* error;
  };
  for (const auto& row : {
           Case{R"({"segments":[{"start":0,"end":1,"text":"fine"},{"start":1,"end":2}]})",
                "a segment without its start, end or text"},
           Case{R"({"segments":[{"start":"0","end":1,"text":"x"}]})",
                "a segment without its start, end or text"},
           Case{R"({"segments":[{"start":0,"end":null,"text":"x"}]})",
                "a segment without its start, end or text"},
           Case{R"({"segments":{}})", "an answer without segments"},
           Case{R"({"language":"en"})", "an answer without segments"},
       }) {
    EXPECT_EQ(parse_transcript(json(row.answer), Language::en).error(), EngineError::pass(row.error))
        << row.answer;
  }
  auto empty = parse_transcript(json(R"({"segments":[]})"), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CoreMlAnswers, ProbabilitiesKeepOnlyNumbers) {
  auto read = parse_probabilities(json(R"({"probs":{"en":0.7,"ar":0.2,"fr":null,"de":"0.1","es":1}})"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, (LanguageProbabilities{{"en", 0.7}, {"ar", 0.2}, {"es", 1.0}}));
  EXPECT_EQ(parse_probabilities(json(R"({"probs":{}})")).value(), LanguageProbabilities{});
  EXPECT_EQ(parse_probabilities(json(R"({"probs":[0.5]})")).error(),
            EngineError::pass("an answer without probabilities"));
}

// goforward.raw: 16 kHz signed 16-bit little-endian mono, "go forward ten meters".
std::vector<float> goforward() {
  std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  std::vector<float> out;
  unsigned char bytes[2];
  while (in.read(reinterpret_cast<char*>(bytes), 2)) {
    out.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[0] | bytes[1] << 8)) / 32768.0f);
  }
  return out;
}

TEST_F(EngineFixture, TheStandInHearsRealSpeech) {
  const auto audio = goforward();
  ASSERT_FALSE(audio.empty()) << "pocketsphinx-testdata is not installed";
  auto kit = engine(CoreMlKind::whisperkit, false);
  ASSERT_TRUE(kit->warm_up(kGoOn));
  auto segments = kit->transcribe(audio, EngineLanguage::automatic, kGoOn);
  ASSERT_TRUE(segments) << segments.error().text;
  std::string text;
  for (const auto& seg : *segments) {
    text += (text.empty() ? "" : " ") + seg.text;
    EXPECT_GE(seg.start, 0);
    EXPECT_LE(seg.end, audio.size() / 16000.0 + 0.01);
    EXPECT_EQ(seg.language, Language::en);
  }
  EXPECT_EQ(text, "go forward ten meters");

  auto probs = kit->detect_language(audio);
  ASSERT_TRUE(probs) << probs.error().text;
  ASSERT_TRUE(probs->contains("en"));
  for (const auto& [code, p] : *probs) EXPECT_LE(p, probs->at("en")) << code;
}

}  // namespace
}  // namespace velmor::transcribe::coreml
