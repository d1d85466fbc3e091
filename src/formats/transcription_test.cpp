#include "formats/transcription.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::formats {
namespace {

// A job.json as the program writes it: every kind of value once, the work map with an entry under
// a key that no track has.
constexpr const char* kJobFile = R"({
  "localId": "0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11",
  "accountUserId": "user-1",
  "state": "queued",
  "tracks": [
    "mic",
    "call"
  ],
  "mic": [
    {
      "n": 7,
      "path": "/data/transcribe/jobs/0b7c4c1e-5d2a-4f0e-9a39-2f1d6f3b8c11/mic-0007.opus",
      "startOffsetMs": 4200000,
      "durationMs": 600000,
      "sha256": "q1MKE+RZFJgrefm34/uplM/R8/si9xzqGvvwK0YMbR0="
    }
  ],
  "call": [],
  "muteTimeline": [
    {
      "fromMs": 1000,
      "toMs": 2000
    }
  ],
  "pauses": [],
  "gaps": [],
  "expectedLanguages": [
    "ar",
    "en"
  ],
  "serverId": null,
  "work": {
    "call": {
      "status": "done",
      "planned": {
        "language": null,
        "recovery": [
          null,
          "ar"
        ],
        "speech": true,
        "arabic": false
      },
      "doneSec": 12.5,
      "segments": [
        {
          "start": 0.0,
          "end": 1.25,
          "text": "مرحبا \"all\"",
          "language": "ar",
          "avgLogprob": -0.3,
          "recovered": false
        }
      ],
      "engine": "whisper_cpp/ggml-large-v3-q5_0"
    },
    "mic": {
      "status": "pending",
      "planned": null,
      "doneSec": 0.0,
      "segments": [],
      "engine": null
    },
    "x-later": {
      "status": "refused",
      "planned": null,
      "doneSec": 3.0,
      "segments": [],
      "engine": null
    }
  }
})";

template <class T>
void expect_round_trip(const std::string& text, bool pretty) {
  auto read = read_record<T>(text);
  ASSERT_TRUE(read) << read.error().text() << "\n" << text;
  std::string again;
  if constexpr (write_can_fail<T>) {
    auto written = pretty ? write_pretty(*read) : write_compact(*read);
    ASSERT_TRUE(written) << written.error().message;
    again = *written;
  } else {
    again = pretty ? write_pretty(*read) : write_compact(*read);
  }
  EXPECT_EQ(again, text);
}

TEST(TranscriptionRecords, EachRecordRoundTripsByteForByte) {
  expect_round_trip<Job>(kJobFile, true);
  expect_round_trip<Stored>(R"({
  "choice": "device",
  "speeds": [
    {
      "engineId": "whisper.cpp-1.8.3/pass-1",
      "modelSha256": "abc",
      "realTimeFactor": 1.7976931348623157e308,
      "passed": false,
      "audioMs": 0,
      "tookMs": 3,
      "lines": 0,
      "couldNotRun": false,
      "wrongText": true
    }
  ],
  "testing": null,
  "found": {
    "path": "/home/u/.cache/whisper/ggml-large-v3.bin",
    "name": "ggml-large-v3",
    "variant": "f16",
    "model": "large-v3",
    "sha256": "AD82",
    "bytes": 3095033483,
    "modifiedMs": 1700000000000,
    "source": {
      "app": null,
      "folder": "/home/u/.cache/whisper"
    },
    "format": "whisper_cpp",
    "serves": "arabic_and_english",
    "tokenizer": null
  },
  "english": null,
  "englishLarge": true
})",
                            true);
  expect_round_trip<HashCache>(R"({
  "entries": [
    {
      "path": "/m/a.bin",
      "bytes": 12,
      "modifiedMs": 34,
      "sha256": "ff"
    }
  ]
})",
                               true);
  expect_round_trip<ModelRow>(
      R"({"path":"/m/own.bin","model":"Whisper large-v3","serves":"arabic_and_english","provider":"whisper_cpp",)"
      R"("bytes":1080732091,"source":null,"own":true,"english":true,"arabic":true,"check":"running"})",
      false);
  expect_round_trip<FoundModelView>(
      R"({"path":"/m/x","model":"large-v3","variant":"q5_0","source":{"app":"Buzz","folder":"/m"},)"
      R"("bytes":5,"format":"core_ml","serves":"english"})",
      false);
  expect_round_trip<FoundFile>(
      R"({"path":"/m/y","model":"tiny","format":"pytorch","variant":null,"source":{"app":null,"folder":"/m"},)"
      R"("bytes":9,"reason":"too_small","serves":null,"provider":null})",
      false);
  expect_round_trip<CheckProgress>(
      R"({"model":"large-v3","variant":null,"source":{"app":null,"folder":"/m"},"received":0,"total":0})",
      false);
  expect_round_trip<Routes>(
      R"({"english":{"kind":"checking","model":"Whisper large-v3","own":false,"source":{"app":"Buzz","folder":"/m"}},)"
      R"("arabic":{"kind":"downloading","received":1,"total":2}})",
      false);
}

