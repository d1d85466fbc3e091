// The start of on-device transcription on a real journal and a fake desktop: what it gathers, what
// it refuses to run, what it hooks up, and what it still does when the worker cannot start.
#include "app/transcription.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include <thread>

#include "app/exit_path.h"
#include "app/testing/program_windows.h"
#include "config/config.h"
#include "platform/fake/fake_desktop.h"
#include "queue/testing/journal_fixture.h"
#include "transcribe/ready.h"
#include "transcribe/whisper.h"
#include "util/sync.h"
#include "util/testing/log_lines.h"

namespace velmor::app {
namespace {

using platform::fake::FakeDesktop;
using queue::testing::meeting_id;
using queue::testing::new_meeting;

paths::Environment env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

void write_program(const std::filesystem::path& path, unsigned mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), mode);
}

TEST(SearchEnvironment, KeepsOnlyVariablesWithMoreThanBlanksAsTheyAre) {
  const auto values = search_environment(env_of({{"HF_HOME", "  /models/hf "},
                                                 {"HF_HUB_CACHE", " \t "},
                                                 {"XDG_CACHE_HOME", ""},
                                                 {"APPDATA", "bad\xff"},
                                                 {"LOCALAPPDATA", "/local"},
                                                 {"PATH", "/usr/bin"}}));
  EXPECT_EQ(values,
            (transcribe::found::EnvironmentValues{{"HF_HOME", "  /models/hf "}, {"LOCALAPPDATA", "/local"}}));
}

TEST(TestSpeechModel, OnlyAPlainFileNameASizeAndADigestAreTaken) {
  const std::string digest(64, 'a');
  const auto taken = test_speech_model("model: one.bin:8:" + std::string(64, 'A'));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->file_name, "model: one.bin");
  EXPECT_EQ(taken->bytes, 8u);
  EXPECT_EQ(taken->sha256, digest);
  const std::vector<std::string> refused_all = {"model.bin:8",
                                                "../model.bin:8:" + digest,
                                                "sub/model.bin:8:" + digest,
                                                ":8:" + digest,
                                                "..:8:" + digest,
                                                "model.bin::" + digest,
                                                "model.bin:-8:" + digest,
                                                "model.bin:8:" + digest + "0",
                                                "model.bin:8:" + std::string(64, 'g')};
  for (const std::string& refused : refused_all) {
    EXPECT_FALSE(test_speech_model(refused)) << refused;
  }
}

TEST(CoreMlHelperProgram, OnlyAProgramThatOnlyWeCouldHavePutThereIsRun) {
  queue::testing::TempDir dir;
  const auto proper = dir.path() / "bin" / "helper";
  write_program(proper, 0755);
  write_program(dir.path() / "bin" / "group-writable", 0775);
  write_program(dir.path() / "bin" / "plain", 0644);
  write_program(dir.path() / "open" / "helper", 0755);
  ::chmod((dir.path() / "open").c_str(), 0777);
  std::filesystem::create_directories(dir.path() / "bin" / "folder");
  std::filesystem::create_symlink(dir.path() / "open" / "helper", dir.path() / "bin" / "link-to-open");
  struct Case {
    std::string named;
    std::string why;
  };
  for (const auto& row : {
           Case{(dir.path() / "bin" / "folder").string(), "it is not a plain file"},
           Case{"bin/helper", "it is not an absolute path"},
           Case{(dir.path() / "bin" / "group-writable").string(), "it can be written by others"},
           Case{(dir.path() / "bin" / "plain").string(), "it is not executable"},
           Case{(dir.path() / "bin" / "missing").string(), "it does not exist"},
           Case{(dir.path() / "open" / "helper").string(), "its folder can be written by others"},
           Case{(dir.path() / "bin" / "link-to-open").string(), "its folder can be written by others"},
       }) {
    auto checked = checked_helper_program(row.named);
    ASSERT_FALSE(checked) << row.named;
    EXPECT_EQ(checked.error(), row.why) << row.named;
  }
  EXPECT_EQ(checked_helper_program(proper.string()).value(), proper);
  ::chmod((dir.path() / "open").c_str(), 0755);
}

class StartTranscription : public queue::testing::JournalTest {
 protected:
  TranscriptionOptions options(std::map<std::string, std::string> env = {}) {
    TranscriptionOptions out;
    out.paths.data_dir = dir_.path() / "data";
    env.emplace("HOME", (dir_.path() / "home").string());
    out.env = env_of(env);
    out.resolve_resource = [](std::string_view relative) -> Result<std::string, std::string> {
      return tl::unexpected("the resource " + std::string(relative) + " is not here");
    };
    out.machine_facts = [] {
      transcribe::MachineFacts facts;
      facts.processor_ok = true;
      facts.memory_bytes = 32ull << 30;
      return facts;
    };
    out.clock = clock_;
    return out;
  }

  FakeDesktop desktop{program_windows()};
};

