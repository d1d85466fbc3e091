// The pieces of the model checks: result ids, the timed pass, the word match, the WAV reader and
// the spoken clip through a scripted command.
#include "transcribe/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "transcribe/testing/fixture.h"
#include "transcribe/testing/scripted_engine.h"

namespace velmor::transcribe::check {
namespace {

namespace fs = std::filesystem;
using formats::SpeedResult;
using testing::ScriptedEngine;
using testing::seg_at;

TEST(CheckIds, PassOfAnIdentity) {
  const std::string digest(64, 'a');
  struct Case {
    std::string identity;
    std::string_view pass;
  };
  for (const auto& c :
       {Case{"coreml-" + digest, kCoreMlPass}, Case{"coreml", kWhisperPass},
        Case{"CoreML-" + digest, kWhisperPass}, Case{"", kWhisperPass}, Case{digest, kWhisperPass}}) {
    EXPECT_EQ(pass_id(c.identity), c.pass) << c.identity;
    EXPECT_EQ(pass_key(c.identity), std::string(c.pass) + "/" + c.identity);
  }
}

TEST(CheckIds, RecordingUnderAnUpperCaseIdReplacesTheLowerCaseOne) {
  std::vector<SpeedResult> speeds{failed_result("abcdef")};
  SpeedResult newer = failed_result("ABCDEF");
  newer.could_not_run = false;
  newer.passed = true;
  record_result(speeds, newer);
  ASSERT_EQ(speeds.size(), 1u);
  EXPECT_EQ(speeds[0].model_sha256, "ABCDEF");
  EXPECT_TRUE(find_result(speeds, "abcdef")->passed);

  // An older result that already names its model keeps even its older engine id.
  SpeedResult older = failed_result("x");
  older.engine_id = std::string(kOlderOfficialKey);
  migrate_result(older, "official");
  EXPECT_EQ(older.engine_id, kOlderOfficialKey);
  EXPECT_EQ(older.model_sha256, "x");
}

// A pass that takes as long as the test says, by moving the clock inside the engine.
struct TimedEngine {
  ManualClock clock{5'000};
  ScriptedEngine engine;
  explicit TimedEngine(std::uint64_t took_ms, std::vector<std::string> texts = {"one", "two"}) {
    engine.on_transcribe = [this, took_ms, texts](std::size_t, const testing::EngineCall&) {
      clock.advance(std::chrono::milliseconds(took_ms));
      std::vector<Seg> segments;
      for (const auto& text : texts) segments.push_back(seg_at(0, 1, text));
      return EngineResult<std::vector<Seg>>(segments);
    };
  }
};

TEST(TimedPass, MeasuresThePassAgainstTheSampleLength) {
  struct Case {
    std::size_t samples;
    std::uint64_t took_ms;
    std::uint64_t audio_ms;
    double factor;
    bool passed;
  };
  const double most = std::numeric_limits<double>::max();
  for (const auto& c :
       {Case{15, 0, 0, most, false}, Case{16, 1, 1, 1.0, true}, Case{16'000, 1'000, 1'000, 1.0, true},
        Case{16'000, 1'001, 1'000, 1.001, false}, Case{160'000, 9'000, 10'000, 0.9, true}}) {
    TimedEngine timed(c.took_ms);
    const std::vector<float> clip(c.samples, 0.0f);
    auto pass = timed_pass(timed.engine, "coreml-1", clip, timed.clock, [] { return false; });
    ASSERT_TRUE(pass) << c.samples;
    const SpeedResult& r = pass->result;
    EXPECT_EQ(r.engine_id, kCoreMlPass);
    EXPECT_EQ(r.model_sha256, "coreml-1");
    EXPECT_EQ(r.audio_ms, c.audio_ms) << c.samples;
    EXPECT_EQ(r.took_ms, c.took_ms) << c.samples;
    EXPECT_DOUBLE_EQ(r.real_time_factor, c.factor) << c.samples;
    EXPECT_EQ(r.passed, c.passed) << c.samples << " in " << c.took_ms;
    EXPECT_EQ(r.lines, 2u);
    EXPECT_FALSE(r.could_not_run);
    EXPECT_FALSE(r.wrong_text);
    EXPECT_EQ(pass->text, "one two");
    ASSERT_EQ(timed.engine.calls.size(), 1u);
    EXPECT_EQ(timed.engine.calls[0].language, EngineLanguage::en);
  }
}

TEST(TimedPass, AClockThatGoesBackCountsAsNoTimeAndErrorsPassThrough) {
  TimedEngine timed(0);
  timed.engine.on_transcribe = [&](std::size_t, const testing::EngineCall&) {
    timed.clock.set_mono_ms(4'000);
    return EngineResult<std::vector<Seg>>(std::vector<Seg>{});
  };
  const std::vector<float> clip(16'000, 0.0f);
  auto pass = timed_pass(timed.engine, "abc", clip, timed.clock, [] { return false; });
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->result.took_ms, 0u);
  EXPECT_TRUE(pass->result.passed);
  EXPECT_EQ(pass->result.engine_id, kWhisperPass);
  EXPECT_EQ(pass->text, "");

  timed.engine.on_transcribe = [](std::size_t, const testing::EngineCall&) {
    return EngineResult<std::vector<Seg>>(tl::unexpected(EngineError::stopped()));
  };
  auto stopped = timed_pass(timed.engine, "abc", clip, timed.clock, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, EngineError::Stopped);

  timed.engine.warm_up_error = EngineError::load("no helper");
  timed.engine.calls.clear();
  auto cold = timed_pass(timed.engine, "abc", clip, timed.clock, [] { return false; });
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().message(), "the model could not be loaded: no helper");
  EXPECT_TRUE(timed.engine.calls.empty()) << "no pass after a failed warm-up";
}

TEST(WordMatch, Rates) {
  const std::string ten = "one two three four five six seven eight nine ten";
  struct Case {
    std::string reference;
    std::string transcript;
    double rate;
  };
  for (const auto& c : {
           Case{"", "", 1.0},
           Case{"", "anything at all", 1.0},
           Case{ten, "", 0.0},
           Case{ten, "alpha one two three beta four five six gamma seven eight nine delta ten epsilon", 1.0},
           Case{ten, "ten nine eight seven six five four three two one", 0.1},
           Case{ten, "ONE two, three; four... five six seven eight nine ten!", 1.0},
           Case{"Don't stop", "dont stop", 1.0},
           Case{"e-mail", "e mail", 1.0},
           Case{"e-mail", "email", 0.0},
           Case{"snake_case", "snake case", 1.0},
           Case{"أحمد", "احمد", 1.0},
           Case{"مدرسة", "مدرسه", 1.0},
           Case{"على", "علي", 1.0},
           Case{"مُدَرِّسَةٌ", "مدرسه", 1.0},
           Case{"إلى", "الي", 1.0},
           Case{"ٱلكتاب", "الكتاب", 1.0},
           Case{"كتـــاب", "كتاب", 1.0},
       }) {
    EXPECT_DOUBLE_EQ(word_match_rate(c.reference, c.transcript), c.rate)
        << "'" << c.reference << "' against '" << c.transcript << "'";
  }
  EXPECT_EQ(match_words("e-mail Rights, 42"), (std::vector<std::string>{"e", "mail", "rights", "42"}));
  EXPECT_EQ(match_words("It’s"), (std::vector<std::string>{"its"}));
  EXPECT_EQ(match_words(kEnglishReference).size(), 70u);
  EXPECT_DOUBLE_EQ(word_match_rate(kArabicReference, kArabicReference), 1.0);
}

// ---- WAV ----

std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

std::string chunk(std::string_view id, const std::string& body, std::optional<std::uint32_t> size = {}) {
  std::string out(id);
  out += le(size.value_or(static_cast<std::uint32_t>(body.size())), 4);
  out += body;
  if (body.size() % 2 == 1 && !size) out.push_back('\0');
  return out;
}

std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return chunk("fmt ", le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                           le(channels * bits / 8, 2) + le(bits, 2));
}

std::string samples(std::initializer_list<std::int16_t> values) {
  std::string out;
  for (auto v : values) out += le(static_cast<std::uint16_t>(v), 2);
  return out;
}

std::string riff(const std::string& chunks) {
  return "RIFF" + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

TEST(ReadWav, ReadsMonoSixteenBitAndRefusesTheRest) {
  const std::string data = samples({0, 16384, -32768, 32767});
  auto plain = read_wav(riff(fmt(1, 1, 16000, 16) + chunk("LIST", "odd") + chunk("data", data)));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));

