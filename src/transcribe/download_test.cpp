// The speech-model download against a loopback HTTPS server with a certificate made here.
#include "transcribe/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "api/download_client.h"
#include "api/testing/test_certificate.h"
#include "tools/devserver/devserver.h"
#include "transcribe/testing/fixture.h"
#include "util/sha256.h"
#include "util/testing/log_lines.h"

namespace velmor::transcribe::model {
namespace {

using devserver::DevServer;
using devserver::Fault;
using velmor::testing::LogLines;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto cert = api::testing::make_test_certificate(dir_.path() / "tls");
    ASSERT_FALSE(cert.cert.empty());
    server_ = std::make_unique<DevServer>(api::testing::https_server_options(dir_.path() / "server", cert));
    ASSERT_EQ(server_->start(), std::nullopt);
    client_ = api::client::download_client(cert.cert.string());

    for (std::size_t i = 0; i < model_.size(); ++i) model_[i] = static_cast<char>(i * 31 + 7);
    source_.name = "small";
    source_.file_name = "small.bin";
    source_.url = server_->address() + "small.bin";
    source_.sha256 = hex_lower(Sha256::of(model_));
    source_.bytes = model_.size();
    make_transcriber();
  }
  void TearDown() override {
    client_.reset();
    server_->stop();
  }

  void make_transcriber() {
    TranscriberParts parts;
    parts.folder = folder();
    parts.facts.machine = MachineFacts{kPlatformWindows, true, true, kMinimumMemory};
    parts.facts.official = OfficialDownload{source_.file_name, source_.bytes, source_.sha256, models()};
    parts.clock = &clock_;
    parts.free_space = [this](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
      auto answer = free_.find(path);
      if (answer == free_.end()) return std::nullopt;
      return answer->second;
    };
    parts.download = source_;
    transcriber_ = std::make_shared<Transcriber>(std::move(parts));
    transcriber_->with_state([](WorkingState& s) { s.stored.choice = formats::Choice::device; });
    transcriber_->set_listener([this] {
      transcriber_->with_state([&](const WorkingState& s) {
        if (s.activity.kind == ModelActivity::Kind::downloading && s.activity.received > 0 &&
            s.activity.received < s.activity.total)
          ++middle_notices_;
      });
    });
  }

  std::filesystem::path folder() const { return dir_.path() / "data" / "transcribe"; }
  std::filesystem::path models() const { return folder() / "models"; }
  std::filesystem::path model_file() const { return models() / source_.file_name; }
  std::filesystem::path part_file() const { return models() / (source_.file_name + ".part"); }

  void serve(std::string body, const std::string& path = "/small.bin") {
    Fault fault;
    fault.kind = Fault::Kind::answer;
    fault.path = path;
    fault.status = 200;
    fault.body = std::move(body);
    fault.content_type = "application/octet-stream";
    server_->add_fault(fault);
  }
  void silent() {
    Fault fault;
    fault.kind = Fault::Kind::slow;
    fault.path = "/small.bin";
    fault.body = model_;
    fault.delay_ms = 600'000;
    server_->add_fault(fault);
  }
  void run(DownloadOptions options = {}) { download_model(*transcriber_, *client_, source_, options); }
  std::optional<ProcessingProblem> problem() const {
    return transcriber_->with_state([](const WorkingState& s) { return s.problem; });
  }
  bool unfinished() const {
    return transcriber_->with_state([](const WorkingState& s) { return s.download_unfinished; });
  }
  std::size_t requests() const { return server_->received().size(); }

