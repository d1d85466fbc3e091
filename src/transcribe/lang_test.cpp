#include "transcribe/lang.h"

#include <gtest/gtest.h>

#include "transcribe/testing/scripted_engine.h"

namespace velmor::transcribe::lang {
namespace {

using formats::Plan;
using testing::ScriptedAudio;
using testing::ScriptedEngine;
constexpr auto ar = Language::ar;
constexpr auto en = Language::en;

// Speech-level noise in the frames listed, silence elsewhere.
std::vector<std::int16_t> with_speech_frames(std::size_t total_samples,
                                             std::initializer_list<std::size_t> frames) {
  std::vector<std::int16_t> samples(total_samples, 0);
  for (std::size_t k : frames) {
    for (std::size_t i = k * 480; i < (k + 1) * 480 && i < total_samples; ++i)
      samples[i] = i % 2 ? 3000 : -3000;
  }
  return samples;
}

// `speech_sec` of speech from the start of a track of `total_sec`.
std::vector<std::int16_t> with_speech(double total_sec, double speech_sec) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(total_sec * 16000), 0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(speech_sec * 16000); ++i)
    samples[i] = i % 2 ? 3000 : -3000;
  return samples;
}

struct Rig {
  ScriptedAudio audio;
  ScriptedEngine engine;
  formats::Job job;
  int saves = 0;
  std::optional<TrackWork> saved;
  Rig() {
    job.expected_languages = {ar, en};
    job.mic = {{1, "mic-0001.opus", 0, 600000, "aa"}};
  }
  Result<TrackWork, TrackError> plan(
      bool with_engine = true, const StopCheck& stop = [] { return false; }) {
    return plan_language(audio, with_engine ? &engine : nullptr, job, Track::mic, TrackWork{}, stop,
                         [this](const TrackWork& work) {
                           ++saves;
                           saved = work;
                         });
  }
};

Plan plan_of(std::optional<Language> language, std::vector<std::optional<Language>> recovery, bool speech,
             bool arabic) {
  return Plan{language, std::move(recovery), speech, arabic};
}

TEST(LanguagePlan, SpeechIntervals) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::vector<Interval> want;
  };
  const Case cases[] = {
      {"silence", std::vector<std::int16_t>(16000, 0), {}},
      {"frames 30 and 46 bridged", with_speech_frames(32000, {30, 46}), {{0.90, 1.41}}},
      {"frames 30 and 48 kept by neither", with_speech_frames(32000, {30, 48}), {}},
      {"a short last frame counts", with_speech(1.01, 1.01), {{0.0, 1.02}}},
  };
  for (const auto& c : cases) {
    const auto got = speech_intervals(c.samples);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.want[i].first, 1e-9) << c.name;
      EXPECT_NEAR(got[i].second, c.want[i].second, 1e-9) << c.name;
    }
  }
  // A level just under -45 dB is not speech.
  std::vector<std::int16_t> quiet(16000, 180);
  EXPECT_TRUE(speech_intervals(quiet).empty());
  std::vector<std::int16_t> just(16000, 185);
  EXPECT_EQ(speech_intervals(just).size(), 1u);
}

TEST(LanguagePlan, ProbeStarts) {
  struct Case {
    double duration;
    std::vector<double> want;
  };
  for (const auto& c : {Case{50, {0}}, Case{119, {0}}, Case{150, {0, 120}}, Case{240, {0, 70, 140, 210}},
                        Case{600,
                             {60, 60 + 510.0 / 7, 60 + 2 * 510.0 / 7, 60 + 3 * 510.0 / 7, 60 + 4 * 510.0 / 7,
                              60 + 5 * 510.0 / 7, 60 + 6 * 510.0 / 7, 570}},
                        Case{3600,
                             {60, 60 + 3510.0 / 7, 60 + 2 * 3510.0 / 7, 60 + 3 * 3510.0 / 7,
                              60 + 4 * 3510.0 / 7, 60 + 5 * 3510.0 / 7, 60 + 6 * 3510.0 / 7, 3570}}}) {
    const auto got = probe_starts(c.duration);
    ASSERT_EQ(got.size(), c.want.size()) << c.duration;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.duration << " #" << i;
  }
  EXPECT_NEAR(probe_starts(600)[1] - probe_starts(600)[0], 72.857, 1e-3);
}

