#pragma once
// The start of on-device transcription, once, right after the upload journal opened: every fixed
// input of the transcription core is gathered here, the shared Transcriber is built and hooked to
// the journal and the application's state, and the worker thread and the transcript sender start.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/device_api.h"
#include "app/ports.h"
#include "formats/enums.h"
#include "paths/paths.h"
#include "platform/webview.h"
#include "queue/queue.h"
#include "transcribe/coreml/helper_engine.h"
#include "transcribe/found/fs.h"
#include "transcribe/machine.h"
#include "transcribe/mod.h"
#include "transcribe/model.h"
#include "transcribe/processing.h"
#include "util/clock.h"
#include "util/thread.h"

namespace velmor::app {

// Model file path and model name in, a whisper.cpp engine or its load error out.
using WhisperEngineFactory =
    std::function<transcribe::EngineResult<std::shared_ptr<transcribe::SpeechEngine>>(
        const std::filesystem::path&, const std::string&)>;
// The English speed-check clip as 16 kHz mono floats, or an error text.
using SpeedSampleSource = std::function<Result<std::vector<float>, std::string>()>;
// The bytes free for the user on a path's volume, or none.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// What the set-up fixes for the transcription core's run: read once here, never again.
struct TranscriptionInputs {
  std::filesystem::path folder;         // <data>/transcribe
  std::filesystem::path own_models;     // <folder>/models
  std::filesystem::path coreml_folder;  // <folder>/coreml
  // The one model the program downloads itself, at a pinned revision.
  transcribe::model::DownloadSource download_source;
  transcribe::model::OfficialDownload download;
  // The certificates the download's server is checked against; empty: the system's own.
  std::string download_ca_file;
  // The model search's fixed inputs.
  std::filesystem::path home;  // empty when the system cannot tell
  transcribe::found::EnvironmentValues environment;
  std::vector<transcribe::found::SearchPlace> places;
  transcribe::MachineFacts machine;
  std::shared_ptr<Clock> clock;
  WhisperEngineFactory whisper;
  SpeedSampleSource speed_sample;
  std::shared_ptr<api::DeviceApi> api;
  std::shared_ptr<queue::MeetingLookup> meetings;
  FreeSpaceProbe free_space;
  // Present only when a helper program passed its checks.
  transcribe::coreml::CoreMlEngineFactory coreml;
  formats::EngineKind engine_kind = formats::EngineKind::windows_cpu;
};

using TranscriberShare = std::shared_ptr<transcribe::Transcriber>;
using InputsShare = std::shared_ptr<const TranscriptionInputs>;

// The parts of the run that the set-up starts but that live in their own modules: the worker
// loop and the transcript sender. An empty one starts nothing.
struct TranscriptionThreads {
  // The worker loop, on the thread "transcribe", until the Transcriber's stop.
  std::function<void(std::stop_token, TranscriberShare, InputsShare)> worker_main;
  // Starts the transcript sender task (which also starts an owed model download); the service
  // keeps the thread it answers.
  std::function<NamedThread(TranscriberShare, InputsShare)> start_sender;
};

// The program's own: the worker loop and the transcript sender.
TranscriptionThreads system_transcription_threads();

struct TranscriptionOptions {
  paths::Paths paths;
  paths::Environment env = paths::process_environment();
  // A file of the program's resource folder ("resources/…"), or why not.
  std::function<Result<std::string, std::string>(std::string_view)> resolve_resource;
  std::function<transcribe::MachineFacts()> machine_facts = transcribe::read_machine_facts;
  std::shared_ptr<Clock> clock;
  // A test's own small model and the certificate of its server, in place of the catalogue's
  // download from the model hub.
  std::optional<transcribe::model::DownloadSource> download_source;
  std::string download_ca_file;
  // The track run's chunk length in seconds (the program's five minutes unless a test shortens it).
  double chunk_sec = transcribe::track::kChunkSec;
  TranscriptionThreads threads;
  // A test's way to show a thread that does not start (throws std::system_error).
  std::function<NamedThread(std::string, std::function<void(std::stop_token)>)> start_thread;
};

// The Transcriber as the shell reaches it; keeps the worker thread.
class TranscriptionService final : public TranscriptionPort {
 public:
  TranscriptionService(TranscriberShare transcriber, InputsShare inputs)
      : transcriber_(std::move(transcriber)), inputs_(std::move(inputs)) {}
  void stop_work() override;
  bool wait_stopped(std::chrono::milliseconds timeout) override;
  std::shared_ptr<transcribe::Transcriber> transcriber() override { return transcriber_; }
  void download_model() override;
  std::shared_ptr<const std::atomic<bool>> worker_busy() const override { return transcriber_->worker_busy(); }
  void set_install_hold(std::function<bool()> holding) override {
    transcriber_->set_install_hold_probe(std::move(holding));
  }

  const InputsShare& inputs() const { return inputs_; }
  bool worker_running() const { return worker_.joinable() && !worker_.finished(); }

 private:
  friend std::shared_ptr<TranscriptionService> start_transcription(platform::Desktop&,
                                                                   std::shared_ptr<api::DeviceApi>,
                                                                   std::shared_ptr<queue::Queue>,
                                                                   const TranscriptionOptions&);
  TranscriberShare transcriber_;
  InputsShare inputs_;
  NamedThread worker_;
  NamedThread sender_;
};

// Never fails: what cannot be started is logged, and the rest runs.
std::shared_ptr<TranscriptionService> start_transcription(platform::Desktop& desktop,
                                                          std::shared_ptr<api::DeviceApi> api,
                                                          std::shared_ptr<queue::Queue> queue,
                                                          const TranscriptionOptions& options);

// What the settings store tells of the account's settings: the recording side's observer, and,
// when on-device transcription runs, the Transcriber too (its flag and expected languages decide
// which recordings it keeps).
std::shared_ptr<settings::SettingsObserver> settings_observer(
    std::shared_ptr<settings::SettingsObserver> observer,
    std::shared_ptr<transcribe::Transcriber> transcriber);

// A scenario's own model as the development build takes it: "<file name>:<bytes>:<sha256>" with a
// plain file name and a 64-digit digest; none for anything else.
std::optional<transcribe::model::OfficialDownload> test_speech_model(const std::string& named);

// The seven variables the model search reads, each only when it holds more than white space.
transcribe::found::EnvironmentValues search_environment(const paths::Environment& env);

// The helper program `VELMOR_COREML_HELPER` names, when it may be run: an absolute path to a
// regular executable file owned by root or this user and writable by neither group nor others,
// in a folder that neither can write to. Otherwise none, with the reason.
Result<std::filesystem::path, std::string> checked_helper_program(const std::string& named);

}  // namespace velmor::app