TEST(TranscriptionRecords, WorkMapIsWrittenInByteOrderAndKeepsUnknownKeys) {
  const std::string text =
      R"({"localId":"a","accountUserId":"u","state":"queued","tracks":["mic","call"],"mic":[],"call":[],)"
      R"("muteTimeline":[],"pauses":[],"gaps":[],"expectedLanguages":[],"serverId":"s-1","work":{)"
      R"("mic":{"status":"sent","doneSec":12,"segments":[]},)"
      R"("Zed":{"status":"done","doneSec":1,"segments":[],"extra":[1,{"a":null}]},)"
      R"("call":{"status":"pending","doneSec":0,"segments":[]},)"
      R"("call":{"status":"sent","doneSec":2,"segments":[]}}})";
  auto job = read_record<Job>(text);
  ASSERT_TRUE(job) << job.error().text();
  ASSERT_EQ(job->work.size(), 3u);
  EXPECT_EQ(job->work.at("call").status, TrackStatus::sent) << "a later entry replaces the earlier one";
  EXPECT_EQ(job->work.at("call").done_sec, 2.0);
  EXPECT_EQ(job->work.at("mic").done_sec, 12.0);
  EXPECT_EQ(track_work(*job, Track::mic).status, TrackStatus::sent);
  auto written = write_compact(*job);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(
                R"("work":{"Zed":{"status":"done","planned":null,"doneSec":1.0,"segments":[],"engine":null},)"
                R"("call":{"status":"sent",)"),
            std::string::npos)
      << *written;
  EXPECT_LT(written->find(R"("call":{)"), written->find(R"("mic":{)"));
  EXPECT_EQ(written->find("extra"), std::string::npos) << "an undeclared key inside a record is dropped";

  Job empty = *job;
  empty.work.clear();
  EXPECT_NE(write_compact(empty)->find(R"("work":{})"), std::string::npos);
  EXPECT_EQ(track_work(empty, Track::call), TrackWork{});
}

