#include "transcribe/track.h"

#include <gtest/gtest.h>

#include "transcribe/jobs.h"
#include "transcribe/testing/fixture.h"
#include "transcribe/testing/scripted_engine.h"

namespace velmor::transcribe::track {
namespace {

using formats::Plan;
using testing::EngineCall;
using testing::ScriptedAudio;
using testing::ScriptedEngine;
using testing::seg_at;
constexpr auto ar = Language::ar;
constexpr auto en = Language::en;

// A steady tone at -20 dB: every segment over it is heard.
std::vector<std::int16_t> loud(double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 3277 : -3277;
  return samples;
}

struct Rig {
  testing::TempDir dir;
  jobs::Journal journal{dir.path()};
  ScriptedAudio audio;
  ScriptedEngine engine;
  formats::Job job = testing::job_of(1, formats::JobState::queued);
  std::vector<double> saved_done;
  std::vector<float> fractions;

  explicit Rig(std::uint64_t duration_ms, Plan plan = Plan{en, {std::nullopt}, true, false}) {
    job.mic = {{1, "mic-0001.opus", 0, duration_ms, "11"}};
    TrackWork work;
    work.planned = plan;
    job = jobs::put_track_work(job, Track::mic, work);
    EXPECT_TRUE(journal.save_job(job).has_value());
  }
  TrackWork stored() const { return formats::track_work(*journal.load_job(job.local_id), Track::mic); }

  Result<TrackTranscript, TrackError> run(
      const StopCheck& stop = [] { return false; }, double chunk = 300.0) {
    return TrackRun(chunk).transcribe_track(
        audio, engine, job, Track::mic, stored(), formats::EngineKind::windows_cpu, stop,
        [this](const TrackWork& work) {
          saved_done.push_back(work.done_sec);
          journal.save_track_work(job.local_id, Track::mic, work);
        },
        [this](float fraction) { fractions.push_back(fraction); });
  }
};

std::vector<std::size_t> sizes(const std::vector<EngineCall>& calls) {
  std::vector<std::size_t> out;
  for (const auto& call : calls) out.push_back(call.samples);
  return out;
}

TEST(TrackRun, ALastChunkWithinTenMillisecondsIsNotRedone) {
  Rig rig(300005);
  rig.engine.transcripts = {std::vector<Seg>{seg_at(0, 5, "one"), seg_at(295, 299.5, "two")}};
  auto result = rig.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sizes(rig.engine.calls), std::vector<std::size_t>{4800000});
  EXPECT_EQ(rig.saved_done, std::vector<double>{300.0});
  EXPECT_EQ(result->work.segments.size(), 2u);
  EXPECT_EQ(result->request.segments, result->work.segments);
}

TEST(TrackRun, TheCutSegmentIsHeardAgainAtTheStartOfTheNextChunk) {
  Rig rig(600000);
  rig.engine.transcripts = {
      std::vector<Seg>{seg_at(10, 20, "a"), seg_at(297.4, 302, "b cut"), seg_at(12, 13, "   \n ")},
      std::vector<Seg>{seg_at(0, 5, " b whole ")},
      std::vector<Seg>{seg_at(9, 9.5, "past the end")},
  };
  auto result = rig.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sizes(rig.engine.calls), (std::vector<std::size_t>{4800000, 4800000, 41600}));
  ASSERT_EQ(rig.saved_done.size(), 3u);
  EXPECT_DOUBLE_EQ(rig.saved_done[0], 297.4);
  EXPECT_DOUBLE_EQ(rig.saved_done[1], 597.4);
  EXPECT_DOUBLE_EQ(rig.saved_done[2], 600.0);
  ASSERT_EQ(result->work.segments.size(), 3u);
  EXPECT_EQ(result->work.segments[1].text, " b whole ");  // kept untrimmed
  EXPECT_DOUBLE_EQ(result->work.segments[1].start, 297.4);
  EXPECT_DOUBLE_EQ(result->work.segments[1].end, 302.4);
  EXPECT_DOUBLE_EQ(result->work.segments[2].start, 600.0);  // placed after the end: at the end
  EXPECT_DOUBLE_EQ(result->work.segments[2].end, 600.0);
  EXPECT_EQ(rig.fractions.back(), 1.0f);
}

TEST(TrackRun, ChunkRedoEdges) {
  struct Case {
    const char* name;
    std::vector<Seg> first;
    double want_done;
    std::size_t kept;
  };
  const Case cases[] = {
      {"two segments within 1 s of the start", {seg_at(0.2, 0.5, "x"), seg_at(0.8, 2, "y")}, 10.0, 1},
      {"one segment is kept", {seg_at(8, 12, "x")}, 10.0, 1},
  };
  for (const auto& c : cases) {
    Rig rig(30000);
    rig.engine.transcripts = {c.first};
    auto result = rig.run([] { return false; }, 10.0);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_DOUBLE_EQ(rig.saved_done.front(), c.want_done) << c.name;
    EXPECT_EQ(result->work.segments.size(), c.kept) << c.name;
  }
}