  // The rate is not checked; a later "fmt " replaces the earlier verdict.
  EXPECT_TRUE(read_wav(riff(fmt(1, 1, 44100, 16) + chunk("data", data))));
  EXPECT_TRUE(read_wav(riff(fmt(1, 2, 16000, 16) + fmt(1, 1, 16000, 16) + chunk("data", data))));

  // A "data" chunk shorter than it says is read to the end of the file, to an even length.
  auto short_data = read_wav(riff(fmt(1, 1, 16000, 16) + chunk("data", data + "x", 1000)));
  ASSERT_TRUE(short_data);
  EXPECT_EQ(short_data->size(), 4u);

  struct Case {
    std::string bytes;
    std::string error;
  };
  for (const auto& c : {
           Case{"RIFF", "not a WAV file"},
           Case{"RIFX" + le(4, 4) + "WAVE", "not a WAV file"},
           Case{"RIFF" + le(4, 4) + "AVI ", "not a WAV file"},
           Case{riff(fmt(1, 2, 16000, 16) + chunk("data", data)), "not 16-bit mono PCM"},
           Case{riff(fmt(1, 1, 16000, 8) + chunk("data", data)), "not 16-bit mono PCM"},
           Case{riff(fmt(3, 1, 16000, 16) + chunk("data", data)), "not 16-bit mono PCM"},
           Case{riff(chunk("data", data) + fmt(1, 1, 16000, 16)), "not 16-bit mono PCM"},
           Case{riff(chunk("fmt ", std::string(15, '\0')) + chunk("data", data)), "not 16-bit mono PCM"},
           Case{riff(fmt(1, 1, 16000, 16)), "a WAV file without its data"},
           Case{riff(""), "a WAV file without its data"},
           // A size near 2^32 skips past the end instead of wrapping back to an earlier offset.
           Case{riff(fmt(1, 1, 16000, 16) + chunk("junk", "", 0xFFFFFFF7u) + chunk("data", data)),
                "a WAV file without its data"},
           Case{riff(fmt(1, 1, 16000, 16) + chunk("junk", "", 0xFFFFFFFFu) + chunk("data", data)),
                "a WAV file without its data"},
       }) {
    auto read = read_wav(c.bytes);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
}

// ---- the spoken clip ----

struct ScriptedSpeech {
  std::string voices =
      "Alex                en_US    # Most people recognize me by my voice.\n"
      "Majed               ar_001   # مرحبًا!\r\n";
  int exit_code = 0;
  std::optional<std::string> start_error;
  std::string clip = riff(fmt(1, 1, 16000, 16) + chunk("data", samples({100, -100})));
  std::vector<std::vector<std::string>> runs;