TEST(TranscriptionRecords, ARecordsRepeatedKeyStillFails) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string tail =
      R"("tracks":["mic"],"mic":[],"call":[],"muteTimeline":[],"pauses":[],"gaps":[],"expectedLanguages":[],)";
  for (const auto& [text, message] : {
           Case{R"({"localId":"a","accountUserId":"u","state":"queued","state":"queued",)" + tail +
                    R"("work":{}})",
                "duplicate field `state`"},
           Case{R"({"localId":"a","accountUserId":"u","state":"queued",)" + tail +
                    R"("work":{"mic":{"status":"done","status":"done","doneSec":0,"segments":[]}}})",
                "duplicate field `status`"},
           Case{R"({"localId":"a","accountUserId":"u","state":"queued",)" + tail + R"("work":[]})",
                "invalid type: sequence, expected a map"},
           Case{R"({"localId":"a","accountUserId":"u","state":"queued",)" + tail + R"("serverId":null})",
                "missing field `work`"},
           Case{R"({"localId":"a","accountUserId":"u","state":"queued",)" +
                    std::string(R"("tracks":["mic"],"mic":[{"n":4294967296,"path":"p","startOffsetMs":0,)"
                                R"("durationMs":0,"sha256":""}],"call":[],"muteTimeline":[],"pauses":[],)"
                                R"("gaps":[],"expectedLanguages":[],"work":{}})"),
                "invalid value: integer `4294967296`, expected u32"},
           Case{R"({"localId":"a","accountUserId":"u","state":"queued",)" +
                    std::string(
                        R"("tracks":["mic"],"mic":[],"call":[],"muteTimeline":[{"fromMs":1.5,"toMs":2}],)"
                        R"("pauses":[],"gaps":[],"expectedLanguages":[],"work":{}})"),
                "invalid type: floating point `1.5`, expected u64"},
       }) {
    auto job = read_record<Job>(text);
    ASSERT_FALSE(job) << text;
    EXPECT_EQ(job.error().message, message) << text;
  }
}

TEST(TranscriptionRecords, PlanAndSegmentDefaults) {
  auto plan = read_record<Plan>(R"({"recovery":[null,"ar"],"speech":true})");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_FALSE(plan->arabic);
  EXPECT_FALSE(plan->language);
  EXPECT_EQ(plan->recovery, (std::vector<std::optional<Language>>{std::nullopt, Language::ar}));
  EXPECT_EQ(read_record<Plan>(R"({"recovery":[]})").error().message, "missing field `speech`");
  EXPECT_EQ(read_record<Plan>(R"({"speech":false})").error().message, "missing field `recovery`");

  auto work = read_record<TrackWork>(R"({"status":"done","doneSec":12,"segments":[]})");
  ASSERT_TRUE(work);
  EXPECT_FALSE(work->planned || work->engine);
  EXPECT_EQ(work->done_sec, 12.0);
}

TEST(TranscriptionRecords, UseEngineDropsAnotherEnginesProgress) {
  TrackWork work;
  work.done_sec = 300;
  work.segments = {Seg{0, 1, "a", std::nullopt, std::nullopt, false}};
  work.engine = "whisper_cpp/large-v3";
  work.use_engine("whisper_cpp/large-v3");
  EXPECT_EQ(work.done_sec, 300.0);
  work.use_engine("fluidaudio/parakeet");
  EXPECT_EQ(work.done_sec, 0.0);
  EXPECT_TRUE(work.segments.empty());
  EXPECT_EQ(work.engine, "fluidaudio/parakeet");
}

