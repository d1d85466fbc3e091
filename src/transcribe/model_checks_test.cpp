// The checks of the model in use and of the English model on real files, and the engines they
// lead to.
#include "transcribe/model_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <functional>
#include <thread>

#include "transcribe/check.h"
#include "transcribe/found/cache.h"
#include "transcribe/testing/model_fixture.h"

namespace velmor::transcribe {
namespace {

namespace fs = std::filesystem;
using formats::Choice;
using formats::ModelServes;
using Problem = ProcessingProblem;

using testing::ModelRig;

void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct utimbuf times {
    seconds, seconds
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Sets the modified time back to `seconds` until the change time has moved on from `changed_ms`:
// the system stamps change times in ticks of a few milliseconds.
void set_mtime_after(const fs::path& path, std::int64_t seconds, std::uint64_t changed_ms) {
  found::LocalDisk disk;
  for (int i = 0; i < 400; ++i) {
    set_mtime(path, seconds);
    if (disk.stat(path)->changed_ms != changed_ms) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the change time of " << path << " never moved";
}

class ModelInUse : public testing::ModelFixture {};

// The model file's digest in the hash cache, as a search or an earlier check left it.
void remember_as_hashed(ModelRig& f) {
  const auto facts = *f.disk.local.stat(f.model_file);
  found::merge_into_file(f.transcriber().found_models_lock(), f.folder / found::kHashCacheFile,
                         {formats::CacheEntry{f.model_file, facts.bytes, facts.modified_ms, f.official_digest,
                                              facts.inode, facts.changed_ms}});
}

TEST(ModelInUseCheck, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(ModelRig&)> arrange;
    CheckOutcome outcome;
    std::optional<Problem> problem;
    bool kept;
    int hashes;
  };
  const std::vector<Case> cases = {
      {"unchanged size and time", [](ModelRig&) {}, CheckOutcome::usable, std::nullopt, true, 0},
      {"a new time, the same bytes", [](ModelRig& f) { set_mtime(f.model_file, 1'600'000'000); },
       CheckOutcome::usable, std::nullopt, true, 1},
      {"a new size", [](ModelRig& f) { testing::write_text(f.model_file, "a longer whisper model"); },
       CheckOutcome::given_up, Problem::found_changed, false, 0},
      {"a new time and other bytes of the same size",
       [](ModelRig& f) {
         testing::write_text(f.model_file, "A WHISPER MODEL");
         set_mtime(f.model_file, 1'600'000'000);
       },
       CheckOutcome::given_up, Problem::found_changed, false, 1},
      {"the same file as the hash cache knows it", [](ModelRig& f) { remember_as_hashed(f); },
       CheckOutcome::usable, std::nullopt, true, 0},
      // Copied over with its time kept: the size and the time are the same, the inode is not.
      {"another file of the same size and time in its place",
       [](ModelRig& f) {
         remember_as_hashed(f);
         const fs::path other = f.model_file.parent_path() / "other.bin";
         testing::write_text(other, "A WHISPER MODEL");
         fs::last_write_time(other, fs::last_write_time(f.model_file));
         fs::rename(other, f.model_file);
       },
       CheckOutcome::given_up, Problem::found_changed, false, 1},
      {"a turbo file", [](ModelRig& f) { f.official_row.turbo = true; }, CheckOutcome::given_up,
       Problem::found_changed, false, 0},
      {"no official file",
       [](ModelRig& f) { f.official_row.sha256 = f.official_digest = std::string(64, '0'); },
       CheckOutcome::given_up, Problem::found_changed, false, 0},
      {"the file deleted", [](ModelRig& f) { fs::remove(f.model_file); }, CheckOutcome::given_up,
       Problem::found_gone, false, 0},
      {"its drive not attached", [](ModelRig& f) { fs::remove_all(f.model_file.parent_path()); },
       CheckOutcome::unreachable, std::nullopt, true, 0},
      {"access denied", [](ModelRig& f) { f.disk.denied.insert(f.model_file); }, CheckOutcome::not_now,
       Problem::found_not_allowed, true, 0},
      {"reading denied",
       [](ModelRig& f) {
         set_mtime(f.model_file, 1'600'000'000);
         f.disk.unreadable.insert(f.model_file);
       },
       CheckOutcome::not_now, Problem::found_not_allowed, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig f;
    auto model = f.whisper_model();
    c.arrange(f);
    f.use_found(model);
    EXPECT_EQ(check_model_in_use(f.transcriber()), c.outcome);
    EXPECT_EQ(f.problem(), c.problem);
    EXPECT_EQ(f.disk.hashes, c.hashes);
    const auto stored = f.stored();
    EXPECT_EQ(stored.found.has_value(), c.kept);
    EXPECT_EQ(stored.choice, c.kept ? Choice::device : Choice::server);
    if (!c.kept) {
      EXPECT_EQ(f.saved().found, std::nullopt) << "the give-up is saved";
      EXPECT_EQ(f.state(&WorkingState::problem_model)->path, model.path);
    }
    if (c.outcome == CheckOutcome::unreachable) {
      EXPECT_EQ(f.notices, 0) << "nothing changes";
    }
  }
}

TEST_F(ModelInUse, ANewTimeIsHashedOnceAndRemembered) {
  auto model = whisper_model();
  use_found(model);
  set_mtime(model_file, 1'600'000'000);
  const auto facts = *disk.local.stat(model_file);

  ASSERT_EQ(check_model_in_use(transcriber()), CheckOutcome::usable);
  EXPECT_EQ(log.count("the model in use changed on the disk: it is checked again"), 1);
  EXPECT_EQ(disk.hashes, 1);
  EXPECT_EQ(stored().found->modified_ms, facts.modified_ms);
  EXPECT_EQ(saved().found->modified_ms, facts.modified_ms);
  EXPECT_FALSE(state(&WorkingState::check_progress)) << "the progress is cleared after the hash";

  const auto cache = found::load_hash_cache(folder / found::kHashCacheFile);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].path, model_file);
  EXPECT_EQ(cache[0].modified_ms, facts.modified_ms);
  EXPECT_EQ(cache[0].sha256, model.sha256);
  EXPECT_EQ(cache[0].inode, facts.inode);
  EXPECT_EQ(found::cached_hash(cache, model_file, facts), model.sha256);

  ASSERT_EQ(check_model_in_use(transcriber()), CheckOutcome::usable);
  EXPECT_EQ(disk.hashes, 1) << "the stored time now matches";
}

TEST_F(ModelInUse, ARecordingStopsTheHashAndChangesNothing) {
  auto model = whisper_model();
  use_found(model);
  set_mtime(model_file, 1'600'000'000);
  transcriber().with_state([](WorkingState& s) { s.recording_now.insert("meeting"); });
  EXPECT_EQ(check_model_in_use(transcriber()), CheckOutcome::not_now);
  EXPECT_EQ(stored().found, model);
  EXPECT_FALSE(problem());
}

TEST_F(ModelInUse, AccessThatReturnsClearsTheRefusalAndItsWait) {
  use_found(whisper_model());
  disk.denied.insert(model_file);
  for (std::uint32_t failures : {1u, 2u}) {
    const auto answer = engine_for(transcriber(), Route::main);
    EXPECT_FALSE(answer.engine);
    EXPECT_EQ(answer.hint, EngineHint::wait);
    EXPECT_EQ(engines().load_failures, failures);
    EXPECT_EQ(engines().not_before_ms, clock.mono_ms() + (failures == 1 ? 60'000u : 300'000u));
  }
  EXPECT_EQ(problem(), Problem::found_not_allowed);
  EXPECT_EQ(state(&WorkingState::problem_model)->path, model_file);
  EXPECT_TRUE(stored().found) << "the model stays in use";

  disk.denied.clear();
  EXPECT_EQ(check_model_in_use(transcriber()), CheckOutcome::usable);
  EXPECT_FALSE(problem());
  EXPECT_FALSE(state(&WorkingState::problem_model));
  EXPECT_EQ(engines().load_failures, 0u);
  EXPECT_EQ(engines().not_before_ms, 0u);
}

TEST_F(ModelInUse, AGiveUpKeepsTheDeviceChoiceWithAnEnglishModel) {
  use_found(whisper_model());
  transcriber().with_state([](WorkingState& s) { s.stored.english = formats::ChosenModel{}; });
  fs::remove(model_file);
  EXPECT_EQ(check_model_in_use(transcriber()), CheckOutcome::given_up);
  EXPECT_EQ(stored().choice, Choice::device);
  EXPECT_EQ(log.count("the model in use cannot be used now: FoundGone"), 1);
}

TEST_F(ModelInUse, AFolderModelMustKeepItsIdentity) {
  with_helper = true;
  auto model = whisperkit_model("openai_whisper-large-v3", ModelServes::arabic_and_english);
  use_found(model);
  EXPECT_EQ(check_model_in_use(transcriber()), CheckOutcome::usable);

  testing::write_text(model.path / "AudioEncoder.mlmodelc" / "model.mil", "changed weights");
  EXPECT_EQ(check_model_in_use(transcriber()), CheckOutcome::given_up);
  EXPECT_EQ(problem(), Problem::found_changed);

  use_found(model);
  disk.denied.insert(model.path);
  EXPECT_EQ(check_model_in_use(transcriber()), CheckOutcome::not_now);
  EXPECT_EQ(problem(), Problem::found_not_allowed);
}

// ---- loading ----

TEST_F(ModelInUse, TheEngineIsLoadedOnceAndKept) {
  use_found(whisper_model());
  auto first = engine_for(transcriber(), Route::main);
  ASSERT_TRUE(first.engine);
  EXPECT_EQ(first.engine->model_name(), engine->model_name());
  auto second = engine_for(transcriber(), Route::main);
  EXPECT_EQ(second.engine, first.engine);
  ASSERT_EQ(whisper_loads.size(), 1u);
  EXPECT_EQ(whisper_loads[0].first, model_file);
  EXPECT_EQ(whisper_loads[0].second, "ggml-large-v3");
  EXPECT_EQ(engines().last_use_ms, clock.mono_ms());
}

TEST_F(ModelInUse, TheOfficialFileLoadsFromTheModelsFolder) {
  transcriber().with_state([](WorkingState& s) { s.model_present = true; });
  auto answer = engine_for(transcriber(), Route::main);
  ASSERT_TRUE(answer.engine);
  ASSERT_EQ(whisper_loads.size(), 1u);
  EXPECT_EQ(whisper_loads[0].first, folder / "models" / "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(whisper_loads[0].second, "ggml-large-v3-q5_0");
}

// The load checked only the size of the program's own file, so any file of that size in its place
// reached the library. Its digest is checked before a load, once per file as the disk shows it.
TEST_F(ModelInUse, TheOwnModelIsHashedBeforeItsLoadOnceWhileTheFileStays) {
  place_official("the own model");
  const fs::path file = official->models / official->file_name;
  transcriber().with_state([](WorkingState& s) { s.model_present = true; });
  ASSERT_TRUE(engine_for(transcriber(), Route::main).engine);
  EXPECT_EQ(disk.hashes, 1);
  EXPECT_EQ(log.count("the downloaded model is checked before its load"), 1);
  const auto cached = found::load_hash_cache(folder / found::kHashCacheFile);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].path, file);
  EXPECT_EQ(cached[0].sha256, official->sha256);

  // A later load of the same file (a start, an engine let go) trusts the check.
  transcriber().with_state([](WorkingState& s) { s.engines.main.reset(); });
  ASSERT_TRUE(engine_for(transcriber(), Route::main).engine);
  EXPECT_EQ(disk.hashes, 1);
  EXPECT_EQ(whisper_loads.size(), 2u);

  // Other bytes of the same size and time are no longer the model: deleted, never loaded.
  const auto facts = *disk.local.stat(file);
  testing::write_text(file, "the odd model");
  set_mtime_after(file, static_cast<std::int64_t>(facts.modified_ms / 1000), facts.changed_ms);
  transcriber().with_state([](WorkingState& s) { s.engines.main.reset(); });
  const auto answer = engine_for(transcriber(), Route::main);
  EXPECT_FALSE(answer.engine);
  EXPECT_EQ(answer.hint, EngineHint::again);
  EXPECT_EQ(disk.hashes, 2);
  EXPECT_EQ(whisper_loads.size(), 2u);
  EXPECT_EQ(problem(), Problem::model_mismatch);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(state(&WorkingState::model_present));
  EXPECT_EQ(engines().load_failures, 0u) << "a file that is not the model is no failed load";
}

TEST_F(ModelInUse, ARecordingStopsTheOwnModelsHashWithoutAFailedLoad) {
  place_official("the own model");
  transcriber().with_state([](WorkingState& s) {
    s.model_present = true;
    s.recording_now.insert("m1");
  });
  const auto answer = engine_for(transcriber(), Route::main);
  EXPECT_FALSE(answer.engine);
  EXPECT_EQ(answer.hint, EngineHint::wait);
  EXPECT_TRUE(whisper_loads.empty());
  EXPECT_EQ(engines().load_failures, 0u);
  EXPECT_FALSE(problem());
  EXPECT_TRUE(fs::exists(official->models / official->file_name));
}

// whisper.cpp runs inside the program: while it loads a model or runs a pass, the mark names it.
TEST_F(ModelInUse, TheMarkNamesTheModelWhileTheLibraryWorksWithIt) {
  place_official("the own model");
  transcriber().with_state([](WorkingState& s) { s.model_present = true; });
  const fs::path mark = folder / kEngineMarkFile;
  std::vector<std::string> seen;
  parts_loader_sees_mark = [&] { seen.push_back(velmor::testing::read_text(mark)); };
  engine->on_transcribe = [&](std::size_t, const testing::EngineCall&) {
    seen.push_back(velmor::testing::read_text(mark));
    return EngineResult<std::vector<Seg>>(std::vector<Seg>{});
  };
  auto answer = engine_for(transcriber(), Route::main);
  ASSERT_TRUE(answer.engine);
  EXPECT_FALSE(fs::exists(mark));
  ASSERT_TRUE(
      answer.engine->transcribe(std::vector<float>(16'000, 0.0f), EngineLanguage::en, [] { return false; }));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(seen, (std::vector<std::string>{official->sha256 + "\n", official->sha256 + "\n"}));
}

TEST(ModelInUseLoad, AFileSwappedAfterItsCheckIsNotLoaded) {
  struct Case {
    const char* name;
    std::function<void(ModelRig&)> swap;
  };
  const std::vector<Case> cases = {
      {"another file with the same size and time",
       [](ModelRig& f) {
         const auto before = *f.disk.local.stat(f.model_file);
         const fs::path other = f.model_file.parent_path() / "other.bin";
         testing::write_text(other, "A WHISPER MODEL");
         const auto seconds = static_cast<std::int64_t>(before.modified_ms / 1000);
         set_mtime(other, seconds);
         set_mtime(f.model_file, seconds);
         fs::rename(other, f.model_file);
       }},
      {"its time set back after a change",
       [](ModelRig& f) {
         const auto before = *f.disk.local.stat(f.model_file);
         testing::write_text(f.model_file, "A WHISPER MODEL");
         set_mtime_after(f.model_file, static_cast<std::int64_t>(before.modified_ms / 1000),
                         before.changed_ms);
       }},
      {"a link put in its place",
       [](ModelRig& f) {
         const fs::path other = f.home / "elsewhere.bin";
         testing::write_text(other, ModelRig::kModelBytes);
         fs::remove(f.model_file);
         fs::create_symlink(other, f.model_file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig f;
    // Whole seconds, so the swapped-in file can carry the same modified time.
    set_mtime(f.model_file, 1'500'000'000);
    auto model = f.whisper_model();
    f.use_found(model);
    ASSERT_EQ(check_model_in_use(f.transcriber()), CheckOutcome::usable);
    c.swap(f);
    auto engine = main_engine(f.transcriber());
    ASSERT_FALSE(engine);
    EXPECT_TRUE(engine.error().changed);
    EXPECT_EQ(engine.error().text, kChangedSinceCheck);
    EXPECT_TRUE(f.whisper_loads.empty());
    EXPECT_EQ(f.problem(), Problem::found_changed);
    EXPECT_FALSE(f.stored().found);
    EXPECT_EQ(f.stored().choice, Choice::server);
  }
}

TEST_F(ModelInUse, AnUncheckedModelIsNotLoaded) {
  use_found(whisper_model());
  auto engine = main_engine(transcriber());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text, kNotChecked);
  EXPECT_FALSE(engine.error().changed);
  EXPECT_TRUE(whisper_loads.empty());
}

TEST_F(ModelInUse, ACoreMlModelWithoutTheHelperFailsAsALoad) {
  use_found(whisperkit_model("openai_whisper-large-v3", ModelServes::arabic_and_english));
  const std::uint64_t start = clock.mono_ms();
  for (std::uint32_t failures : {1u, 2u, 3u}) {
    auto answer = engine_for(transcriber(), Route::main);
    EXPECT_FALSE(answer.engine);
    EXPECT_EQ(answer.hint, EngineHint::wait);
    EXPECT_EQ(engines().load_failures, failures);
    EXPECT_EQ(engines().not_before_ms, start + (failures == 1 ? 60'000u : 300'000u));
  }
  EXPECT_EQ(problem(), Problem::load_failed);
  EXPECT_EQ(log.count("the speech model could not be loaded: this build has no Core ML helper"), 3);
  EXPECT_TRUE(stored().found) << "the worker gives up after the third failure, not the load";
}

TEST_F(ModelInUse, AGoodLoadClearsTheLoadFailure) {
  use_found(whisper_model());
  load_error = "the model could not be loaded: broken";
  EXPECT_FALSE(engine_for(transcriber(), Route::main).engine);
  EXPECT_EQ(problem(), Problem::load_failed);
  load_error.reset();
  EXPECT_TRUE(engine_for(transcriber(), Route::main).engine);
  EXPECT_FALSE(problem());
  EXPECT_EQ(engines().load_failures, 0u);
}

TEST_F(ModelInUse, CoreMlRequests) {
  formats::ChosenModel m;
  m.name = "parakeet-tdt-0.6b-v3";
  m.tokenizer = "/tok";
  m.serves = ModelServes::english;
  struct Case {
    formats::ModelFormat format;
    std::optional<coreml::CoreMlKind> kind;
  };
  for (const auto& c : {Case{formats::ModelFormat::whisperkit, coreml::CoreMlKind::whisperkit},
                        Case{formats::ModelFormat::core_ml, coreml::CoreMlKind::fluidaudio},
                        Case{formats::ModelFormat::whisper_cpp, std::nullopt},
                        Case{formats::ModelFormat::faster_whisper, std::nullopt},
                        Case{formats::ModelFormat::pytorch, std::nullopt},
                        Case{formats::ModelFormat::transformers, std::nullopt}}) {
    m.format = c.format;
    const auto request = core_ml_request(m, "/resolved/model");
    ASSERT_EQ(request.has_value(), c.kind.has_value()) << static_cast<int>(c.format);
    if (!request) continue;
    EXPECT_EQ(*request, (coreml::CoreMlModel{"/resolved/model", m.name, fs::path("/tok"), true, *c.kind}));
  }
}

// ---- the English model ----

class EnglishModel : public testing::ModelFixture {};

TEST_F(EnglishModel, ChecksAndLoadsThroughTheHelper) {
  with_helper = true;
  auto model = whisperkit_model("openai_whisper-large-v3-v20240930_turbo", ModelServes::english);
  use_english(model);
  EXPECT_TRUE(english_model_reachable(transcriber()));
  auto first = engine_for(transcriber(), Route::english);
  ASSERT_TRUE(first.engine);
  EXPECT_TRUE(engine_for(transcriber(), Route::english).engine);
  ASSERT_EQ(coreml_loads.size(), 1u);
  EXPECT_EQ(coreml_loads[0].path, model.path);
  EXPECT_TRUE(coreml_loads[0].english_only);
  EXPECT_EQ(coreml_loads[0].tokenizer, model.path);
}

TEST_F(EnglishModel, NotACoreMlModelIsGivenUpWithAFailedResult) {
  with_helper = true;
  auto model = whisper_model();
  model.serves = ModelServes::english;
  use_english(model);
  auto engine = english_engine(transcriber());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text, kEnglishNotCoreMl);
  english_load_failed(transcriber(), engine.error().text);

  EXPECT_EQ(log.count("the English model could not be loaded: the English model is not a Core ML model"), 1);
  EXPECT_EQ(problem(), Problem::found_failed);
  EXPECT_FALSE(stored().english);
  EXPECT_EQ(state(&WorkingState::problem_model)->path, model.path);
  const auto result = check::find_result(saved().speeds, model.sha256);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->could_not_run);
}

TEST_F(EnglishModel, WithoutTheHelperTheLoadFailsAndGivesTheModelUp) {
  use_english(whisperkit_model("whisperkit-en", ModelServes::english));
  auto answer = engine_for(transcriber(), Route::english);
  EXPECT_FALSE(answer.engine);
  EXPECT_EQ(answer.hint, EngineHint::again);
  EXPECT_EQ(log.count("the English model could not be loaded: this build has no Core ML helper"), 1);
  EXPECT_EQ(problem(), Problem::found_failed);
}

TEST(EnglishModelCheck, Problems) {
  struct Case {
    const char* name;
    std::function<void(ModelRig&, const formats::ChosenModel&)> arrange;
    CheckOutcome outcome;
    std::optional<Problem> problem;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](ModelRig&, const formats::ChosenModel&) {}, CheckOutcome::usable, std::nullopt, true},
      {"a part file missing",
       [](ModelRig&, const formats::ChosenModel& m) {
         fs::remove(m.path / "TextDecoder.mlmodelc" / "model.mil");
       },
       CheckOutcome::given_up, Problem::found_changed, false},
      {"the folder gone", [](ModelRig&, const formats::ChosenModel& m) { fs::remove_all(m.path); },
       CheckOutcome::given_up, Problem::found_gone, false},
      {"its drive not attached",
       [](ModelRig&, const formats::ChosenModel& m) { fs::remove_all(m.path.parent_path()); },
       CheckOutcome::unreachable, std::nullopt, true},
      {"access denied", [](ModelRig& f, const formats::ChosenModel& m) { f.disk.denied.insert(m.path); },
       CheckOutcome::not_now, Problem::found_not_allowed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig f;
    const auto model = f.whisperkit_model("whisperkit-en", ModelServes::english);
    f.use_english(model);
    c.arrange(f, model);
    EXPECT_EQ(check_english_model(f.transcriber()), c.outcome);
    EXPECT_EQ(f.problem(), c.problem);
    EXPECT_EQ(f.stored().english.has_value(), c.kept);
    if (c.problem) {
      EXPECT_EQ(f.state(&WorkingState::problem_model)->path, model.path);
    }
  }
}

TEST_F(EnglishModel, AFolderSwappedAfterItsCheckIsNotLoaded) {
  with_helper = true;
  auto model = whisperkit_model("whisperkit-en", ModelServes::english);
  use_english(model);
  ASSERT_EQ(check_english_model(transcriber()), CheckOutcome::usable);
  // Another folder with the same files moved into its place.
  const fs::path other = home / "other-kit";
  fs::rename(model.path, other);
  fs::create_directories(model.path);
  for (const auto& entry : fs::directory_iterator(other))
    fs::rename(entry.path(), model.path / entry.path().filename());
  auto engine = english_engine(transcriber());
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().changed);
  EXPECT_TRUE(coreml_loads.empty());
  EXPECT_EQ(problem(), Problem::found_changed);
  EXPECT_FALSE(stored().english);
}

}  // namespace
}  // namespace velmor::transcribe
