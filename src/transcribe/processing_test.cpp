// The processing view as the settings window reads it: whole compact JSON for a handful of
// states of the Transcriber.
#include <gtest/gtest.h>

#include "transcribe/check.h"
#include "transcribe/processing.h"
#include "transcribe/testing/fixture.h"

namespace velmor::transcribe {
namespace {

using formats::Choice;
using formats::Language;
using formats::ModelFormat;
using formats::ModelProvider;
using formats::ModelServes;
using jobs::JobState;
using jobs::TrackStatus;
using testing::job_of;
using testing::meeting_id;
using testing::work_with;

using testing::kGiB;
constexpr std::string_view kOfficialSha = "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1";

formats::SpeedResult speed_result(std::string_view identity, bool passed, bool could_not_run = false,
                                  bool wrong_text = false) {
  formats::SpeedResult r;
  r.engine_id = check::pass_id(identity);
  r.model_sha256 = std::string(identity);
  r.passed = passed;
  r.could_not_run = could_not_run;
  r.wrong_text = wrong_text;
  return r;
}

found::FoundModel ggml(const std::string& path, std::string sha, const char* variant = "f16") {
  found::FoundModel m;
  m.path = path;
  m.name = "ggml-large-v3";
  m.model = "Whisper large-v3";
  m.variant = variant;
  m.source = {"whisper.cpp", "~/m"};
  m.format = ModelFormat::whisper_cpp;
  m.provider = ModelProvider::whisper_cpp;
  m.bytes = 3095033483;
  m.sha256 = std::move(sha);
  m.official = found::OfficialMatch{"ggml-large-v3", variant};
  m.serves = ModelServes::arabic_and_english;
  return m;
}

formats::ChosenModel chosen(const found::FoundModel& m) {
  formats::ChosenModel c;
  c.path = m.path;
  c.name = m.name;
  c.variant = m.variant.value_or("");
  c.model = m.model;
  c.sha256 = m.sha256.value_or("");
  c.bytes = m.bytes;
  c.source = m.source;
  c.format = m.format;
  c.serves = *m.serves;
  return c;
}

// The whole view with every part but those a case names at its default.
struct Golden {
  std::string choice = "server";
  std::string state = R"({"kind":"available"})";
  std::string work = R"({"kind":"idle"})";
  std::string problem = "null";
  std::string problem_reason = "null";
  std::string model_present = "false";
  std::string found = "null";
  std::string problem_model = "null";
  std::string search = R"({"kind":"never"})";
  std::string checking = "null";
  std::string models = "[]";
  std::string routes = R"({"english":{"kind":"server"},"arabic":{"kind":"server"}})";
  std::string core_ml = "false";

  std::string json() const {
    return R"({"choice":")" + choice + R"(","state":)" + state + R"(,"work":)" + work + R"(,"problem":)" +
           problem + R"(,"problemReason":)" + problem_reason + R"(,"modelBytes":1081140203,"modelPresent":)" +
           model_present + R"(,"found":)" + found + R"(,"problemModel":)" + problem_model + R"(,"search":)" +
           search + R"(,"asksFirst":false,"checking":)" + checking + R"(,"models":)" + models +
           R"(,"routes":)" + routes + R"(,"coreMl":)" + core_ml + "}";
  }
};

const std::string kOwnRow =
    R"({"path":"/m/models/ggml-large-v3-q5_0.bin","model":"Whisper large-v3","serves":"arabic_and_english",)"
    R"("provider":"whisper_cpp","bytes":1081140203,"source":null,"own":true,"english":true,"arabic":true,)";

class View : public ::testing::Test {
 protected:
  View() {
    TranscriberParts parts;
    parts.folder = dir_.path() / "transcribe";
    parts.facts.machine = {kPlatformWindows, true, true, 16 * kGiB};
    parts.facts.official = model::official_download("/m");
    parts.clock = &clock_;
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
  }

  std::string json() { return write_processing_view(processing_view(*transcriber_)); }
  void change(const std::function<void(WorkingState&)>& body) { transcriber_->with_state(body); }
  void allowed(std::vector<Language> languages = {Language::ar, Language::en}) {
    change([&](WorkingState& s) {
      s.device_transcription = true;
      s.expected_languages = languages;
    });
  }