TEST_F(StartTranscription, GathersTheFixedInputsAndHooksTheTranscriberUp) {
  testing::LogLines log;
  auto opts = options({{"HF_HOME", "/hf"}, {"HF_HUB_CACHE", "   "}});
  auto service = start_transcription(desktop, nullptr, queue_, opts);
  ASSERT_TRUE(service);
  const auto& inputs = *service->inputs();
  EXPECT_EQ(inputs.folder, dir_.path() / "data" / "transcribe");
  EXPECT_EQ(inputs.own_models, inputs.folder / "models");
  EXPECT_EQ(inputs.coreml_folder, inputs.folder / "coreml");
  EXPECT_FALSE(std::filesystem::exists(inputs.folder / "coreml"));  // only a path
  EXPECT_EQ(inputs.home, dir_.path() / "home");
  EXPECT_EQ(inputs.environment, (transcribe::found::EnvironmentValues{{"HF_HOME", "/hf"}}));
  EXPECT_EQ(inputs.download.file_name, "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(inputs.download_source.url,
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
            "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(inputs.engine_kind, formats::EngineKind::windows_cpu);
  EXPECT_EQ(inputs.meetings, queue_);
  EXPECT_FALSE(inputs.coreml);  // no helper named: no factory, and nothing said about it
  EXPECT_EQ(log.count("Core ML helper"), 0);

  // The whisper.cpp factory answers a load error in a build without the library.
  if (!transcribe::whisper::built_in()) {
    EXPECT_EQ(inputs.whisper("/models/ggml.bin", "large-v3").error(),
              transcribe::EngineError::load("this build has no whisper.cpp"));
  }
  // A package without the speed sample starts; the speed check fails when it asks.
  EXPECT_EQ(inputs.speed_sample().error(), "the speed sample is not in the bundle");

  // Registered in the state, and the journal's hook: a new recording reaches it.
  auto registered = desktop.state().get<transcribe::Transcriber>();
  ASSERT_EQ(registered, service->transcriber());
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(1))));
  EXPECT_TRUE(registered->with_state(
      [](const transcribe::WorkingState& state) { return state.recording_now.contains(meeting_id(1)); }));

  // The notifier emits the view to the settings window only.
  const auto before = desktop.events().size();
  registered->notify_view();
  const auto events = desktop.events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back(), (platform::fake::EmittedEvent{"settings", "processing",
                                                          transcribe::write_processing_view(
                                                              transcribe::processing_view(*registered))}));
}

TEST_F(StartTranscription, UsesACheckedHelperProgramAndSaysWhyNotOtherwise) {
  const auto program = dir_.path() / "bin" / "velmor-helper";
  write_program(program, 0755);
  {
    testing::LogLines log;
    auto service =
        start_transcription(desktop, nullptr, queue_, options({{"VELMOR_COREML_HELPER", program.string()}}));
    EXPECT_TRUE(service->inputs()->coreml);
    EXPECT_TRUE(service->transcriber()->facts().coreml_helper);
    EXPECT_EQ(log.count("Core ML helper"), 0);
  }
  FakeDesktop other{program_windows()};
  testing::LogLines log(log::Level::warn);
  auto service =
      start_transcription(other, nullptr, queue_, options({{"VELMOR_COREML_HELPER", "velmor-helper"}}));
  EXPECT_FALSE(service->inputs()->coreml);
  EXPECT_FALSE(service->transcriber()->facts().coreml_helper);
  EXPECT_EQ(log.lines("velmor_desktop_lib::app"),
            std::vector<std::string>{
                "the Core ML helper named by VELMOR_COREML_HELPER is not used: it is not an absolute path"});
}

class CountingObserver final : public settings::SettingsObserver {
 public:
  void settings_applied(const settings::AppliedSettings&) override { ++applied; }
  void paused_until_changed(std::optional<UtcTime>) override {}
  void settings_cleared() override {}
  int applied = 0;
};

TEST_F(StartTranscription, TheAccountsSettingsReachTheTranscriberAfterTheRecordingSide) {
  auto recording_side = std::make_shared<CountingObserver>();
  EXPECT_EQ(settings_observer(recording_side, nullptr), recording_side)
      << "without a Transcriber, the observer";

  auto service = start_transcription(desktop, nullptr, queue_, options());
  auto observer = settings_observer(recording_side, service->transcriber());
  settings::AppliedSettings applied;
  applied.device_transcription = true;
  applied.expected_languages = {formats::Language::en};
  observer->settings_applied(applied);
  EXPECT_EQ(recording_side->applied, 1);
  EXPECT_TRUE(service->transcriber()->with_state([](const transcribe::WorkingState& state) {
    return state.device_transcription &&
           state.expected_languages == std::vector<formats::Language>{formats::Language::en};
  }));
}

