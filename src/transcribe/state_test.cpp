#include "transcribe/state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include <thread>

#include "transcribe/check.h"
#include "transcribe/testing/fixture.h"
#include "util/testing/log_lines.h"

namespace velmor::transcribe {
namespace {

namespace fs = std::filesystem;
using formats::Choice;
using formats::ChosenModel;
using formats::SpeedResult;
using formats::Stored;
using testing::contents;
using testing::write_text;

const model::OfficialModel& q5_row() { return model::official_models()[1]; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

ChosenModel found_official() {
  ChosenModel m;
  m.path = "/models/ggml-large-v3-q5_0.bin";
  m.name = "renamed";
  m.variant = "?";
  m.model = "large-v3";
  m.sha256 = upper(q5_row().sha256);
  m.bytes = q5_row().bytes;
  return m;
}

ChosenModel english_model() {
  ChosenModel m;
  m.path = "/models/english";
  m.model = "parakeet";
  m.sha256 = "coreml-0abc";
  m.format = formats::ModelFormat::core_ml;
  m.serves = formats::ModelServes::english;
  return m;
}

SpeedResult passed(std::string_view identity) {
  SpeedResult r = check::failed_result(identity);
  r.could_not_run = false;
  r.passed = true;
  r.audio_ms = 10'000;
  r.took_ms = 3'000;
  return r;
}

class StateFile : public ::testing::Test {
 public:
  fs::path folder() const { return dir_.path() / "transcribe"; }
  model::OfficialDownload official() const { return model::official_download(folder()); }
  std::string sha() const { return official().sha256; }

  // The record as the program writes it, with an older `speed` key put in when given.
  void write_state(const Stored& stored, const std::string& older_speed = {}) {
    std::string text = formats::write_pretty(stored).value();
    if (!older_speed.empty()) text.insert(1, "\n  \"speed\": " + older_speed + ",");
    write_text(folder() / "state.json", text);
  }
  Stored saved() const { return formats::read_record<Stored>(contents(folder() / "state.json")).value(); }
  // What a start after the first end of the check with `key` noted.
  void ended_once(const std::string& key) { write_text(folder() / kCheckNeverEndedFile, key + "\n"); }
  std::optional<std::string> noted() const {
    if (!fs::exists(folder() / kCheckNeverEndedFile)) return std::nullopt;
    return contents(folder() / kCheckNeverEndedFile);
  }

  testing::TempDir dir_;
};

TEST_F(StateFile, RepairsAtStart) {
  struct Case {
    const char* what;
    std::function<void(StateFile&)> arrange;
    std::function<void(Stored&, StateFile&)> want;  // the saved record, from the defaults
    std::optional<ProcessingProblem> problem;
    std::optional<std::string> warning;
  };
  const std::string older_speed =
      R"({"engineId":"whisper.cpp-1.8.3/ggml-large-v3-q5_0/pass-1","modelSha256":"","realTimeFactor":0.4,)"
      R"("passed":true,"audioMs":1000,"tookMs":400,"lines":2})";
  const Case cases[] = {
      {"the older speed key is moved into the list",
       [&](StateFile& t) { t.write_state(Stored{}, older_speed); },
       [](Stored& s, StateFile& t) {
         auto r = passed(t.sha());
         r.real_time_factor = 0.4;
         r.audio_ms = 1000;
         r.took_ms = 400;
         r.lines = 2;
         s.speeds = {r};
       },
       std::nullopt, std::nullopt},
      {"the older speed key is added once",
       [&](StateFile& t) {
         Stored in;
         in.speeds = {passed(t.sha())};
         t.write_state(in, older_speed);
       },
       [](Stored& s, StateFile& t) { s.speeds = {passed(t.sha())}; }, std::nullopt, std::nullopt},
      {"a found model that is an official file in upper case keeps its place and takes the official names",
       [](StateFile& t) {
         Stored in;
         in.choice = Choice::device;
         in.found = found_official();
         in.speeds = {passed(in.found->sha256)};
         in.testing = check::pass_key(in.found->sha256);  // a result exists: nothing to record
         t.write_state(in);
       },
       [](Stored& s, StateFile&) {
         s.choice = Choice::device;
         s.found = found_official();
         s.found->name = "ggml-large-v3-q5_0";
         s.found->variant = "q5_0";
         s.speeds = {passed(s.found->sha256)};
       },
       std::nullopt, std::nullopt},
      {"a found whisper.cpp model that is no official file any more",
       [](StateFile& t) {
         Stored in;
         in.choice = Choice::device;
         in.found = found_official();
         in.found->bytes += 1;
         t.write_state(in);
       },
       [](Stored&, StateFile&) {}, ProcessingProblem::found_changed,
       "the model in use is not one of the official files any more: it is not used"},
      {"a testing key of the found model that never ended twice records that it could not run",
       [](StateFile& t) {
         Stored in;
         in.choice = Choice::device;
         in.found = found_official();
         in.testing = check::pass_key(in.found->sha256);
         t.write_state(in);
         t.ended_once(*in.testing);
       },
       [](Stored& s, StateFile&) { s.speeds = {check::failed_result(found_official().sha256)}; },
       ProcessingProblem::found_failed,
       "the last speed test never ended: it is recorded as failed and not run again"},
      {"a Core ML pass in testing is only forgotten",
       [](StateFile& t) {
         Stored in;
         in.choice = Choice::device;
         in.found = english_model();
         in.found->serves = formats::ModelServes::arabic_and_english;
         in.testing = check::pass_key(in.found->sha256);
         t.write_state(in);
       },
       [](Stored& s, StateFile&) {
         s.choice = Choice::device;
         s.found = english_model();
         s.found->serves = formats::ModelServes::arabic_and_english;
       },
       std::nullopt, std::nullopt},
      {"the older testing key of the official model",
       [](StateFile& t) {
         Stored in;
         in.choice = Choice::device;
         in.english = english_model();
         in.testing = std::string(check::kOlderOfficialKey);
         t.write_state(in);
         t.ended_once(check::pass_key(t.sha()));
       },
       [](Stored& s, StateFile& t) {
         s.choice = Choice::device;  // the English model still serves
         s.english = english_model();
         s.speeds = {check::failed_result(t.sha())};
       },
       std::nullopt, "the last speed test never ended"},
      {"an English model whose check never ended twice",
       [](StateFile& t) {
         Stored in;
         in.english = english_model();
         in.english->format = formats::ModelFormat::whisperkit;
         in.english->sha256 = "bb22";  // not a Core ML identity, so not a Core ML pass
         in.testing = check::pass_key(in.english->sha256);
         t.write_state(in);
         t.ended_once(*in.testing);
       },
       [](Stored& s, StateFile&) { s.speeds = {check::failed_result("bb22")}; },
       ProcessingProblem::found_failed, "the English model's check never ended"},
      {"the device chosen without any model",
       [](StateFile& t) {
         Stored in;
         in.choice = Choice::device;
         t.write_state(in);
         write_text(t.official().models / (t.official().file_name + ".part"), "half");
       },
       [](Stored&, StateFile&) {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    c.arrange(*this);
    velmor::testing::LogLines warnings(log::Level::warn);
    auto loaded = read_state(folder(), official());
    Stored want;
    c.want(want, *this);
    EXPECT_TRUE(loaded.changed);
    EXPECT_EQ(loaded.stored, want);
    EXPECT_EQ(loaded.problem, c.problem);
    if (c.warning) {
      EXPECT_EQ(warnings.count(*c.warning), 1);
    } else {
      EXPECT_TRUE(warnings.lines().empty());
    }
    // What the start saves is the repaired record, without the older key.
    fs::remove_all(folder());
    c.arrange(*this);
    auto transcriber = load_state(TranscriberParts{folder(), {{}, official()}, nullptr, {}, {}, {}});
    EXPECT_EQ(saved(), want);
    EXPECT_EQ(contents(folder() / "state.json").find("\"speed\""), std::string::npos);
    transcriber->with_state([&](const WorkingState& s) {
      EXPECT_EQ(s.stored, want);
      EXPECT_EQ(s.problem, c.problem);
      EXPECT_EQ(s.problem_model.has_value(), c.problem.has_value());
    });
  }
  EXPECT_FALSE(fs::exists(official().models / (official().file_name + ".part")));
}

TEST_F(StateFile, APartialDownloadIsRemovedAtStartWhateverTheChoice) {
  // Nothing downloads while the program starts, so a partial file is what an ended run left:
  // the server chosen during a download, and the program gone before the download had ended.
  struct Case {
    const char* what;
    Choice choice;
    bool english;
  };
  for (const auto& c :
       {Case{"server", Choice::server, false}, Case{"server with an English model", Choice::server, true},
        Case{"device with an English model", Choice::device, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    Stored in;
    in.choice = c.choice;
    if (c.english) in.english = english_model();
    write_state(in);
    const auto part = official().models / (official().file_name + ".part");
    write_text(part, "half");
    auto transcriber = load_state(TranscriberParts{folder(), {{}, official()}, nullptr, {}, {}, {}});
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(saved().choice, c.choice);
  }
}

// One end inside a check (a kill, a power cut, a crash of anything else) keeps the model and runs
// the check once more; only a check that never ends twice in a row is recorded as failed, and only
// then is the downloaded model deleted or the found model given up.
TEST_F(StateFile, ACheckThatNeverEndsIsRunOnceMoreAndFailsOnlyTheSecondTime) {
  struct Case {
    const char* what;
    std::function<void(Stored&)> arrange;
    std::function<std::string(const Stored&, StateFile&)> identity;
  };
  const Case cases[] = {
      {"the downloaded model", [](Stored&) {}, [](const Stored&, StateFile& t) { return t.sha(); }},
      {"a found model", [](Stored& in) { in.found = found_official(); },
       [](const Stored& in, StateFile&) { return in.found->sha256; }},
      {"an English model",
       [](Stored& in) {
         in.english = english_model();
         in.english->format = formats::ModelFormat::whisperkit;
         in.english->sha256 = "bb22";
       },
       [](const Stored&, StateFile&) { return std::string("bb22"); }},
  };
  const auto model_file = [&] { return official().models / official().file_name; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    Stored in;
    in.choice = Choice::device;
    c.arrange(in);
    const std::string identity = c.identity(in, *this);
    in.testing = check::pass_key(identity);
    write_state(in);
    write_text(model_file(), "the downloaded model");
    fs::resize_file(model_file(), official().bytes);  // sparse: present by its size

    // The first end: the model stays as it was, its check is owed again and its end noted.
    {
      velmor::testing::LogLines warnings(log::Level::warn);
      auto first = read_state(folder(), official());
      Stored want = in;
      want.testing.reset();
      if (want.found) {
        want.found->name = "ggml-large-v3-q5_0";
        want.found->variant = "q5_0";
      }
      EXPECT_EQ(first.stored, want);
      EXPECT_EQ(first.problem, std::nullopt);
      EXPECT_TRUE(fs::exists(model_file()));
      EXPECT_EQ(noted(), *in.testing + "\n");
      EXPECT_EQ(warnings.count("runs once more before it is recorded as failed"), 1);
      EXPECT_EQ(warnings.count("recorded as failed and not run again"), 0);
    }

    // That check never ends either: now it is the check that ends the program.
    write_state(in);
    {
      velmor::testing::LogLines warnings(log::Level::warn);
      auto second = read_state(folder(), official());
      EXPECT_EQ(second.stored.speeds, std::vector<SpeedResult>{check::failed_result(identity)});
      EXPECT_EQ(warnings.count("recorded as failed and not run again"), 1);
      EXPECT_EQ(noted(), std::nullopt);
      if (c.identity(in, *this) == sha()) {
        EXPECT_EQ(second.stored.choice, Choice::server);
        EXPECT_FALSE(fs::exists(model_file()));
      } else {
        EXPECT_EQ(second.problem, ProcessingProblem::found_failed);
        EXPECT_EQ(second.stored.found.has_value() || second.stored.english.has_value(), false);
        EXPECT_TRUE(fs::exists(model_file()));
      }
    }
  }
}

// What the first end noted goes once it no longer concerns a model in use; the check it owed
// clears it itself when it has a result.
TEST_F(StateFile, TheNoteOfACheckThatNeverEndedGoesWithItsModel) {
  Stored in;
  in.choice = Choice::device;
  write_state(in);
  write_text(official().models / official().file_name, "the downloaded model");
  ended_once(check::pass_key(sha()));
  (void)read_state(folder(), official());
  EXPECT_EQ(noted(), check::pass_key(sha()) + "\n") << "still owed for the model in use";
  in.found = found_official();
  in.found->sha256 = model::official_models()[0].sha256;
  in.found->bytes = model::official_models()[0].bytes;
  write_state(in);
  (void)read_state(folder(), official());
  EXPECT_EQ(noted(), std::nullopt);
}

TEST_F(StateFile, MissingOrInvalidFilesGiveTheDefaultsSilently) {
  for (const char* text :
       std::initializer_list<const char*>{"", "{nope", R"({"choice":"elsewhere"})", "[]", nullptr}) {
    fs::remove_all(folder());
    if (text) write_text(folder() / "state.json", text);
    velmor::testing::LogLines lines(log::Level::debug);
    auto loaded = read_state(folder(), official());
    EXPECT_EQ(loaded.stored, Stored{}) << (text ? text : "no file");
    EXPECT_FALSE(loaded.changed);
    EXPECT_TRUE(lines.lines().empty());
    // Nothing changed, so the start writes nothing.
    load_state(TranscriberParts{folder(), {{}, official()}, nullptr, {}, {}, {}});
    EXPECT_EQ(fs::exists(folder() / "state.json"), text != nullptr);
  }
}

// A FIFO in place of state.json would hold the start in open() for good.
TEST_F(StateFile, AFifoInPlaceOfTheFileGivesTheDefaultsAtOnce) {
  fs::create_directories(folder());
  ASSERT_EQ(::mkfifo((folder() / "state.json").c_str(), 0600), 0);
  EXPECT_EQ(read_state(folder(), official()).stored, Stored{});
  // The next save replaces it with the record.
  save_state(folder(), Stored{});
  EXPECT_TRUE(fs::is_regular_file(folder() / "state.json"));
}

// Saves of state.json and found-models.json that an earlier run's kill cut before the rename.
TEST_F(StateFile, TemporariesOfAnEarlierRunGoAtStart) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {".state.json.tmp-0badc0de", ".found-models.json.tmp-12345678"}) {
    write_text(folder() / name, "{");
    fs::last_write_time(folder() / name, old);
  }
  write_text(folder() / "notes.txt", "x");
  (void)read_state(folder(), official());
  EXPECT_EQ(testing::names_in(folder()), std::vector<std::string>{"notes.txt"});
}

TEST_F(StateFile, SavesWriteTheKeysInOrderAndRecreateTheFolder) {
  Stored in;
  in.speed = passed("x");
  in.speeds = {passed(sha())};
  save_state(folder() / "deeper", in);
  const auto text = contents(folder() / "deeper" / "state.json");
  EXPECT_EQ(text.find("\"speed\""), std::string::npos);
  const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
  EXPECT_LT(at("choice"), at("speeds"));
  EXPECT_LT(at("speeds"), at("testing"));
  EXPECT_LT(at("testing"), at("found"));
  EXPECT_LT(at("found"), at("english"));
  EXPECT_LT(at("english"), at("englishLarge"));
  EXPECT_NE(text.find("\n  \"choice\": \"server\""), std::string::npos);  // two-space indent
}

TEST_F(StateFile, TheStartAsksForTheCheckOfAModelWithoutAResult) {
  write_text(official().models / official().file_name, std::string(10, 'x'));
  auto facts = ReadyFacts{};
  facts.official = official();
  facts.official.bytes = 10;
  auto transcriber = load_state(TranscriberParts{folder(), facts, nullptr, {}, {}, {}});
  transcriber->with_state([](const WorkingState& s) {
    EXPECT_TRUE(s.model_present);
    EXPECT_EQ(s.activity.kind, ModelActivity::Kind::testing);
  });
}

TEST_F(StateFile, TheCoreMlExchangeFolderIsCleaned) {
  const auto exchange = folder() / "coreml";
  for (const char* name : {"a.f32", "check-1.wav", "keep.wav", "check-1.txt"})
    write_text(exchange / name, "x");
  fs::create_directories(exchange / "folder.f32");
  fs::create_symlink(exchange / "keep.wav", exchange / "link.f32");
  load_state(TranscriberParts{folder(), {{}, official()}, nullptr, {}, {}, {}});
  EXPECT_EQ(testing::names_in(exchange),
            (std::vector<std::string>{"check-1.txt", "folder.f32", "keep.wav", "link.f32"}));
}

TEST_F(StateFile, ForgettingAJobSavesTheState) {
  auto transcriber = load_state(TranscriberParts{folder(), {{}, official()}, nullptr, {}, {}, {}});
  transcriber->with_state([](WorkingState& s) { s.stored.english_large = true; });
  transcriber->forget_job(testing::meeting_id(1));
  EXPECT_TRUE(saved().english_large);
}

// Two threads change the record and save it, over and over: the file always ends as the last
// record saved, because a save copies and writes under one lock.
TEST_F(StateFile, ConcurrentSavesNeverLeaveAnOlderRecord) {
  // Memory-backed where there is one: the test is many small saves.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : dir_.path();
  const fs::path place = base / ("velmor-state-" + std::to_string(::getpid()));
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove{place};
  auto transcriber = load_state(TranscriberParts{place, {{}, official()}, nullptr, {}, {}, {}});
  const auto saved = [&] { return formats::read_record<Stored>(contents(place / "state.json")).value(); };
  // Only the last two saves of a round can race, so many short rounds.
  for (int round = 0; round < 100; ++round) {
    auto run = [&] {
      for (int i = 0; i < 2; ++i) {
        transcriber->with_state([](WorkingState& s) {
          s.stored.speeds.push_back(passed(std::to_string(s.stored.speeds.size())));
        });
        transcriber->save();
      }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    const auto last = transcriber->with_state([](const WorkingState& s) { return s.stored; });
    ASSERT_EQ(saved().speeds.size(), last.speeds.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::transcribe