TEST(TrackRun, AStoppedRunResumesAfterItsLastSavedChunk) {
  Rig rig(25000);
  rig.engine.on_transcribe = [](std::size_t, const EngineCall&) {
    return std::vector<Seg>{seg_at(1, 2, "words")};
  };
  auto first = rig.run([&] { return !rig.saved_done.empty(); }, 10.0);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), TrackError::stopped());
  EXPECT_EQ(rig.stored().done_sec, 10.0);

  rig.engine.calls.clear();
  auto second = rig.run([] { return false; }, 10.0);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(sizes(rig.engine.calls), (std::vector<std::size_t>{160000, 80000}));
  std::vector<double> starts;
  for (const auto& s : second->work.segments) starts.push_back(s.start);
  EXPECT_EQ(starts, (std::vector<double>{1, 11, 21}));
  EXPECT_EQ(second->work.done_sec, 25.0);
}

// A track of 200 s that loops twice: "thank you" at 10-16 s and "see you later" at 100-106 s.
std::vector<Seg> looping_chunk() {
  std::vector<Seg> out;
  for (double t : {10.0, 12.0, 14.0, 16.0}) out.push_back(seg_at(t, t + 1.5, "Thank you."));
  out.push_back(seg_at(50, 52, "the budget for next year"));
  for (double t : {100.0, 102.0, 104.0, 106.0}) out.push_back(seg_at(t, t + 1.5, "see you later"));
  return out;
}

TEST(TrackRun, AStopInTheRecoveryPassRepeatsOnlyThatPass) {
  Rig rig(200000);
  rig.audio.samples = loud(200);
  rig.engine.on_transcribe = [](std::size_t i, const EngineCall&) -> EngineResult<std::vector<Seg>> {
    if (i == 0) return looping_chunk();
    return tl::unexpected(EngineError::stopped());
  };
  auto first = rig.run();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), TrackError::stopped());
  EXPECT_EQ(rig.stored().done_sec, 200.0);

  rig.engine.calls.clear();
  rig.engine.on_transcribe = [](std::size_t, const EngineCall&) -> EngineResult<std::vector<Seg>> {
    return std::vector<Seg>{seg_at(6, 8, "thank you all for coming")};
  };
  auto second = rig.run();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(sizes(rig.engine.calls), (std::vector<std::size_t>{312000, 312000}));
  EXPECT_EQ(second->request.loop_windows, (std::vector<std::array<double, 2>>{{4, 23.5}, {94, 113.5}}));
}

TEST(TrackRun, AFailedLoopWindowIsLeftOutAndTheOthersStay) {
  Rig rig(200000);
  rig.audio.samples = loud(200);
  rig.engine.on_transcribe = [](std::size_t i, const EngineCall&) -> EngineResult<std::vector<Seg>> {
    if (i == 0) return looping_chunk();
    if (i == 1) return tl::unexpected(EngineError::pass("Failed to run the decoder."));
    return std::vector<Seg>{seg_at(6, 8, "see you at the airport"), seg_at(1, 2, "Yes, yes. Okay, ok!")};
  };
  auto result = rig.run();
  ASSERT_TRUE(result.has_value());
  const auto& request = result->request;
  EXPECT_EQ(request.loop_windows, (std::vector<std::array<double, 2>>{{94, 113.5}}));
  EXPECT_EQ(request.flagged, (std::vector<std::uint64_t>{5, 6, 7, 8}));
  ASSERT_EQ(request.recovered.size(), 1u);
  EXPECT_EQ(request.recovered[0].text, "see you at the airport");
  EXPECT_DOUBLE_EQ(request.recovered[0].start, 100.0);
  EXPECT_TRUE(request.recovered[0].recovered);
}

TEST(TrackRun, RecoveryLanguagesFollowWhatTheModelServes) {
  using Opt = std::optional<Language>;
  struct Case {
    const char* name;
    std::vector<Opt> recovery;
    bool serves_ar;
    std::vector<EngineLanguage> want;
  };
  const Case cases[] = {
      {"automatic on an English-only model", {Opt{}}, false, {EngineLanguage::en}},
      {"ar then automatic", {Opt{ar}, Opt{}}, true, {EngineLanguage::ar, EngineLanguage::automatic}},
      {"ar twice", {Opt{ar}, Opt{ar}}, true, {EngineLanguage::ar}},
      {"only ar on an English-only model", {Opt{ar}}, false, {EngineLanguage::automatic}},
  };
  for (const auto& c : cases) {
    Rig rig(200000, Plan{en, c.recovery, true, false});
    rig.audio.samples = loud(200);
    rig.engine.serves_ar = c.serves_ar;
    rig.engine.on_transcribe = [](std::size_t i, const EngineCall&) -> EngineResult<std::vector<Seg>> {
      if (i == 0) return looping_chunk();
      return std::vector<Seg>{};
    };
    ASSERT_TRUE(rig.run().has_value()) << c.name;
    std::vector<EngineLanguage> languages;
    for (std::size_t i = 1; i <= c.want.size(); ++i) languages.push_back(rig.engine.calls[i].language);
    EXPECT_EQ(languages, c.want) << c.name;
    EXPECT_EQ(rig.engine.calls.size(), 1 + 2 * c.want.size()) << c.name;  // two windows, one piece each
  }
}