TEST(TranscriptionRecords, JobCompleteAndTracksToSend) {
  auto entry = [](TrackStatus status) {
    TrackWork w;
    w.status = status;
    return w;
  };
  struct Case {
    JobState state;
    std::vector<Track> tracks;
    std::map<std::string, TrackWork> work;
    bool complete;
  };
  const Case cases[] = {
      {JobState::queued, {Track::mic}, {{"mic", entry(TrackStatus::refused)}}, true},
      {JobState::queued, {Track::mic, Track::call}, {{"mic", entry(TrackStatus::refused)}}, false},
      {JobState::queued,
       {Track::mic, Track::call},
       {{"mic", entry(TrackStatus::sent)}, {"call", entry(TrackStatus::sent)}},
       true},
      {JobState::queued, {Track::mic}, {{"mic", entry(TrackStatus::done)}}, false},
      {JobState::queued, {}, {}, true},
      {JobState::collecting, {}, {}, false},
      {JobState::withdrawn, {}, {}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Job job;
    job.state = cases[i].state;
    job.tracks = cases[i].tracks;
    job.work = cases[i].work;
    EXPECT_EQ(job_complete(job), cases[i].complete) << "case " << i;
  }

  Job job;
  job.tracks = {Track::mic, Track::call};
  job.work = {{"call", entry(TrackStatus::done)}, {"mic", entry(TrackStatus::done)}};
  EXPECT_EQ(tracks_to_send(job), (std::vector<Track>{Track::mic, Track::call}));
  job.work["mic"].status = TrackStatus::sent;
  EXPECT_EQ(tracks_to_send(job), (std::vector<Track>{Track::call}));
}

TEST(TranscriptionRecords, StoredReadsSpeedButNeverWritesIt) {
  const std::string old_file =
      R"({"choice":"device","speed":{"engineId":"whisper.cpp-1.8.3/ggml-large-v3-q5_0/pass-1",)"
      R"("realTimeFactor":0.5,"passed":true,"audioMs":10,"tookMs":5,"lines":2}})";
  auto stored = read_record<Stored>(old_file);
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(stored->speed);
  EXPECT_EQ(stored->speed->model_sha256, "");
  EXPECT_FALSE(stored->speed->could_not_run || stored->speed->wrong_text);
  EXPECT_TRUE(stored->speeds.empty());
  EXPECT_FALSE(stored->english_large);
  auto written = write_compact(*stored);
  ASSERT_TRUE(written);
  EXPECT_EQ(
      *written,
      R"({"choice":"device","speeds":[],"testing":null,"found":null,"english":null,"englishLarge":false})");

  EXPECT_EQ(read_record<Stored>(R"({"choice":"Device"})").error().message,
            "unknown variant `Device`, expected `server` or `device`");
  EXPECT_EQ(read_record<Stored>(R"(["server"])").error().message,
            "invalid length 1, expected struct Stored with 7 elements")
      << "the read-only key counts in the array form";
  EXPECT_EQ(
      read_record<SpeedResult>(R"({"engineId":"e","realTimeFactor":1,"passed":true,"audioMs":1,"tookMs":1})")
          .error()
          .message,
      "missing field `lines`");
}

TEST(TranscriptionRecords, ChosenModelDefaultsAndRefusals) {
  const std::string base =
      R"({"path":"/m/a.bin","name":"n","variant":"q5_0","model":"large-v3","sha256":"ab",)"
      R"("bytes":1,"modifiedMs":2)";
  auto model = read_record<ChosenModel>(base + R"(,"source":{"folder":"/m"}})");
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(model->format, ModelFormat::whisper_cpp);
  EXPECT_EQ(model->serves, ModelServes::arabic_and_english);
  EXPECT_FALSE(model->tokenizer || model->source.app);
  EXPECT_EQ(read_record<ChosenModel>(base + R"(,"source":{"folder":"/m"},"format":null})").error().message,
            "expected value");
  EXPECT_EQ(read_record<ChosenModel>(base + "}").error().message, "missing field `source`");
  EXPECT_EQ(read_record<ChosenModel>(base + R"(,"source":{"app":"Buzz"}})").error().message,
            "missing field `folder`");
}

TEST(TranscriptionRecords, RouteStateWithoutKeysIsItsKindAlone) {
  EXPECT_EQ(write_compact(RouteState{RouteServer{}}), R"({"kind":"server"})");
  EXPECT_EQ(write_compact(RouteState{RouteNotExpected{}}), R"({"kind":"not_expected"})");
  EXPECT_EQ(write_compact(RouteState{RouteModel{"Whisper large-v3", true, std::nullopt}}),
            R"({"kind":"model","model":"Whisper large-v3","own":true,"source":null})");
}

TEST(TranscriptionRecords, APathThatIsNotUnicodeFailsTheWholeWrite) {
  Job job;
  job.mic.push_back(PieceRef{1, std::filesystem::path("/jobs/\xff/mic-0001.opus"), 0, 0, ""});
  auto written = write_pretty(job);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace velmor::formats
