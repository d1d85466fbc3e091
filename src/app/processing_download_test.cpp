// The processing section as the settings window meets it, over the program's real set-up on a fake
// desktop: the real upload journal and job journal in a temporary HOME, the real model download
// over HTTPS from a loopback devserver serving a small model, and the command dispatcher that the
// window's calls reach. The machine facts are given, so the outcome is the same on any computer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/testing/test_certificate.h"
#include "app/commands.h"
#include "app/exit_path.h"
#include "app/ports.h"
#include "app/setup.h"
#include "app/start.h"
#include "app/testing/program_windows.h"
#include "app/transcription.h"
#include "auth/session.h"
#include "ipc/testing/call.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/memory_credentials.h"
#include "tools/devserver/devserver.h"
#include "util/atomic_file.h"
#include "util/sha256.h"
#include "util/task_threads.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeDesktop;

using ipc::testing::Outcome;

bool has_problem(const nlohmann::json& view) {
  return view.contains("problem") && !view["problem"].is_null();
}

class ProcessingDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmor-processing-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    const auto cert = api::testing::make_test_certificate(root_ / "tls");
    ASSERT_FALSE(cert.cert.empty()) << "openssl could not make a certificate";
    ca_file_ = cert.cert.string();
    server_ =
        std::make_unique<devserver::DevServer>(api::testing::https_server_options(root_ / "server", cert));
    ASSERT_EQ(server_->start(), std::nullopt);

    // Ten pieces of 64 KiB, a little apart, so the download reports progress on its way.
    model_.resize(640 * 1024);
    for (std::size_t i = 0; i < model_.size(); ++i) model_[i] = static_cast<char>((i * 131) ^ (i >> 9));
    devserver::Fault fault;
    fault.kind = devserver::Fault::Kind::answer;
    fault.path = "/models/small.bin";
    fault.status = 200;
    fault.body = model_;
    fault.content_type = "application/octet-stream";
    fault.delay_ms = 30;
    server_->add_fault(fault);
    source_.name = "small";
    source_.file_name = "small.bin";
    source_.url = server_->address() + "models/small.bin";
    source_.sha256 = hex_lower(Sha256::of(model_));
    source_.bytes = model_.size();
  }

  void TearDown() override {
    if (started_) ExitPath().stop_before_exit(desktop_);
    if (tasks_) tasks_->stop_all(std::chrono::seconds(5));
    (void)commands_.shutdown(std::chrono::seconds(10));
    if (server_) server_->stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  paths::Environment env() const {
    return [root = root_](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return (root / "home").string();
      if (name == "XDG_DATA_HOME") return (root / "data").string();
      if (name == "XDG_STATE_HOME") return (root / "state").string();
      return std::nullopt;
    };
  }

  // The program's set-up with its own steps; only the transcription start is given the test's
  // model, its server's certificate and a computer that qualifies.
  void start_program() {
    StartConfig config;
    config.env = env();
    config.app_version = "0.1.0";
    config.server = server_->address();
    config.tasks = tasks_ = std::make_shared<ServiceThreads>();
    config.neighbours.credentials = [] { return std::make_shared<platform::fake::MemoryCredentials>(); };
    config.neighbours.start_transcription = [this](platform::Desktop& desktop, const SessionPtr& session,
                                                   const QueuePtr& queue) -> TranscriberPtr {
      TranscriptionOptions options;
      options.paths = *paths::resolve(env());
      options.env = env();
      options.machine_facts = [] {
        return transcribe::MachineFacts{transcribe::kPlatformWindows, true, true, 32ull << 30};
      };
      options.download_source = source_;
      options.download_ca_file = ca_file_;
      // The sender as the program runs it; the worker would go on to run the model's speed test,
      // which needs a speech engine this build may not have.
      options.threads.start_sender = system_transcription_threads().start_sender;
      return start_transcription(desktop, session ? session->shared_api() : nullptr, queue, options);
    };
    SetupOptions options;
    options.env = env();
    options.read_theme = [] { return false; };
    options.autostarted = true;
    options.steps = std::make_shared<SystemSteps>(std::move(config));
    ASSERT_TRUE(setup(desktop_, options));
    started_ = true;
  }

  Outcome call(std::string_view command, std::string args = "{}") {
    return ipc::testing::call_and_wait(*dispatcher_, desktop_,
                                       {"settings", std::string(command), std::move(args)})
        .value_or(Outcome{false, "not handled"});
  }

  // The "processing" views the settings window received, in order.
  std::vector<nlohmann::json> views() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : desktop_.events()) {
      if (event.event != "processing") continue;
      EXPECT_EQ(event.target, "settings");
      out.push_back(nlohmann::json::parse(event.payload));
    }
    return out;
  }

  fs::path models() const { return paths::resolve(env())->data_dir / "transcribe" / "models"; }

  fs::path root_;
  std::string ca_file_;
  std::unique_ptr<devserver::DevServer> server_;
  std::string model_;
  transcribe::model::DownloadSource source_;
  FakeDesktop desktop_{program_windows()};
  std::shared_ptr<ServiceThreads> tasks_;
  TaskThreads commands_{"processing-test"};
  std::unique_ptr<ipc::Dispatcher> dispatcher_ = make_dispatcher(commands_);
  bool started_ = false;
};

TEST_F(ProcessingDownload, ChoosingThisComputerDownloadsTheModelAndTheWindowSeesEachStep) {
  start_program();
  ASSERT_TRUE(desktop_.state().get<TranscriptionPort>()) << "transcription was not set up";
  const auto before = call("get_processing_view");
  ASSERT_TRUE(before.ok) << before.json;
  EXPECT_EQ(nlohmann::json::parse(before.json)["modelPresent"], false);
  // The window also got the view it was answered (the server's); what follows is the choice's.
  const auto answered_before = views().size();

  const auto chosen = call("choose_processing", R"({"choice":"device"})");
  ASSERT_TRUE(chosen.ok) << chosen.json;
  EXPECT_EQ(nlohmann::json::parse(chosen.json)["choice"], "device");

  // The download runs on after the answer; its end is the view with the model present.
  const auto ended = [this] {
    const auto seen = views();
    return !seen.empty() && (seen.back()["modelPresent"] == true || has_problem(seen.back()));
  };
  for (int i = 0; i < 3000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto seen = views();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["modelPresent"], true) << seen.back().dump();
  EXPECT_FALSE(has_problem(seen.back())) << seen.back().dump();

  std::vector<std::string> kinds;
  for (const auto& view :
       std::vector(seen.begin() + static_cast<std::ptrdiff_t>(answered_before), seen.end())) {
    EXPECT_EQ(view["choice"], "device") << view.dump();
    const std::string kind = view["state"]["kind"];
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"available", "downloading", "testing"}));
  for (const auto& view : seen) {
    if (view["state"]["kind"] != "downloading") continue;
    EXPECT_EQ(view["state"]["total"], model_.size());
    EXPECT_LE(view["state"]["received"].get<std::uint64_t>(), model_.size());
  }

  // The verified file is in place, nothing else is, and it came in one request.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(models()))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"small.bin"});
  EXPECT_EQ(read_file(models() / "small.bin").value_or(""), model_);
  int requests = 0;
  for (const auto& received : server_->received()) requests += received.path == "/models/small.bin";
  EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace velmor::app