TEST(LanguagePlan, ExpectedOrderAndVote) {
  EXPECT_EQ(expected_order({}), (std::vector<Language>{ar, en}));
  EXPECT_EQ(expected_order({en, ar}), (std::vector<Language>{ar, en}));
  EXPECT_EQ(expected_order({en}), (std::vector<Language>{en}));

  struct Case {
    const char* name;
    std::vector<LanguageWindow> windows;
    VoteResult want;
  };
  const Case cases[] = {
      {"none counted", {{en, 0.0}, {ar, 0.39}}, {std::nullopt, {}}},
      {"ar en ar en: a tie goes to the first", {{ar, 0.9}, {en, 0.9}, {ar, 0.6}, {en, 0.5}}, {ar, {ar, en}}},
      {"en en ar", {{en, 0.9}, {en, 0.8}, {ar, 0.7}}, {en, {}}},
      {"en en ar ar", {{en, 0.9}, {en, 0.8}, {ar, 0.7}, {ar, 0.4}}, {en, {ar}}},
      {"ar alone", {{ar, 1.0}}, {ar, {ar}}},
  };
  for (const auto& c : cases) EXPECT_EQ(vote(c.windows), c.want) << c.name;
}

TEST(LanguagePlan, Plans) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::vector<LanguageProbabilities> answers;  // none left: Pass, and the probe is skipped
    bool with_engine;
    Plan want;
    std::size_t probes;
  };
  const Case cases[] = {
      {"silent track",
       std::vector<std::int16_t>(150 * 16000, 0),
       {},
       true,
       plan_of({}, {{}}, false, false),
       0},
      {"2.9 s of speech", with_speech(150, 2.9), {}, true, plan_of({}, {{}}, false, false), 0},
      {"3.0 s of speech",
       with_speech(150, 3.0),
       {{{"ar", 0.9}, {"en", 0.1}}},
       true,
       plan_of(ar, {{}, ar}, true, true),
       1},
      {"no engine", with_speech(150, 3.0), {}, false, plan_of({}, {{}}, true, false), 0},
      {"fr 0.6 sets arabic and does not count",
       with_speech(150, 40),
       {{{"en", 0.3}, {"ar", 0.05}, {"fr", 0.6}}},
       true,
       plan_of({}, {{}}, true, true),
       2},
      {"ar and en tie at 0.25: en",
       with_speech(150, 40),
       {{{"en", 0.25}, {"ar", 0.25}}},
       true,
       plan_of(en, {{}}, true, false),
       2},
      {"languages not told apart", with_speech(150, 40), {}, true, plan_of({}, {{}}, true, false), 2},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.audio.samples = c.samples;
    for (const auto& answer : c.answers) rig.engine.probabilities.push_back(answer);
    auto work = rig.plan(c.with_engine);
    ASSERT_TRUE(work.has_value()) << c.name;
    EXPECT_EQ(work->planned, c.want) << c.name;
    EXPECT_EQ(rig.engine.probe_sizes.size(), c.probes) << c.name;
    EXPECT_EQ(rig.saves, 1) << c.name;
    EXPECT_EQ(rig.saved, *work) << c.name;
  }
}