TEST_F(StartTranscription, EightGibibytesOfMemoryAreTooLittle) {
  // 64 online blocks of 128 MiB, as /sys/devices/system/memory shows them.
  const auto root = dir_.path() / "memory";
  std::filesystem::create_directories(root);
  std::ofstream(root / "block_size_bytes") << "8000000\n";
  for (int i = 0; i < 64; ++i) {
    std::filesystem::create_directories(root / ("memory" + std::to_string(i)));
    std::ofstream(root / ("memory" + std::to_string(i)) / "online") << "1\n";
  }
  auto opts = options();
  opts.machine_facts = [root] {
    transcribe::MachineFacts facts;
    facts.processor_ok = true;
    facts.memory_bytes = transcribe::installed_memory(root);
    return facts;
  };
  auto service = start_transcription(desktop, nullptr, queue_, opts);
  EXPECT_EQ(service->inputs()->machine.memory_bytes, 8'589'934'592u);
  EXPECT_EQ(service->transcriber()->unable_reason({}), transcribe::UnableReason::needs_memory);
}

TEST_F(StartTranscription, TheWorkerRunsOnItsOwnLowerThreadUntilTheStop) {
  auto opts = options();
  Reply<std::pair<std::string, int>> seen;
  Notify ended;
  opts.threads.worker_main = [&](std::stop_token stop, TranscriberShare transcriber, InputsShare) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set({name, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))});
    std::uint64_t woken = 0;
    while (!stop.stop_requested() && !transcriber->stop_requested()) {
      transcriber->wait_for_work(woken, std::chrono::milliseconds(50));
    }
    ended.notify();
  };
  auto service = start_transcription(desktop, nullptr, queue_, opts);
  const auto got = seen.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "transcribe");
  EXPECT_GT(got->second, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
  service->stop_work();
  EXPECT_TRUE(ended.wait_for({}, std::chrono::seconds(30)));
}

// The exit path with the real service and worker thread: a pass that winds down after the stop
// is waited for, and what it marked for a crash is gone once it returned, a model held for an
// owed check included. A worker that does not return in time is left, and so is its mark.
TEST_F(StartTranscription, TheExitWaitsForTheWorkersPassAndItsMarksGo) {
  for (bool returns_in_time : {true, false}) {
    SCOPED_TRACE(returns_in_time ? "the pass returns" : "the pass hangs");
    testing::LogLines log(log::Level::warn);
    FakeDesktop here{program_windows()};
    auto opts = options();
    Notify working;
    Notify let_go;
    opts.threads.worker_main = [&](std::stop_token stop, TranscriberShare transcriber, InputsShare) {
      // The check saved state.json first, so the folder is there.
      std::filesystem::create_directories(transcriber->folder());
      auto& mark = *transcriber->engine_mark();
      mark.hold("model-owed-its-check");
      mark.begin("model-in-use");
      working.notify();
      std::uint64_t woken = 0;
      while (!stop.stop_requested() && !transcriber->stop_requested())
        transcriber->wait_for_work(woken, std::chrono::milliseconds(20));
      // The engine notices the stop between two of its steps.
      if (returns_in_time) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      } else {
        (void)let_go.wait_for({}, std::chrono::seconds(30));
      }
      mark.end("model-in-use");
    };
    auto service = start_transcription(here, nullptr, queue_, opts);
    ASSERT_TRUE(working.wait_for({}, std::chrono::seconds(30)));
    const auto mark_file = service->inputs()->folder / transcribe::kEngineMarkFile;
    ASSERT_TRUE(std::filesystem::exists(mark_file));
    here.state().put<TranscriptionPort>(service);

    ExitPath path(std::chrono::seconds(3), std::chrono::milliseconds(returns_in_time ? 10'000 : 300));
    path.stop_before_exit(here);
    EXPECT_EQ(std::filesystem::exists(mark_file), !returns_in_time);
    EXPECT_EQ(log.count("transcription did not stop within 300 ms"), returns_in_time ? 0 : 1);
    let_go.notify();
    service->stop_work();
  }
}

TEST_F(StartTranscription, AWorkerThatCannotStartLeavesTheRestInPlace) {
  testing::LogLines log(log::Level::error);
  auto opts = options();
  opts.threads.worker_main = [](std::stop_token, TranscriberShare, InputsShare) {
    FAIL() << "no worker runs";
  };
  opts.start_thread = [](std::string, std::function<void(std::stop_token)>) -> NamedThread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  TranscriberShare sender_got;
  opts.threads.start_sender = [&](TranscriberShare transcriber, InputsShare) {
    sender_got = transcriber;
    return NamedThread();
  };
  auto service = start_transcription(desktop, nullptr, queue_, opts);
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->worker_running());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("the transcription thread could not start: ")) << log.lines()[0];
  // The sender still gets the Transcriber, which is registered and hooked to the journal.
  EXPECT_EQ(sender_got, service->transcriber());
  EXPECT_EQ(desktop.state().get<transcribe::Transcriber>(), service->transcriber());
  ASSERT_TRUE(queue_->add_meeting(new_meeting(meeting_id(2))));
  EXPECT_TRUE(sender_got->with_state(
      [](const transcribe::WorkingState& state) { return state.recording_now.contains(meeting_id(2)); }));
}

}  // namespace
}  // namespace velmor::app