  testing::TempDir dir_;
  ManualClock clock_{10'000};
  std::shared_ptr<Transcriber> transcriber_;
};

TEST_F(View, TooLittleMemoryIsUnableAndShowsTheServerWhateverIsStored) {
  TranscriberParts parts;
  parts.folder = dir_.path() / "small";
  parts.facts.machine = {kPlatformWindows, true, true, 8 * kGiB};
  parts.facts.official = model::official_download("/m");
  Transcriber small(std::move(parts));
  small.with_state([](WorkingState& s) {
    s.stored.choice = Choice::device;
    s.model_present = true;
  });
  Golden want;
  want.state = R"({"kind":"unable","reason":"needs_memory"})";
  want.model_present = "true";
  want.models = kOwnRow + R"("check":"owed"}])";
  want.models.insert(0, "[");
  EXPECT_EQ(write_processing_view(processing_view(small)), want.json());
}

// The model's own fault goes with the problems of a model that could not load or run, and with no
// other (a start after a crash says nothing of the file).
TEST_F(View, TheReasonOfARefusedModelGoesWithItsProblem) {
  struct Case {
    ProcessingProblem problem;
    const char* shown;
  };
  for (const auto& c : {Case{ProcessingProblem::load_failed, R"("dimensions")"},
                        Case{ProcessingProblem::found_failed, R"("dimensions")"},
                        Case{ProcessingProblem::engine_crashed, "null"}}) {
    change([&](WorkingState& s) {
      s.problem = c.problem;
      s.problem_reason = ModelRefusal::dimensions;
    });
    EXPECT_NE(json().find(std::string(R"("problemReason":)") + c.shown), std::string::npos) << c.shown;
  }
}

TEST_F(View, TheOfficialModelsStatesAndRoutes) {
  struct Case {
    const char* what;
    std::function<void(WorkingState&)> change;
    Golden want;
  };
  const std::string own = "[" + kOwnRow;
  const std::string own_model = R"({"kind":"model","model":"Whisper large-v3","own":true,"source":null})";
  const std::string own_checking =
      R"({"kind":"checking","model":"Whisper large-v3","own":true,"source":null})";
  Case cases[] = {
      {"the workspace forbids it",
       [](WorkingState& s) {
         s.stored.choice = Choice::device;
         s.device_transcription = false;
       },
       {.state = R"({"kind":"workspace_off"})"}},
      {"downloading",
       [](WorkingState& s) {
         s.stored.choice = Choice::device;
         s.activity = {ModelActivity::Kind::downloading, 5, 10};
       },
       {.choice = "device",
        .state = R"({"kind":"downloading","received":5,"total":10})",
        .routes = R"({"english":{"kind":"downloading","received":5,"total":10},)"
                  R"("arabic":{"kind":"downloading","received":5,"total":10}})"}},
      {"testing",
       [](WorkingState& s) {
         s.stored.choice = Choice::device;
         s.model_present = true;
         s.activity.kind = ModelActivity::Kind::testing;
       },
       {.choice = "device",
        .state = R"({"kind":"testing"})",
        .model_present = "true",
        .models = own + R"("check":"running"}])",
        .routes = R"({"english":)" + own_checking + R"(,"arabic":)" + own_checking + "}"}},
      {"ready with both routes",
       [](WorkingState& s) {
         s.stored.choice = Choice::device;
         s.model_present = true;
         s.stored.speeds = {speed_result(kOfficialSha, true)};
       },
       {.choice = "device",
        .state = R"({"kind":"ready"})",
        .model_present = "true",
        .models = own + R"("check":"passed"}])",
        .routes = R"({"english":)" + own_model + R"(,"arabic":)" + own_model + "}"}},
      {"Arabic alone expected",
       [](WorkingState& s) {
         s.stored.choice = Choice::device;
         s.model_present = true;
         s.stored.speeds = {speed_result(kOfficialSha, true)};
         s.expected_languages = {{Language::ar}};
       },
       {.choice = "device",
        .state = R"({"kind":"ready"})",
        .model_present = "true",
        .models = own + R"("check":"passed"}])",
        .routes = R"({"english":{"kind":"not_expected"},"arabic":)" + own_model + "}"}},
      {"the official check could not run",
       [](WorkingState& s) {
         s.stored.choice = Choice::device;
         s.stored.speeds = {speed_result(kOfficialSha, false, true)};
       },
       {.state = R"({"kind":"unable","reason":"test_failed"})"}},
  };
  for (auto& c : cases) {
    allowed();
    change([](WorkingState& s) { s = WorkingState{}; });
    allowed();
    change(c.change);
    EXPECT_EQ(json(), c.want.json()) << c.what;
  }
}

TEST_F(View, AFinishedSearchLeavesOutTheModelInUseAndJudgesTheRest) {
  allowed();
  const auto in_use = ggml("/h/m/ggml-large-v3.bin", "aa");
  auto same = ggml("/h//m/./ggml-large-v3.bin", "aa");  // the same file, written another way
  found::FoundModel kit;
  kit.path = "/h/wk/openai_whisper-large-v3";
  kit.name = "openai_whisper-large-v3";
  kit.model = "Whisper large-v3";
  kit.source = {std::nullopt, "~/wk"};
  kit.format = ModelFormat::whisperkit;
  kit.provider = ModelProvider::whisperkit;
  kit.bytes = 100;
  kit.sha256 = "coreml-1";
  kit.serves = ModelServes::english;
  const auto slow = ggml("/h/s.bin", "cc", "q5_0");
  const auto broken = ggml("/h/b.bin", "bb");
  const auto wrong = ggml("/h/w.bin", "dd");
  const auto fine = ggml("/h/f.bin", "ee", "q5_0");
  change([&](WorkingState& s) {
    s.stored.found = chosen(in_use);
    s.stored.speeds = {speed_result("bb", false, true), speed_result("cc", false),
                       speed_result("dd", false, false, true), speed_result("ee", true)};
    s.search_result =
        found::SearchResult{{same, kit, broken, wrong, slow, fine}, {"~/Downloads"}, true, false};
  });
  Golden want;
  want.model_present = "true";
  want.found = R"({"path":"/h/m/ggml-large-v3.bin","model":"Whisper large-v3","variant":"f16",)"
               R"("source":{"app":"whisper.cpp","folder":"~/m"},"bytes":3095033483,"format":"whisper_cpp",)"
               R"("serves":"arabic_and_english"})";
  const auto file = [](const char* path, const char* variant, const char* reason, const char* serves,
                       const char* format = "whisper_cpp",
                       const char* source = R"({"app":"whisper.cpp","folder":"~/m"})",
                       const char* bytes = "3095033483", const char* model = "Whisper large-v3") {
    return std::string(R"({"path":")") + path + R"(","model":")" + model + R"(","format":")" + format +
           R"(","variant":)" + variant + R"(,"source":)" + source + R"(,"bytes":)" + bytes + R"(,"reason":)" +
           reason + R"(,"serves":)" + serves + R"(,"provider":")" +
           (std::string_view(format) == "whisperkit" ? "whisperkit" : "whisper_cpp") + R"("})";
  };
  want.search = R"({"kind":"done","everywhere":true,"usable":[)" +
                file("/h/f.bin", R"("q5_0")", "null", R"("arabic_and_english")") + R"(],"unusable":[)" +
                file("/h/wk/openai_whisper-large-v3", "null", R"("format")", "null", "whisperkit",
                     R"({"app":null,"folder":"~/wk"})", "100") +
                "," + file("/h/b.bin", R"("f16")", R"("could_not_run")", "null") + "," +
                file("/h/w.bin", R"("f16")", R"("check_failed")", "null") + "," +
                file("/h/s.bin", R"("q5_0")", R"("too_slow")", "null") +
                R"(],"denied":["~/Downloads"],"stopped":false})";
  want.models =
      R"([{"path":"/h/m/ggml-large-v3.bin","model":"Whisper large-v3","serves":"arabic_and_english",)"
      R"("provider":"whisper_cpp","bytes":3095033483,"source":{"app":"whisper.cpp","folder":"~/m"},)"
      R"("own":false,"english":true,"arabic":true,"check":"owed"},)"
      R"({"path":"/h/f.bin","model":"Whisper large-v3","serves":"arabic_and_english",)"
      R"("provider":"whisper_cpp","bytes":3095033483,"source":{"app":"whisper.cpp","folder":"~/m"},)"
      R"("own":false,"english":false,"arabic":false,"check":"passed"}])";
  EXPECT_EQ(json(), want.json());
}

