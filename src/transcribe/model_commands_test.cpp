// The model commands of the processing section over a real Transcriber: a fabricated home with
// tiny model files, an official table those files match, and the real job journal.
#include "transcribe/model_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "transcribe/check.h"
#include "transcribe/processing.h"
#include "transcribe/testing/fixture.h"
#include "util/sha256.h"

namespace velmor::transcribe {
namespace {

namespace fs = std::filesystem;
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
using testing::write_text;
using Error = ModelCommandError;

using testing::kGiB;

// A whisper.cpp file: the 48-byte header of a multilingual large-v3, then `tail`.
std::string ggml_bytes(const std::string& tail) {
  std::string bytes(48, '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, found::kGgmlMagic), put(4, 51865), put(20, 32), put(36, 32), put(40, 128), put(44, 8);
  return bytes + tail;
}

found::FoundModel official_found(const fs::path& path, const char* variant, std::string sha) {
  found::FoundModel m;
  m.path = path;
  m.name = std::string("ggml-large-v3") + (std::string_view(variant) == "f16" ? "" : "-q5_0");
  m.model = "Whisper large-v3";
  m.variant = variant;
  m.source = {"whisper.cpp", "~/models"};
  m.format = ModelFormat::whisper_cpp;
  m.provider = ModelProvider::whisper_cpp;
  m.bytes = 100;
  m.sha256 = std::move(sha);
  m.official = found::OfficialMatch{m.name, variant};
  m.serves = ModelServes::arabic_and_english;
  return m;
}

template <class E>
std::optional<E> failure(const Result<void, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class Commands : public ::testing::Test {
 protected:
  Commands() { build(16 * kGiB); }

  void build(std::uint64_t memory) {
    transcriber_.reset();
    TranscriberParts parts;
    parts.folder = dir_.path() / "transcribe";
    parts.facts.machine = {kPlatformWindows, true, true, memory};
    parts.facts.official = model::official_download(parts.folder);
    parts.clock = &clock_;
    parts.search.home = home();
    parts.search.places = {
        found::SearchPlace{{"whisper.cpp"}, home() / "models", "~/models", false, false, 1}};
    parts.search.official = {model::OfficialModel{"ggml-large-v3-q5_0", "ggml-large-v3-q5_0.bin", "q5_0",
                                                  small_sha_, small_.size(), false}};
    parts.search.own_models = parts.folder / "models";
    parts.start_search_thread =
        [this](std::function<void(std::stop_token)> body) -> Result<NamedThread, std::string> {
      if (refuse_threads_) return unexpected(std::string("no more threads"));
      held_search_ = std::move(body);
      return NamedThread{};
    };
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
    transcriber_->set_listener([this] { ++notices_; });
  }

  fs::path home() const { return dir_.path() / "home"; }
  const model::OfficialDownload& official() const { return transcriber_->facts().official; }
  void change(const std::function<void(WorkingState&)>& body) { transcriber_->with_state(body); }
  template <class Read>
  auto read(Read body) const {
    return transcriber_->with_state([&](const WorkingState& s) { return body(s); });
  }
  void allow(std::vector<Language> languages = {Language::ar, Language::en}) {
    transcriber_->settings_applied(true, std::move(languages));
  }
  void put_official_file() {
    const fs::path file = official().models / official().file_name;
    write_text(file, "");
    fs::resize_file(file, official().bytes);  // sparse: the catalogue's length is what counts
    write_text(official().models / (official().file_name + ".part"), "half");
    change([](WorkingState& s) { s.model_present = true; });
  }
  // The search the last look_for_models started, run to its end on a thread of its own.
  void run_held_search() {
    ASSERT_TRUE(held_search_);
    std::thread([body = std::exchange(held_search_, nullptr)] { body(std::stop_token{}); }).join();
  }
  ProcessingView view() const { return processing_view(*transcriber_); }

  testing::TempDir dir_;
  ManualClock clock_{10'000};
  const std::string small_ = ggml_bytes("aaaa");
  const std::string small_sha_ = hex_lower(Sha256::of(small_));
  bool refuse_threads_ = false;
  std::function<void(std::stop_token)> held_search_;
  std::shared_ptr<Transcriber> transcriber_;
  int notices_ = 0;
};

TEST_F(Commands, DeviceIsRefusedBelowTheMemoryAndByTheWorkspaceButNotBeforeItsSettingsAreKnown) {
  struct Case {
    const char* what;
    std::uint64_t memory;
    std::optional<bool> workspace;  // none: the account's settings not read yet
    Result<bool, Error> want;
  };
  const Case cases[] = {
      {"one byte short, workspace off", 16'642'998'271, false, unexpected(Error::unable)},
      {"enough memory, workspace off", 16'642'998'272, false, unexpected(Error::workspace_off)},
      {"enough memory, settings unknown", 16'642'998'272, std::nullopt, true},
      {"enough memory, workspace on", 16'642'998'272, true, true},
  };
  for (const auto& c : cases) {
    build(c.memory);
    if (c.workspace) transcriber_->settings_applied(*c.workspace, {Language::ar});
    EXPECT_EQ(choose_processing(*transcriber_, Choice::device), c.want) << c.what;
    EXPECT_EQ(read([](const WorkingState& s) { return s.stored.choice; }),
              c.want ? Choice::device : Choice::server)
        << c.what;
    // The access mark is set even by a refused choice.
    EXPECT_EQ(read([](const WorkingState& s) { return s.search_reason; }), SearchReason::user_choice)
        << c.what;
  }
}

TEST_F(Commands, DeviceAsksForTheDownloadOnlyWhenNoModelIsThere) {
  allow();
  EXPECT_EQ(choose_processing(*transcriber_, Choice::device), true);
  put_official_file();
  EXPECT_EQ(choose_processing(*transcriber_, Choice::device), false);
  // The own model present and not yet checked: its check is owed.
  EXPECT_EQ(view().state.kind, ProcessingState::Kind::testing);
}

TEST_F(Commands, EnglishAloneWithAWhisperKitModelNeedsNoDownload) {
  for (const auto format : {ModelFormat::whisperkit, ModelFormat::core_ml}) {
    build(16 * kGiB);
    allow({Language::en});
    change([&](WorkingState& s) {
      s.stored.english = formats::ChosenModel{};
      s.stored.english->format = format;
    });
    EXPECT_EQ(choose_processing(*transcriber_, Choice::device), format != ModelFormat::whisperkit);
  }
}

TEST_F(Commands, ServerDuringADownloadCancelsIt) {
  allow();
  change([](WorkingState& s) {
    s.stored.choice = Choice::device;
    s.activity = {ModelActivity::Kind::downloading, 1, 10};
    s.download_cancel = std::make_shared<std::atomic<bool>>(false);
  });
  EXPECT_EQ(choose_processing(*transcriber_, Choice::server), false);
  EXPECT_EQ(read([](const WorkingState& s) { return s.download_cancel && s.download_cancel->load(); }), true);
  EXPECT_EQ(read([](const WorkingState& s) { return s.stored.choice; }), Choice::server);
}

TEST_F(Commands, DeviceAfterASearchUsesTheOfficialQ5FileAndDownloadsNothing) {
  allow();
  const auto f16 = official_found(home() / "models" / "ggml-large-v3.bin", "f16", "f16sha");
  const auto q5 = official_found(home() / "models" / "ggml-large-v3-q5_0.bin", "q5_0", "q5sha");
  for (const auto& m : {f16, q5}) write_text(m.path, "x");
  change([&](WorkingState& s) { s.search_result = found::SearchResult{{f16, q5}, {}, false, false}; });
  EXPECT_EQ(choose_processing(*transcriber_, Choice::device), false);
  const auto in_use = read([](const WorkingState& s) { return s.stored.found; });
  ASSERT_TRUE(in_use);
  EXPECT_EQ(in_use->path, q5.path);
  EXPECT_EQ(in_use->variant, "q5_0");
  EXPECT_EQ(in_use->name, "ggml-large-v3-q5_0");
}

TEST_F(Commands, DeviceDoesNotPickAgainTheModelWhoseProblemItClears) {
  allow();
  const auto q5 = official_found(home() / "models" / "ggml-large-v3-q5_0.bin", "q5_0", "q5sha");
  const auto f16 = official_found(home() / "models" / "ggml-large-v3.bin", "f16", "f16sha");
  for (const auto& m : {f16, q5}) write_text(m.path, "x");
  change([&](WorkingState& s) {
    s.search_result = found::SearchResult{{q5, f16}, {}, false, false};
    s.problem = ProcessingProblem::found_failed;
    s.problem_model = chosen_from_found(q5);
  });
  EXPECT_EQ(choose_processing(*transcriber_, Choice::device), false);
  EXPECT_EQ(read([](const WorkingState& s) { return s.stored.found->path; }), f16.path);
  EXPECT_EQ(read([](const WorkingState& s) { return s.problem; }), std::nullopt);
}

TEST_F(Commands, AnEverywhereAskDuringADefaultSearchRunsRightAfterIt) {
  write_text(home() / "models" / "ggml-large-v3-q5_0.bin", small_);
  ASSERT_TRUE(look_for_models(*transcriber_, false));
  ASSERT_TRUE(transcriber_->start_model_search());
  EXPECT_FALSE(look_for_models(*transcriber_, false));  // one search at a time
  EXPECT_FALSE(look_for_models(*transcriber_, true));   // widens the running one instead
  EXPECT_EQ(read([](const WorkingState& s) { return s.search_reason; }), SearchReason::user_search);
  EXPECT_EQ(view().search.kind, SearchView::Kind::looking);
  run_held_search();

  const auto v = view();
  ASSERT_EQ(v.search.kind, SearchView::Kind::done);
  EXPECT_TRUE(v.search.everywhere);
  ASSERT_EQ(v.search.usable.size(), 1u);
  EXPECT_EQ(v.search.usable[0].path, home() / "models" / "ggml-large-v3-q5_0.bin");
  // The wider result is kept: a default search after it starts nothing; another everywhere one does.
  EXPECT_FALSE(look_for_models(*transcriber_, false));
  EXPECT_TRUE(look_for_models(*transcriber_, true));
}

TEST_F(Commands, ASearchThreadThatCannotStartEndsTheSearchStopped) {
  refuse_threads_ = true;
  ASSERT_TRUE(look_for_models(*transcriber_, true));
  const int before = notices_;
  EXPECT_EQ(failure(transcriber_->start_model_search()), "no more threads");
  EXPECT_GT(notices_, before);
  const auto v = view();
  ASSERT_EQ(v.search.kind, SearchView::Kind::done);
  EXPECT_TRUE(v.search.stopped);
  EXPECT_TRUE(v.search.usable.empty());
  // Nothing is left "looking" for good.
  EXPECT_TRUE(look_for_models(*transcriber_, true));
}

TEST_F(Commands, UseFoundModelRefusals) {
  allow();
  const auto q5 = official_found(home() / "models" / "ggml-large-v3-q5_0.bin", "q5_0", "q5sha");
  auto kit = official_found(home() / "wk" / "openai_whisper-large-v3", "f16", "coreml-9");
  kit.format = ModelFormat::whisperkit, kit.provider = ModelProvider::whisperkit, kit.official.reset();
  kit.serves = ModelServes::english;
  auto slow = official_found(home() / "models" / "slow.bin", "q5_0", "slowsha");
  write_text(q5.path, "x");
  write_text(slow.path, "x");

  EXPECT_EQ(failure(use_found_model(*transcriber_, q5.path)), Error::not_found) << "no search ended";
  change([&](WorkingState& s) {
    s.search_result = found::SearchResult{{q5, kit, slow}, {}, false, false};
    s.stored.speeds = {check::failed_result("slowsha")};
    s.activity = {ModelActivity::Kind::downloading, 1, 2};
  });
  EXPECT_EQ(failure(use_found_model(*transcriber_, q5.path)), Error::busy);
  change([](WorkingState& s) { s.activity = {}; });
  EXPECT_EQ(failure(use_found_model(*transcriber_, home() / "nowhere.bin")), Error::not_found);
  // An English-only model goes to pick_english_model, which needs the Core ML helper.
  EXPECT_EQ(failure(use_found_model(*transcriber_, kit.path)), Error::not_found);
  EXPECT_EQ(failure(use_found_model(*transcriber_, slow.path)), Error::could_not_run);

  EXPECT_EQ(failure(use_found_model(*transcriber_, home() / "models" / "." / "ggml-large-v3-q5_0.bin")),
            std::nullopt);
  EXPECT_EQ(read([](const WorkingState& s) { return s.stored.found->sha256; }), "q5sha");
  EXPECT_EQ(read([](const WorkingState& s) { return s.stored.choice; }), Choice::device);
  EXPECT_EQ(read([](const WorkingState& s) { return s.activity.kind; }), ModelActivity::Kind::testing);
}

TEST_F(Commands, PickEnglishModelWithoutAPathHandsEnglishToTheLargeModel) {
  allow();
  change([](WorkingState& s) { s.stored.english = formats::ChosenModel{}; });
  EXPECT_EQ(failure(pick_english_model(*transcriber_, std::nullopt)), std::nullopt);
  EXPECT_FALSE(read([](const WorkingState& s) { return s.stored.english.has_value(); }));
  EXPECT_TRUE(read([](const WorkingState& s) { return s.stored.english_large; }));
  // Later device choices pick no English model.
  auto kit = official_found(home() / "wk" / "m", "f16", "coreml-9");
  kit.format = ModelFormat::whisperkit, kit.provider = ModelProvider::whisperkit, kit.official.reset();
  kit.serves = ModelServes::english;
  change([&](WorkingState& s) { s.search_result = found::SearchResult{{kit}, {}, false, false}; });
  ASSERT_TRUE(choose_processing(*transcriber_, Choice::device));
  EXPECT_FALSE(read([](const WorkingState& s) { return s.stored.english.has_value(); }));
}

TEST_F(Commands, RemoveModelKeepsAFoundModelsFileAndDeletesTheOwnOne) {
  allow();
  const auto q5 = official_found(home() / "models" / "ggml-large-v3-q5_0.bin", "q5_0", "q5sha");
  write_text(q5.path, "x");
  put_official_file();
  change([&](WorkingState& s) {
    s.stored.choice = Choice::device;
    s.stored.found = chosen_from_found(q5);
  });
  ASSERT_TRUE(remove_model(*transcriber_));
  EXPECT_TRUE(fs::exists(q5.path));
  EXPECT_TRUE(fs::exists(official().models / official().file_name));
  EXPECT_FALSE(read([](const WorkingState& s) { return s.stored.found.has_value(); }));
  EXPECT_EQ(read([](const WorkingState& s) { return s.stored.choice; }), Choice::server);

  ASSERT_TRUE(remove_model(*transcriber_));
  EXPECT_FALSE(fs::exists(official().models / official().file_name));
  EXPECT_FALSE(fs::exists(official().models / (official().file_name + ".part")));
  EXPECT_FALSE(view().model_present);
  ASSERT_TRUE(remove_model(*transcriber_)) << "a missing file is no failure";
}

TEST_F(Commands, RemoveModelSendsWaitingJobsToTheServer) {
  const auto& journal = transcriber_->journal();
  auto collecting = job_of(1);
  auto pending = job_of(2, JobState::queued);
  pending.work["mic"] = work_with(TrackStatus::sent);
  auto done = job_of(3, JobState::queued);
  done.work["mic"] = work_with(TrackStatus::done);
  done.work["call"] = work_with(TrackStatus::sent);
  for (const auto& job : {collecting, pending, done}) ASSERT_TRUE(journal.save_job(job));
  ASSERT_TRUE(remove_model(*transcriber_));
  EXPECT_FALSE(journal.load_job(meeting_id(1)));
  EXPECT_EQ(journal.load_job(meeting_id(2))->state, JobState::withdrawn);
  EXPECT_EQ(journal.load_job(meeting_id(3))->state, JobState::queued);
}

TEST_F(Commands, ARecheckGivesUpAFoundModelThatIsGone) {
  allow();
  const auto q5 = official_found(home() / "models" / "ggml-large-v3-q5_0.bin", "q5_0", "q5sha");
  change([&](WorkingState& s) {
    s.stored.choice = Choice::device;
    s.stored.found = chosen_from_found(q5);
  });
  recheck_found_model(*transcriber_, true);
  EXPECT_FALSE(read([](const WorkingState& s) { return s.stored.found.has_value(); }));
  EXPECT_EQ(read([](const WorkingState& s) { return s.problem; }), ProcessingProblem::found_gone);
  EXPECT_EQ(read([](const WorkingState& s) { return s.stored.choice; }), Choice::server);
  EXPECT_EQ(view().problem_model->path, q5.path);
}

TEST_F(Commands, CancelsWithNothingRunningChangeNothing) {
  cancel_model_search(*transcriber_);
  cancel_model_download(*transcriber_);
  EXPECT_FALSE(read([](const WorkingState& s) { return s.download_cancel != nullptr; }));
  EXPECT_TRUE(look_for_models(*transcriber_, false));
  change([](WorkingState& s) { s.download_cancel = std::make_shared<std::atomic<bool>>(false); });
  cancel_model_search(*transcriber_);
  cancel_model_download(*transcriber_);
  EXPECT_TRUE(transcriber_->search_stop_check());
  EXPECT_EQ(read([](const WorkingState& s) { return s.download_cancel && s.download_cancel->load(); }), true);
}

}  // namespace
}  // namespace velmor::transcribe