TEST(LanguagePlan, ProbesMoveOntoSpeechAndVote) {
  // Speech over the whole of a 10-minute track: eight probes of 30 s; ar, en, ar, en wins ar.
  Rig rig;
  rig.audio.samples = with_speech(600, 600);
  for (int i = 0; i < 8; ++i) {
    rig.engine.probabilities.push_back(i % 2 == 0 ? LanguageProbabilities{{"ar", 0.8}, {"en", 0.1}}
                                                  : LanguageProbabilities{{"en", 0.8}, {"ar", 0.1}});
  }
  auto work = rig.plan();
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->planned, plan_of(ar, {{}, ar, en}, true, true));
  EXPECT_EQ(rig.engine.probe_sizes, std::vector<std::size_t>(8, 480000));

  // 50 s with speech from 40 s: one probe, moved from 0 s onto that speech, about 10 s long.
  Rig late;
  late.audio.samples = std::vector<std::int16_t>(50 * 16000, 0);
  for (std::size_t i = 40 * 16000; i < late.audio.samples->size(); ++i) (*late.audio.samples)[i] = 3000;
  late.engine.probabilities.push_back(LanguageProbabilities{{"en", 0.9}});
  ASSERT_TRUE(late.plan().has_value());
  ASSERT_EQ(late.engine.probe_sizes.size(), 1u);
  EXPECT_NEAR(static_cast<double>(late.engine.probe_sizes[0]), 10 * 16000.0, 480);

  // 150 s: the probe at 120 s moves onto speech that starts 0.5 s before the end and is skipped
  // without a stop check; the one at 0 s is made.
  Rig tail;
  tail.audio.samples = std::vector<std::int16_t>(150 * 16000, 0);
  for (std::size_t i = 0; i < tail.audio.samples->size(); ++i) {
    if (i < 56000 || i >= 149 * 16000 + 8000) (*tail.audio.samples)[i] = i % 2 ? 3000 : -3000;
  }
  int asked = 0;
  ASSERT_TRUE(tail.plan(true, [&] { return ++asked > 99; }).has_value());
  EXPECT_EQ(tail.engine.probe_sizes, std::vector<std::size_t>{480000});
  EXPECT_EQ(asked, 2);  // before reading the audio, before the one probe
}

TEST(LanguagePlan, FailuresAndStops) {
  {
    Rig rig;  // a Load failure wins over the windows that answered
    rig.audio.samples = with_speech(600, 600);
    rig.engine.probabilities = {LanguageProbabilities{{"ar", 0.9}},
                                tl::unexpected(EngineError::load("helper gone")),
                                tl::unexpected(EngineError::load("second"))};
    auto work = rig.plan();
    ASSERT_FALSE(work.has_value());
    EXPECT_EQ(work.error(), (TrackError{TrackError::ModelLoad, "helper gone"}));
    EXPECT_EQ(rig.engine.probe_sizes.size(), 8u);
    EXPECT_EQ(rig.saves, 0);
  }
  {
    Rig rig;
    rig.audio.failure = "piece audio: mic-0001.opus is not Ogg Opus";
    auto work = rig.plan();
    ASSERT_FALSE(work.has_value());
    EXPECT_EQ(work.error(), (TrackError{TrackError::Audio, "piece audio: mic-0001.opus is not Ogg Opus"}));
  }
  {
    Rig rig;  // a stop before a probe: nothing saved
    rig.audio.samples = with_speech(150, 150);
    int asked = 0;
    auto work = rig.plan(true, [&] { return ++asked == 3; });
    ASSERT_FALSE(work.has_value());
    EXPECT_EQ(work.error(), TrackError::stopped());
    EXPECT_EQ(rig.saves, 0);
    EXPECT_EQ(rig.engine.probe_sizes.size(), 1u);
  }
  {
    Rig rig;  // a plan already made comes back untouched
    TrackWork planned;
    planned.planned = plan_of(en, {{}}, true, false);
    auto work = plan_language(
        rig.audio, &rig.engine, rig.job, Track::mic, planned, [] { return true; },
        [&](const TrackWork&) { ++rig.saves; });
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(*work, planned);
    EXPECT_EQ(rig.saves + rig.audio.reads, 0);
  }
}

TEST(LanguagePlan, UseEngineDropsOnlyAnotherEnginesProgress) {
  TrackWork work;
  work.planned = plan_of(ar, {{}}, true, false);
  work.done_sec = 300;
  work.segments = {testing::seg_at(1, 2, "hello")};
  work.engine = "whisper.cpp/large-v3";
  auto same = work;
  same.use_engine("whisper.cpp/large-v3");
  EXPECT_EQ(same, work);
  auto other = work;
  other.use_engine("whisper.cpp/large-v3-turbo");
  EXPECT_EQ(other.done_sec, 0.0);
  EXPECT_TRUE(other.segments.empty());
  EXPECT_EQ(other.planned, work.planned);
  EXPECT_EQ(other.engine, "whisper.cpp/large-v3-turbo");
}

}  // namespace
}  // namespace velmor::transcribe::lang