  RunCommand runner() {
    return [this](const std::vector<std::string>& argv) -> Result<CommandRun, std::string> {
      runs.push_back(argv);
      if (start_error) return unexpected(*start_error);
      if (argv.size() == 3 && argv[1] == "-v" && argv[2] == "?") return CommandRun{0, voices};
      const auto out = std::find(argv.begin(), argv.end(), "-o");
      if (out != argv.end()) testing::write_text(*(out + 1), clip);
      return CommandRun{exit_code, ""};
    };
  }
};

TEST(SpokenClip, SpeaksWithTheFirstArabicVoiceAndLeavesNoFile) {
  testing::TempDir tmp;
  const fs::path folder = tmp.path() / "transcribe" / "coreml";
  ScriptedSpeech speech;
  auto clip = speak_arabic_sample("مرحبا", false, folder, speech.runner());
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->size(), 2u);
  ASSERT_EQ(speech.runs.size(), 2u);
  const std::string file = (folder / ("check-ar-" + std::to_string(::getpid()) + ".wav")).string();
  EXPECT_EQ(speech.runs[1], (std::vector<std::string>{kSpeechCommand, "-v", "Majed", "--file-format=WAVE",
                                                      "--data-format=LEI16@16000", "-o", file, "مرحبا"}));
  EXPECT_TRUE(testing::names_in(folder).empty());

  // English: the default voice, no listing.
  speech.runs.clear();
  ASSERT_TRUE(speak_arabic_sample("hello", true, folder, speech.runner()));
  ASSERT_EQ(speech.runs.size(), 1u);
  EXPECT_EQ(speech.runs[0][1], "--file-format=WAVE");
  EXPECT_EQ(speech.runs[0][4], (folder / ("check-en-" + std::to_string(::getpid()) + ".wav")).string());
}

TEST(SpokenClip, Failures) {
  testing::TempDir tmp;
  const fs::path folder = tmp.path() / "coreml";
  {
    ScriptedSpeech speech;
    speech.start_error = "No such file or directory";
    auto clip = speak_arabic_sample("x", false, folder, speech.runner());
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "say could not run: No such file or directory");
  }
  {
    ScriptedSpeech speech;
    speech.voices = "Alex en_US # hi\nArabella en_GB # not Arabic\n";
    auto clip = speak_arabic_sample("x", false, folder, speech.runner());
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "this Mac has no Arabic voice");
  }
  {
    ScriptedSpeech speech;
    speech.exit_code = 1;
    auto clip = speak_arabic_sample("x", false, folder, speech.runner());
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "say could not speak the check");
    EXPECT_TRUE(testing::names_in(folder).empty()) << "the clip file goes also when the command failed";
  }
  {
    ScriptedSpeech speech;
    speech.clip = riff(fmt(1, 2, 16000, 16) + chunk("data", samples({1, 2})));
    auto clip = speak_arabic_sample("x", false, folder, speech.runner());
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "not 16-bit mono PCM");
  }
}

}  // namespace
}  // namespace velmor::transcribe::check
