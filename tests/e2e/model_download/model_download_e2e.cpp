// The speech-model download killed at random moments. The harness gives a temporary HOME with
// its XDG folders (no display, bus or sound server: none of them takes part); this process serves
// a small model over HTTPS from an in-process devserver, paced to take two to three seconds. A
// child process (this program again) runs the program's own transcription start and the settings
// window's "choose_processing" command, which downloads the model, and is killed with SIGKILL at a
// moment drawn from the printed seed (some runs first go back to the server during the download,
// and die while that download is being cancelled). After each kill another child runs only the
// start, with its clean-up; the models folder must then hold no ".part" file, and nothing or the
// verified model. The last download must complete. Every child is reaped here; the scenario
// removes its folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "api/testing/test_certificate.h"
#include "app/commands.h"
#include "app/ports.h"
#include "app/testing/program_windows.h"
#include "app/transcription.h"
#include "platform/fake/fake_desktop.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/lib/run_scenarios.h"
#include "tools/devserver/devserver.h"
#include "util/atomic_file.h"
#include "util/sha256.h"
#include "util/task_threads.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kModelPath = "/models/small.bin";
constexpr std::size_t kStep = 64 * 1024;  // the devserver writes its body in pieces of this size
constexpr std::size_t kSteps = 12;
constexpr int kStepDelayMs = 220;  // so the whole model takes between two and three seconds

// What a child tells the test on fd 3, one word a line.
void tell(const char* word) {
  const std::string line = std::string(word) + "\n";
  if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(8);
}

// The child: the program's transcription start (with its clean-up of what an earlier run left),
// then, for "download", the processing choice as the settings window sends it, until the model
// is in place. Exits 0 once done, non-zero when something failed.
int run_child(const std::string& mode, const transcribe::model::DownloadSource& source,
              const std::string& ca) {
  auto resolved = paths::resolve(paths::process_environment());
  if (!resolved) return 3;
  platform::fake::FakeDesktop desktop(app::program_windows());
  app::TranscriptionOptions options;
  options.paths = *resolved;
  // A computer that qualifies, whatever this one is.
  options.machine_facts = [] {
    return transcribe::MachineFacts{transcribe::kPlatformWindows, true, true, 32ull << 30};
  };
  options.download_source = source;
  options.download_ca_file = ca;
  auto service = app::start_transcription(desktop, nullptr, nullptr, options);
  if (!service) return 4;
  if (mode == "start") {
    tell("started");
    return 0;
  }
  desktop.state().put<app::TranscriptionPort>(service);
  TaskThreads tasks("download-child");
  auto dispatcher = app::make_dispatcher(tasks);
  auto promise = std::make_shared<std::promise<bool>>();
  auto answered = promise->get_future();
  {
    platform::Responder responder([promise](bool ok, std::string) { promise->set_value(ok); });
    if (!dispatcher->invoke(desktop,
                            platform::InvokeCall{"settings", "choose_processing", R"({"choice":"device"})"},
                            responder))
      return 5;
  }
  if (answered.wait_for(30s) != std::future_status::ready || !answered.get()) return 6;
  tell("downloading");
  auto transcriber = service->transcriber();
  if (mode == "switch") {
    // The user goes back to the server once part of the model is on disk; the download is
    // cancelled, and the test kills the program before or while it cleans up.
    const auto received = [&] {
      return transcriber->with_state([](const transcribe::WorkingState& s) { return s.activity.received; });
    };
    while (received() == 0) std::this_thread::sleep_for(5ms);
    auto back = std::make_shared<std::promise<bool>>();
    auto done = back->get_future();
    {
      platform::Responder responder([back](bool ok, std::string) { back->set_value(ok); });
      if (!dispatcher->invoke(desktop,
                              platform::InvokeCall{"settings", "choose_processing", R"({"choice":"server"})"},
                              responder))
        return 5;
    }
    if (done.wait_for(30s) != std::future_status::ready || !done.get()) return 6;
    tell("server");
    std::this_thread::sleep_for(60s);
    return 0;
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    const auto [present, failed] = transcriber->with_state([](const transcribe::WorkingState& s) {
      return std::pair{s.model_present, s.problem.has_value() || s.download_unfinished};
    });
    if (present) {
      tell("present");
      return 0;
    }
    if (failed) return 7;
    std::this_thread::sleep_for(10ms);
  }
  return 9;
}

e2e::SpawnOptions piped() {
  e2e::SpawnOptions options;
  options.pipe_fd3 = true;
  return options;
}

std::string model_bytes() {
  std::string model(kStep * kSteps, '\0');
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>((i * 167) ^ (i >> 11));
  return model;
}

class ModelDownloadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scenario_.ok()) << scenario_.failure();
    const auto cert = api::testing::make_test_certificate(scenario_.root() / "tls");
    ASSERT_FALSE(cert.cert.empty()) << "openssl could not make a certificate";
    ca_ = cert.cert.string();
    std::string failure;
    server_ = e2e::start_devserver_in_process(
        api::testing::https_server_options(scenario_.root() / "devserver", cert), &failure);
    ASSERT_TRUE(server_) << failure;
    devserver::Fault paced;
    paced.kind = devserver::Fault::Kind::answer;
    paced.path = kModelPath;
    paced.times = 0;
    paced.status = 200;
    paced.body = model_;
    paced.content_type = "application/octet-stream";
    paced.delay_ms = kStepDelayMs;
    server_->add_fault(paced);
    models_ = paths::resolve(paths::process_environment())->data_dir / "transcribe" / "models";
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::vector<std::string> child_argv(const std::string& mode) const {
    return {fs::read_symlink("/proc/self/exe").string(),
            "--child",
            mode,
            ca_,
            server_->address() + std::string(kModelPath).substr(1),
            hex_lower(Sha256::of(model_)),
            std::to_string(model_.size())};
  }

  // A start of the program after whatever came before: it must run to its end, and then the
  // models folder holds no partial file, and either nothing or exactly the verified model.
  // Answers whether the model is there.
  bool restart_and_check(int run) {
    auto child = e2e::spawn(child_argv("start"), piped());
    EXPECT_GT(child.pid, 0);
    if (child.pid <= 0) return false;
    EXPECT_EQ(e2e::read_line(child.fd3, 30s), "started") << "run " << run;
    ::close(child.fd3);
    EXPECT_EQ(e2e::wait_exit(child.pid, 30s), 0) << "the start failed in run " << run;
    if (!fs::exists(models_)) return false;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(models_))
      names.push_back(entry.path().filename().string());
    for (const auto& name : names)
      EXPECT_FALSE(name.ends_with(".part")) << name << " is left after run " << run;
    if (names.empty()) return false;
    EXPECT_EQ(names, std::vector<std::string>{"small.bin"}) << "run " << run;
    const auto held = read_file(models_ / "small.bin");
    EXPECT_TRUE(held && *held == model_) << "the model in place is not the verified one after run " << run;
    return held && *held == model_;
  }

  std::size_t model_requests() const {
    std::size_t count = 0;
    for (const auto& received : server_->received()) {
      EXPECT_EQ(received.path, kModelPath);
      count += received.path == kModelPath;
    }
    return count;
  }

  e2e::Scenario scenario_{e2e::ScenarioOptions{}};
  std::string model_ = model_bytes();
  std::string ca_;
  std::unique_ptr<devserver::DevServer> server_;
  fs::path models_;
};

TEST_F(ModelDownloadE2e, KilledDownloadsLeaveNothingHalfWrittenAndTheNextOneCompletes) {
  std::mt19937 random(e2e::run_seed());
  constexpr int kRuns = 10;
  int killed_while_downloading = 0;
  int completed = 0;
  std::size_t downloads = 0;  // children that had their answer and started the download
  for (int run = 0; run < kRuns; ++run) {
    if (restart_and_check(run)) {
      // The model from a download that ended before its kill: gone again, so that this run has a
      // download to kill too.
      fs::remove(models_ / "small.bin");
    }
    // The first run dies while it starts; every fourth one just after the user went back to the
    // server during the download; the others during the transfer, or just after it.
    const bool during_start = run == 0;
    const bool switched = run % 4 == 3;
    auto child = e2e::spawn(child_argv(switched ? "switch" : "download"), piped());
    ASSERT_GT(child.pid, 0);
    bool downloading = false;
    if (!during_start) {
      downloading = e2e::read_line(child.fd3, 30s) == "downloading";
      EXPECT_TRUE(downloading) << "run " << run;
      downloads += downloading;
    }
    if (switched) {
      EXPECT_EQ(e2e::read_line(child.fd3, 30s), "server") << "run " << run;
    }
    const auto moment = std::chrono::milliseconds(during_start ? random() % 100
                                                  : switched   ? random() % 20
                                                               : random() % 3'000);
    std::this_thread::sleep_for(moment);
    ::kill(child.pid, SIGKILL);
    const auto status = e2e::wait_exit(child.pid, 30s);
    ASSERT_TRUE(status) << "the child of run " << run << " did not end";
    // A child killed while it starts may still have had its answer, and asked, before the kill:
    // what it wrote stays in the pipe.
    if (during_start) downloads += e2e::read_line(child.fd3, 1s) == "downloading";
    if (*status == 128 + SIGKILL) {
      killed_while_downloading += downloading;
    } else {
      EXPECT_EQ(*status, 0) << "the download failed by itself in run " << run;
      ++completed;
    }
    ::close(child.fd3);
    std::printf("run %d: killed %lld ms after %s%s\n", run, static_cast<long long>(moment.count()),
                during_start ? "its start"
                : switched   ? "the server was chosen again"
                             : "its answer",
                *status == 128 + SIGKILL ? "" : " (it had completed)");
    std::fflush(stdout);
  }
  restart_and_check(kRuns);
  EXPECT_GE(killed_while_downloading, kRuns / 2) << "too few kills landed during a download";
  // Each download that started asked once at most (one killed right after its answer may not
  // have asked yet): nothing is fetched twice.
  const auto asked = model_requests();
  EXPECT_LE(asked, downloads);
  EXPECT_GE(asked, 1u);

  // The next download completes, and the start after it keeps the model.
  fs::remove(models_ / "small.bin");
  auto last = e2e::spawn(child_argv("download"), piped());
  ASSERT_GT(last.pid, 0);
  EXPECT_EQ(e2e::read_line(last.fd3, 30s), "downloading");
  EXPECT_EQ(e2e::read_line(last.fd3, 60s), "present");
  EXPECT_EQ(e2e::wait_exit(last.pid, 30s), 0);
  ::close(last.fd3);
  EXPECT_TRUE(restart_and_check(kRuns + 1)) << "the completed model did not stay";
  EXPECT_EQ(model_requests(), asked + 1);
  std::printf("%d of %d runs killed during the download, %d completed before the kill\n",
              killed_while_downloading, kRuns, completed);
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") {
    velmor::transcribe::model::DownloadSource source;
    source.name = "small";
    source.file_name = "small.bin";
    source.url = argv[4];
    source.sha256 = argv[5];
    source.bytes = std::stoull(argv[6]);
    return velmor::run_child(argv[2], source, argv[3]);
  }
  return velmor::e2e::run_scenarios(argc, argv);
}
