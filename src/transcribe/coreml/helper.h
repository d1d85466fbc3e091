#pragma once
// The Core ML helper: an outside program that runs Core ML speech models, started as a child
// process and spoken to in JSON lines on its standard streams. The audio of a request goes over as
// a raw float file in the work folder; standard error is kept only as a short tail for messages.
// One helper runs per engine at a time, is kept once ready, and serves one request at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json/value.h"
#include "transcribe/coreml/layout.h"
#include "transcribe/engine.h"
#include "util/child.h"
#include "util/sync.h"

namespace velmor::transcribe::coreml {

// The engine name the helper is told, and the engine's provider.
std::string_view engine_name(CoreMlKind kind);

struct HelperTimeouts {
  // A model may take this long to load.
  std::chrono::milliseconds load{900'000};
  // The fixed part of an answer's wait, and the further wait per second of request audio.
  std::chrono::milliseconds answer{120'000};
  double answer_factor = 3.0;
  // How often a wait looks at the stop check.
  std::chrono::milliseconds slice{100};
};

// What a helper is started for; fixed for the engine's life.
struct HelperCommand {
  std::filesystem::path program;
  std::filesystem::path model;
  std::optional<std::filesystem::path> tokenizer;
  CoreMlKind kind = CoreMlKind::whisperkit;
  // The folder of the audio hand-over files (the folder "coreml" of the transcription folder).
  std::filesystem::path work_folder;
};

// "serve", "--engine" and the engine name, "--model" and the model, then "--tokenizer" and the
// tokenizer when there is one.
std::vector<std::string> helper_arguments(const HelperCommand& command);

// One running helper process with its two readers.
class CoreMlHelper {
 public:
  explicit CoreMlHelper(ChildProcess child);
  CoreMlHelper(const CoreMlHelper&) = delete;
  CoreMlHelper& operator=(const CoreMlHelper&) = delete;
  // Stops the process if it still runs.
  ~CoreMlHelper();

  pid_t pid() const { return pid_; }
  Result<void, std::string> write_line(std::string_view line);
  // The next line of standard output: the line, nothing on time-out, or ended once the output
  // ended and every line sent before is taken.
  struct Wait {
    std::optional<std::string> line;
    bool ended = false;
  };
  Wait next_line(std::chrono::milliseconds at_most);
  // The last lines of standard error joined by " | ".
  std::string stderr_tail() const;
  // Kills the process and waits for its end, then closes its pipes and ends the readers.
  void stop();
  // The same, taking the standard-error tail once the process is gone, so its last words count.
  std::string end_with_tail();

  bool ready = false;

 private:
  ChildProcess child_;
  pid_t pid_;
  std::shared_ptr<Channel<std::string>> lines_;
  struct Tail {
    mutable std::mutex mutex;
    std::deque<std::string> lines;
  };
  std::shared_ptr<Tail> tail_;
  std::shared_ptr<Notify> error_ended_;
  std::unique_ptr<LineReader> output_reader_;
  std::unique_ptr<LineReader> error_reader_;
  bool stopped_ = false;
};

// Stops the helper: the kill and the wait ignore failures.
void stop_helper(CoreMlHelper& helper);
std::string stderr_tail(const CoreMlHelper& helper);

// The language a request is run in; automatic is sent as null.
std::string_view request_language(EngineLanguage language);

// The engine's side of its helper: the one running helper, the request counter that never goes
// back (also across helpers), and the first start failure, which every later start repeats.
class HelperLink {
 public:
  explicit HelperLink(HelperCommand command, HelperTimeouts timeouts = {});
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;
  // Stops the helper that runs.
  ~HelperLink();

  // Makes sure a ready helper runs (the engine's warm-up).
  EngineResult<void> start(const StopCheck& should_stop);
  // One request ("transcribe" or "detect") over the samples; the answer object, whatever the
  // helper put in it beside the id.
  EngineResult<formats::Value> request(std::string_view op, std::span<const float> samples,
                                       EngineLanguage language, const StopCheck& should_stop);
  // Takes the helper out and stops it.
  void release();

  const HelperCommand& command() const { return command_; }
  // The process of the ready helper, for the tests' checks; none when none runs.
  std::optional<pid_t> helper_pid() const;

 private:
  EngineResult<CoreMlHelper*> start_locked(const StopCheck& should_stop);
  std::optional<std::string> remembered_failure() const;
  void remember_failure(const std::string& message);
  // Drops the running helper: takes its tail first.
  std::string drop_helper();

  const HelperCommand command_;
  const HelperTimeouts timeouts_;
  mutable std::mutex request_mutex_;
  std::unique_ptr<CoreMlHelper> helper_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex failure_mutex_;
  std::optional<std::string> start_failure_;
};

// The answer's deadline: the fixed wait plus the per-second wait for this many samples at 16 kHz.
std::chrono::milliseconds answer_allowance(const HelperTimeouts& timeouts, std::size_t samples);

}  // namespace velmor::transcribe::coreml