TEST(TrackRun, TheRequest) {
  {
    Rig rig(0, Plan{std::nullopt, {std::nullopt}, false, false});
    rig.job.mic.clear();
    rig.job.expected_languages = {en, ar};
    auto result = rig.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->request.audio.duration_ms, 0u);
    EXPECT_TRUE(result->request.segments.empty() && result->request.loop_windows.empty());
    EXPECT_EQ(result->request.language, en);
    EXPECT_TRUE(rig.engine.calls.empty());
    EXPECT_TRUE(rig.saved_done.empty());
  }
  Rig rig(30000, Plan{std::nullopt, {std::nullopt}, true, false});
  rig.job.expected_languages = {};
  rig.job.mic = {{3, "mic-0003.opus", 20000, 10000, "33"},
                 {1, "mic-0001.opus", 0, 10000, "11"},
                 {2, "mic-0002.opus", 10000, 10000, "22"}};
  rig.job.gaps = {{30000, 31500}};
  rig.engine.transcripts = {std::vector<Seg>{seg_at(1.0005, 2.0004, "مرحبا بكم")}};
  auto result = rig.run();
  ASSERT_TRUE(result.has_value());
  const auto& request = result->request;
  EXPECT_EQ(request.v, 1);
  EXPECT_EQ(request.track, Track::mic);
  EXPECT_EQ(request.language, ar);
  EXPECT_EQ(request.engine.provider, "whisper.cpp");
  EXPECT_EQ(request.engine.model, "large-v3");
  EXPECT_EQ(request.engine.device_kind, formats::EngineKind::windows_cpu);
  EXPECT_EQ(request.audio.duration_ms, 31500u);
  ASSERT_EQ(request.audio.pieces.size(), 3u);
  EXPECT_EQ(request.audio.pieces[0].n, 1u);
  EXPECT_EQ(request.audio.pieces[1].n, 2u);
  EXPECT_EQ(request.audio.pieces[2].sha256, "33");
  EXPECT_DOUBLE_EQ(request.segments[0].start, 1.001);  // halves away from zero
  EXPECT_DOUBLE_EQ(request.segments[0].end, 2.0);
  EXPECT_EQ(rig.audio.last_duration_ms, 31500u);

  ASSERT_TRUE(rig.journal.write_body(rig.job.local_id, Track::mic, request).has_value());
  const auto bytes = testing::contents(*rig.journal.body_path(rig.job.local_id, Track::mic));
  auto read = formats::read_record<formats::DeviceTranscriptRequest>(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, request);
  EXPECT_EQ(formats::write_compact(*read), bytes);
}

TEST(TrackRun, FailuresOfTheRun) {
  {
    Rig rig(10000);
    rig.audio.failure = "piece audio: mic-0001.opus could not be opened";
    auto result = rig.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              (TrackError{TrackError::Audio, "piece audio: mic-0001.opus could not be opened"}));
    EXPECT_TRUE(rig.saved_done.empty());
  }
  struct Case {
    EngineError error;
    TrackError want;
  };
  for (const auto& c : {Case{EngineError::stopped(), TrackError::stopped()},
                        Case{EngineError::load("no helper"), {TrackError::ModelLoad, "no helper"}},
                        Case{EngineError::pass("Failed to run the encoder."),
                             {TrackError::Failed, "the pass failed: Failed to run the encoder."}},
                        Case{EngineError::english_only("ar"), {TrackError::EnglishOnly, "ar"}}}) {
    EXPECT_EQ(from_engine_error(c.error), c.want);
    Rig rig(10000);
    rig.engine.transcripts = {tl::unexpected(c.error)};
    auto result = rig.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
  }
}

TEST(TrackRun, PlansATrackThatCameWithoutAPlan) {
  Rig rig(60000);
  rig.job = jobs::put_track_work(rig.job, Track::mic, TrackWork{});
  ASSERT_TRUE(rig.journal.save_job(rig.job).has_value());
  rig.audio.samples = loud(60);
  rig.engine.probabilities = {LanguageProbabilities{{"ar", 0.95}}};
  auto result = rig.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->work.planned, (Plan{ar, {std::nullopt, ar}, true, false}));  // arabic stays false here
  EXPECT_EQ(rig.engine.calls.at(0).language, EngineLanguage::ar);
  EXPECT_EQ(rig.saved_done.front(), 0.0);  // the plan is saved before the first chunk
}

}  // namespace
}  // namespace velmor::transcribe::track