TEST_F(View, WorkFollowsTheJobsAndTheWorker) {
  const auto& journal = transcriber_->journal();
  auto sent = job_of(1, JobState::queued);
  sent.work["mic"] = work_with(TrackStatus::sent);
  sent.work["call"] = work_with(TrackStatus::sent);
  auto waiting = job_of(2, JobState::queued);
  waiting.work["mic"] = work_with(TrackStatus::done);
  ASSERT_TRUE(journal.save_job(sent));
  ASSERT_TRUE(journal.save_job(waiting));

  struct Case {
    const char* what;
    std::function<void(WorkingState&)> change;
    std::string work;
  };
  const Case cases[] = {
      {"a pending track, nothing running", [](WorkingState&) {},
       R"({"kind":"transcribing","percent":0,"waiting":1})"},
      {"a call is being recorded", [](WorkingState& s) { s.recording_now.insert(meeting_id(7)); },
       R"({"kind":"paused_for_recording","waiting":1})"},
      {"the worker at 0.999",
       [](WorkingState& s) {
         s.transcribing = true;
         s.work_progress = 0.999;
       },
       R"({"kind":"transcribing","percent":99,"waiting":1})"},
      {"the worker at 1",
       [](WorkingState& s) {
         s.transcribing = true;
         s.work_progress = 1.0;
       },
       R"({"kind":"transcribing","percent":99,"waiting":1})"},
      {"the worker at 0.427",
       [](WorkingState& s) {
         s.transcribing = true;
         s.work_progress = 0.427;
       },
       R"({"kind":"transcribing","percent":42,"waiting":1})"},
      {"a negative progress",
       [](WorkingState& s) {
         s.transcribing = true;
         s.work_progress = -0.5;
       },
       R"({"kind":"transcribing","percent":0,"waiting":1})"},
  };
  for (const auto& c : cases) {
    change([](WorkingState& s) { s = WorkingState{}; });
    change(c.change);
    Golden want;
    want.work = c.work;
    EXPECT_EQ(json(), want.json()) << c.what;
  }

  waiting.work["call"] = work_with(TrackStatus::done);
  ASSERT_TRUE(journal.save_job(waiting));
  change([](WorkingState& s) { s = WorkingState{}; });
  Golden want;
  want.work = R"({"kind":"sending","waiting":1})";
  EXPECT_EQ(json(), want.json());
}

TEST_F(View, APathThatIsNotUtf8IsShownWithReplacementCharacters) {
  auto odd = ggml("/h/\xff.bin", "aa");
  change([&](WorkingState& s) { s.stored.found = chosen(odd); });
  const std::string text = json();
  EXPECT_NE(text.find(R"("found":{"path":"/h/)"
                      "\xEF\xBF\xBD"
                      R"(.bin")"),
            std::string::npos)
      << text;
  // The real path is kept for the commands.
  transcriber_->with_state([](const WorkingState& s) { EXPECT_EQ(s.stored.found->path, "/h/\xff.bin"); });
}

TEST(SameModelPath, ComparesComponentsIgnoringRepeatedSeparatorsAndDots) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (auto [a, b, same] :
       {Case{"/h/m/x.bin", "/h//m/./x.bin", true}, Case{"/h/m/x.bin", "/h/M/x.bin", false},
        Case{"/h/m/x.bin", "h/m/x.bin", false}, Case{"/h/m/", "/h/m", true}}) {
    EXPECT_EQ(same_model_path(a, b), same) << a << " vs " << b;
  }
}

}  // namespace
}  // namespace velmor::transcribe
