#include "app/transcription.h"

#include "app/commands.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "api/download_client.h"
#include "app/log_target.h"
#include "ipc/events.h"
#include "session/ports.h"
#include "transcribe/checks_work.h"
#include "transcribe/download.h"
#include "transcribe/ready.h"
#include "transcribe/sender.h"
#include "transcribe/state.h"
#include "transcribe/timeline.h"
#include "transcribe/whisper.h"
#include "transcribe/worker.h"
#include "util/log.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace velmor::app {
namespace {

constexpr const char* kSearchVariables[] = {"HF_HUB_CACHE",   "HUGGINGFACE_HUB_CACHE", "HF_HOME",
                                            "XDG_CACHE_HOME", "BUZZ_MODEL_ROOT",       "LOCALAPPDATA",
                                            "APPDATA"};

std::filesystem::path home_folder(const paths::Environment& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Result<void, std::string> folder_is_closed(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return tl::unexpected(std::string("its folder cannot be read"));
  if (writable_by_others(info)) return tl::unexpected(std::string("its folder can be written by others"));
  return {};
}

// The journal as the Transcriber reads it. The journal holds the Transcriber as its hook, so the
// Transcriber must not hold the journal: once it is gone, nothing is known.
class JournalLookup final : public queue::MeetingLookup {
 public:
  explicit JournalLookup(std::weak_ptr<queue::Queue> queue) : queue_(std::move(queue)) {}
  std::optional<std::string> server_id(const std::string& local_id) override {
    auto live = queue_.lock();
    return live ? live->server_id(local_id) : std::nullopt;
  }
  bool finish_sent(const std::string& local_id) override {
    auto live = queue_.lock();
    return live && live->finish_sent(local_id);
  }
  std::vector<std::string> recording_meeting_ids() override {
    auto live = queue_.lock();
    return live ? live->recording_meeting_ids() : std::vector<std::string>{};
  }
  queue::MeetingKnown knows_meeting(const std::string& local_id) override {
    auto live = queue_.lock();
    return live ? live->knows_meeting(local_id) : queue::MeetingKnown::unknown;
  }

 private:
  std::weak_ptr<queue::Queue> queue_;
};

NamedThread start_named(std::string name, std::function<void(std::stop_token)> body) {
  return NamedThread(std::move(name), std::move(body));
}

}  // namespace

std::optional<transcribe::model::OfficialDownload> test_speech_model(const std::string& named) {
  const auto last = named.rfind(':');
  if (last == std::string::npos || last == 0) return std::nullopt;
  const auto middle = named.rfind(':', last - 1);
  if (middle == std::string::npos) return std::nullopt;
  transcribe::model::OfficialDownload entry;
  entry.file_name = named.substr(0, middle);
  const std::string bytes = named.substr(middle + 1, last - middle - 1);
  entry.sha256 = unicode::to_lower(named.substr(last + 1));
  const bool plain_name = !entry.file_name.empty() && entry.file_name.find('/') == std::string::npos &&
                          entry.file_name != "." && entry.file_name != ".." && is_valid_utf8(entry.file_name);
  const bool hex =
      entry.sha256.size() == 64 && entry.sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!plain_name || !hex || bytes.empty() || bytes.size() > 15 ||
      bytes.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  entry.bytes = std::stoull(bytes);
  return entry;
}

transcribe::found::EnvironmentValues search_environment(const paths::Environment& env) {
  transcribe::found::EnvironmentValues out;
  for (const char* name : kSearchVariables) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value) || unicode::trim(*value).empty()) continue;
    out.emplace(name, *value);
  }
  return out;
}

Result<std::filesystem::path, std::string> checked_helper_program(const std::string& named) {
  const std::filesystem::path path(named);
  if (!path.is_absolute()) return tl::unexpected(std::string("it is not an absolute path"));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return tl::unexpected(std::string("it does not exist"));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(std::string("it is not a plain file"));
  if (::access(path.c_str(), X_OK) != 0) return tl::unexpected(std::string("it is not executable"));
  if (info.st_uid != 0 && info.st_uid != ::getuid())
    return tl::unexpected(std::string("it belongs to another user"));
  if (writable_by_others(info)) return tl::unexpected(std::string("it can be written by others"));
  // Both the folder it is named in and, through links, the folder it really lives in.
  TRY(folder_is_closed(path.parent_path()));
  std::error_code error;
  const auto real = std::filesystem::canonical(path, error);
  if (error) return tl::unexpected(std::string("it cannot be resolved"));
  TRY(folder_is_closed(real.parent_path()));
  return path;
}