  testing::TempDir dir_;
  ManualClock clock_{1'000'000};
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<api::http::Client> client_;
  std::string model_ = std::string(300'000, '\0');
  DownloadSource source_;
  std::map<std::filesystem::path, std::uint64_t> free_;
  std::shared_ptr<Transcriber> transcriber_;
  std::atomic<int> middle_notices_{0};
};

TEST_F(Download, TheVerifiedFileLandsInPlaceAndItsOldResultsGo) {
  serve(model_);
  transcriber_->with_state([&](WorkingState& s) {
    formats::SpeedResult old;
    old.model_sha256 = source_.sha256;
    for (auto& c : old.model_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.stored.speeds = {old};
  });
  run();
  EXPECT_EQ(testing::contents(model_file()), model_);
  EXPECT_EQ(testing::mode_of(model_file()), 0600u);
  EXPECT_EQ(testing::mode_of(models()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(part_file()));
  transcriber_->with_state([](const WorkingState& s) {
    EXPECT_TRUE(s.model_present);
    // The new file is checked before it transcribes anything.
    EXPECT_EQ(s.activity.kind, ModelActivity::Kind::testing);
    EXPECT_FALSE(s.download_cancel);
    EXPECT_TRUE(s.stored.speeds.empty());
    EXPECT_FALSE(s.problem);
  });
  EXPECT_EQ(middle_notices_, 0) << "no progress notice within 250 ms of the last, but the final one";
}

TEST_F(Download, FreeSpaceMustCoverTheFileAndTheMargin) {
  struct Case {
    std::uint64_t free;
    bool downloads;
  };
  for (auto [free, downloads] :
       {Case{model_.size() + kFreeSpaceMargin, true}, Case{model_.size() + kFreeSpaceMargin - 1, false}}) {
    SCOPED_TRACE(free);
    std::filesystem::remove_all(models());
    server_->clear_received();
    serve(model_);
    transcriber_->with_state([](WorkingState& s) { s.problem.reset(); });
    // The models folder does not exist yet: the transcription folder's answer counts.
    free_ = {{folder(), free}};
    run();
    EXPECT_EQ(std::filesystem::exists(model_file()), downloads);
    EXPECT_EQ(requests(), downloads ? 1u : 0u);
    if (!downloads) {
      EXPECT_EQ(problem(), ProcessingProblem::no_space);
    }
    server_->clear_faults();
  }
}

TEST_F(Download, ANotFoundAnswerFailsAsANetworkErrorAndLeavesNoPart) {
  LogLines lines(log::Level::warn);
  run();
  EXPECT_EQ(lines.count("the speech model could not be downloaded: network: HTTP 404"), 1);
  EXPECT_EQ(problem(), ProcessingProblem::download_failed);
  EXPECT_TRUE(unfinished());
  EXPECT_FALSE(std::filesystem::exists(part_file()));
  EXPECT_EQ(transcriber_->with_state([](const WorkingState& s) { return s.stored.choice; }),
            formats::Choice::server);
}

TEST_F(Download, AFileThatIsNotTheCataloguesIsRefused) {
  struct Case {
    const char* name;
    std::string body;
  };
  std::string other = model_;
  other[1000] ^= 1;
  for (const auto& c : {Case{"one byte more", model_ + "x"}, Case{"another digest", other}}) {
    SCOPED_TRACE(c.name);
    serve(c.body);
    transcriber_->with_state([](WorkingState& s) { s.problem.reset(); });
    LogLines lines(log::Level::warn);
    run();
    EXPECT_EQ(lines.count(
                  "the speech model could not be downloaded: the downloaded file is not the expected model"),
              1);
    EXPECT_EQ(problem(), ProcessingProblem::model_mismatch);
    EXPECT_FALSE(std::filesystem::exists(part_file()));
    EXPECT_FALSE(std::filesystem::exists(model_file()));
  }
}

TEST_F(Download, TheCataloguesDigestMatchesWhateverItsCase) {
  for (auto& c : source_.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve(model_);
  run();
  EXPECT_TRUE(std::filesystem::exists(model_file()));
}

TEST_F(Download, ACancelWhileTheServerIsSilentEndsQuietlyAndIsNotStartedAgain) {
  transcriber_->settings_applied(true, {formats::Language::ar});
  transcriber_->with_state([](WorkingState& s) {
    formats::ChosenModel english;
    english.format = formats::ModelFormat::whisperkit;
    s.stored.english = english;
  });
  ASSERT_TRUE(transcriber_->auto_download_wanted());
  silent();
  LogLines lines(log::Level::warn);
  std::thread canceller([&] {
    while (requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel_download(*transcriber_);
  });
  run();
  canceller.join();
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_FALSE(problem());
  EXPECT_TRUE(unfinished());
  EXPECT_FALSE(std::filesystem::exists(part_file()));
  EXPECT_FALSE(transcriber_->auto_download_wanted())
      << "the sender's loop leaves it until the user chooses again";
  EXPECT_EQ(transcriber_->with_state([](const WorkingState& s) { return s.stored.choice; }),
            formats::Choice::device)
      << "with an English model the choice stays";
}

TEST_F(Download, AModelsFolderThatIsALinkIsNeverWrittenThrough) {
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_directories(folder());
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", models());
  serve(model_);
  LogLines lines(log::Level::warn);
  run();
  EXPECT_EQ(lines.count("disk: " + models().string() + " is a link, not a folder of the app's own"), 1);
  EXPECT_EQ(problem(), ProcessingProblem::no_space);
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(testing::names_in(dir_.path() / "elsewhere").empty());
}

TEST_F(Download, ALeftOverPartFileIsReplacedNeverWrittenThrough) {
  // A ".part" that is a link to a file elsewhere: the download makes a new file of its own.
  std::filesystem::create_directories(models());
  testing::write_text(dir_.path() / "elsewhere.txt", "keep");
  std::filesystem::create_symlink(dir_.path() / "elsewhere.txt", part_file());
  serve(model_);
  run();
  EXPECT_EQ(testing::contents(dir_.path() / "elsewhere.txt"), "keep");
  EXPECT_EQ(testing::contents(model_file()), model_);
  EXPECT_FALSE(std::filesystem::is_symlink(model_file()));
}

TEST_F(Download, RedirectsAreFollowedOnlyToHttps) {
  serve(model_, "/resolved.bin");
  Fault to_https;
  to_https.kind = Fault::Kind::redirect;
  to_https.path = "/small.bin";
  to_https.status = 302;
  to_https.location = server_->address() + "resolved.bin";
  server_->add_fault(to_https);
  run();
  EXPECT_TRUE(std::filesystem::exists(model_file()));

  std::filesystem::remove(model_file());
  std::string plain = server_->address() + "resolved.bin";
  plain.replace(0, 5, "http");
  to_https.location = plain;
  server_->add_fault(to_https);
  LogLines lines(log::Level::warn);
  run();
  EXPECT_FALSE(std::filesystem::exists(model_file()));
  EXPECT_EQ(problem(), ProcessingProblem::download_failed);
  EXPECT_EQ(lines.count("the speech model could not be downloaded: network: "), 1);
}

TEST_F(Download, ASilentServerFailsOnTheReadTimeOut) {
  silent();
  LogLines lines(log::Level::warn);
  run(DownloadOptions{std::chrono::seconds(1)});
  EXPECT_EQ(problem(), ProcessingProblem::download_failed);
  EXPECT_EQ(lines.count("the speech model could not be downloaded: network: "), 1);
  EXPECT_FALSE(std::filesystem::exists(part_file()));
}

TEST_F(Download, ASecondStartWhileOneRunsChangesNothing) {
  transcriber_->with_state([](WorkingState& s) {
    s.activity = ModelActivity{ModelActivity::Kind::downloading, 10, 20};
  });
  run();
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(transcriber_->with_state([](const WorkingState& s) { return s.activity; }),
            (ModelActivity{ModelActivity::Kind::downloading, 10, 20}));
}

TEST(DownloadSource, TheOfficialFileAtThePinnedRevision) {
  const auto source = official_source();
  EXPECT_EQ(source.file_name, "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(source.bytes, 1'081'140'203u);
  EXPECT_EQ(source.url,
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
            "ggml-large-v3-q5_0.bin");
}

}  // namespace
}  // namespace velmor::transcribe::model