std::shared_ptr<settings::SettingsObserver> settings_observer(
    std::shared_ptr<settings::SettingsObserver> observer,
    std::shared_ptr<transcribe::Transcriber> transcriber) {
  if (!transcriber) return observer;
  return std::make_shared<transcribe::TranscriptionSettingsHook>(std::move(observer), std::move(transcriber));
}

void TranscriptionService::stop_work() {
  transcriber_->stop_work();
  worker_.request_stop();
  sender_.request_stop();
}

bool TranscriptionService::wait_stopped(std::chrono::milliseconds timeout) {
  if (!worker_.wait_finished(timeout)) return false;
  // The worker gave its pass or check up and cleared its own marks; a model still held for a check
  // owed since an earlier crash keeps that check (its result is gone), but this end was no crash.
  transcriber_->engine_mark()->forget_holds();
  return true;
}

void TranscriptionService::download_model() {
  // On the command's task thread: the download runs to its end there, on a client of its own.
  const auto client = api::client::download_client(inputs_->download_ca_file);
  transcribe::model::download_model(*transcriber_, *client, inputs_->download_source);
}

TranscriptionThreads system_transcription_threads() {
  TranscriptionThreads threads;
  threads.worker_main = [](std::stop_token stop, TranscriberShare transcriber, InputsShare) {
    transcribe::worker_main(*transcriber, stop);
  };
  threads.start_sender = [](TranscriberShare transcriber, InputsShare) {
    return transcribe::start_transcript_sender(std::move(transcriber));
  };
  return threads;
}

std::shared_ptr<TranscriptionService> start_transcription(platform::Desktop& desktop,
                                                          std::shared_ptr<api::DeviceApi> api,
                                                          std::shared_ptr<queue::Queue> queue,
                                                          const TranscriptionOptions& options) {
  auto inputs = std::make_shared<TranscriptionInputs>();
  const auto& env = options.env;

  // The places: everything lives in the data folder's "transcribe"; "models" and "coreml" below
  // it are only paths until something is written there.
  inputs->folder = options.paths.data_dir / "transcribe";
  inputs->own_models = inputs->folder / "models";
  inputs->coreml_folder = inputs->folder / "coreml";

  // The model search's fixed inputs.
  inputs->home = home_folder(env);
  inputs->environment = search_environment(env);
  inputs->places = transcribe::found::resolve_places(inputs->home, inputs->environment,
                                                     transcribe::found::Platform::desktop,
                                                     transcribe::found::known_places());

  std::optional<std::filesystem::path> speed_sample;
  if (options.resolve_resource) {
    if (auto found = options.resolve_resource("resources/speed-sample.ogg")) speed_sample = *found;
  }

  inputs->clock = options.clock ? options.clock : SystemClock::shared();
  inputs->machine = options.machine_facts ? options.machine_facts() : transcribe::read_machine_facts();
  inputs->whisper = [](const std::filesystem::path& model_file, const std::string& model_name)
      -> transcribe::EngineResult<std::shared_ptr<transcribe::SpeechEngine>> {
    auto engine = transcribe::whisper::load_engine(model_file, model_name);
    if (!engine) return tl::unexpected(transcribe::EngineError::load(engine.error()));
    return *engine;
  };
  inputs->speed_sample = [speed_sample]() -> Result<std::vector<float>, std::string> {
    if (!speed_sample) return tl::unexpected(std::string("the speed sample is not in the bundle"));
    return transcribe::timeline::read_sample_file(*speed_sample);
  };

  inputs->download_source = transcribe::model::official_source();
  inputs->download = transcribe::model::official_download(inputs->folder);
  if (options.download_source) {
    // The file the download writes and the file the start-up and the checks look for stay one.
    const auto& source = *options.download_source;
    inputs->download_source = source;
    inputs->download = {source.file_name, source.bytes, unicode::to_lower(source.sha256), inputs->own_models};
  }
#ifndef NDEBUG
  // Development builds only: a scenario's own small model as the program's own model, named
  // "<file name>:<bytes>:<sha256>". The file is then looked for, checked and loaded where and as
  // the program's own model is.
  if (auto named = env("VELMOR_TEST_SPEECH_MODEL"); named && !options.download_source) {
    if (auto entry = test_speech_model(*named)) {
      inputs->download_source.file_name = entry->file_name;
      inputs->download_source.bytes = entry->bytes;
      inputs->download_source.sha256 = entry->sha256;
      inputs->download_source.url.clear();
      inputs->download = {entry->file_name, entry->bytes, entry->sha256, inputs->own_models};
    } else {
      log::warn(kLog, "VELMOR_TEST_SPEECH_MODEL is not used: it is not \"<file name>:<bytes>:<sha256>\"");
    }
  }
#endif
  inputs->download_ca_file = options.download_ca_file;

  inputs->api = std::move(api);
  inputs->meetings = queue;
  inputs->free_space = [](const std::filesystem::path& path) { return session::free_bytes(path); };

  // Running the program this variable names is the point of it, so it has to be one that only
  // this user or the system could have put there.
  if (auto named = env("VELMOR_COREML_HELPER"); named && !named->empty()) {
    if (auto program = checked_helper_program(*named)) {
      inputs->coreml = transcribe::coreml::make_engine_factory(*program, inputs->coreml_folder);
    } else {
      log::warn(kLog, "the Core ML helper named by VELMOR_COREML_HELPER is not used: {}", program.error());
    }
  }

  transcribe::TranscriberParts parts;
  parts.folder = inputs->folder;
  parts.facts.machine = inputs->machine;
  parts.facts.official = inputs->download;
  parts.facts.coreml_helper = static_cast<bool>(inputs->coreml);
  parts.facts.whisper_engine = transcribe::whisper::built_in();
  parts.clock = inputs->clock.get();
  // What the worker, the sender and the download use.
  if (queue) parts.meetings = std::make_shared<JournalLookup>(queue);
  parts.api = inputs->api;
  parts.model_work = transcribe::checks_model_work();
  parts.download = inputs->download_source;
  parts.free_space = inputs->free_space;
  parts.engine_kind = inputs->engine_kind;
  parts.chunk_sec = options.chunk_sec;
  // The model checks and the engine loads.
  parts.models.home = inputs->home;
  parts.models.whisper = [whisper = inputs->whisper](const std::filesystem::path& file,
                                                     const std::string& name) -> transcribe::EngineLoad {
    auto engine = whisper(file, name);
    if (!engine) return tl::unexpected(engine.error().message());
    return *engine;
  };
  if (inputs->coreml) {
    parts.models.coreml =
        [factory = inputs->coreml](const transcribe::coreml::CoreMlModel& model) -> transcribe::EngineLoad {
      return factory(model);
    };
  }
  if (speed_sample) parts.models.samples.english = transcribe::english_sample_from(*speed_sample);
  // The model search.
  parts.search.home = inputs->home;
  parts.search.places = inputs->places;
  parts.search.official.assign(transcribe::model::official_models().begin(),
                               transcribe::model::official_models().end());
  parts.search.own_models = inputs->own_models;
  auto transcriber = transcribe::load_state(std::move(parts));

  if (queue) queue->set_journal_hook(transcriber);
  desktop.state().put(transcriber);

  // Each change of the view goes to the settings window as the event "processing".
  transcriber->set_listener(processing_events(desktop, *transcriber));

  InputsShare fixed = inputs;
  auto service = std::make_shared<TranscriptionService>(transcriber, fixed);
  if (options.threads.worker_main) {
    const std::function<NamedThread(std::string, std::function<void(std::stop_token)>)> start_thread =
        options.start_thread ? options.start_thread : start_named;
    auto worker_main = options.threads.worker_main;
    try {
      service->worker_ = start_thread("transcribe", [worker_main, transcriber, fixed](std::stop_token stop) {
        transcribe::system_priority().lower_this_thread();
        worker_main(stop, transcriber, fixed);
      });
    } catch (const std::system_error& error) {
      log::error(kLog, "the transcription thread could not start: {}", error.what());
    }
  }
  if (options.threads.start_sender) {
    try {
      service->sender_ = options.threads.start_sender(transcriber, fixed);
    } catch (const std::system_error& error) {
      log::error(kLog, "the transcript sender could not start: {}", error.what());
    }
  }
  return service;
}

}  // namespace velmor::app
