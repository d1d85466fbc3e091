#pragma once
// The whisper.cpp engine: a ggml model run inside the program on the CPU. The library itself sits
// behind `WhisperBackend`, in our own terms, so the engine's rules (threads, stop watching,
// priority, reading segments, error texts) are the same whether the real library or a scripted
// backend answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcribe/engine.h"
#include "transcribe/priority.h"

namespace velmor::transcribe::whisper {

// The run parameters the engine sets; every other field keeps the library's greedy defaults.
struct RunParams {
  int best_of = 5;  // greedy sampling
  int n_threads = 1;
  std::string language;  // "ar", "en" or "auto"
  bool translate = false;
  bool no_context = true;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  bool suppress_blank = true;
  bool suppress_nst = true;
  // The run ends early once this reads true; the library asks between computation steps.
  const std::atomic<bool>* abort = nullptr;
};

// One decoding state: made per call, freed when dropped.
class WhisperState {
 public:
  virtual ~WhisperState() = default;
  // 0 on success, else the library's code.
  virtual int full(const RunParams& params, std::span<const float> audio) = 0;
  virtual int n_segments() const = 0;
  // Raw bytes of the segment's text; null when the library has none.
  virtual const char* segment_text(int segment) const = 0;
  // In units of 10 ms.
  virtual std::int64_t segment_t0(int segment) const = 0;
  virtual std::int64_t segment_t1(int segment) const = 0;
  virtual int n_tokens(int segment) const = 0;
  virtual int token_id(int segment, int token) const = 0;
  virtual float token_plog(int segment, int token) const = 0;
  virtual int lang_id() const = 0;  // of the last run; negative when none
  virtual int pcm_to_mel(std::span<const float> audio, int n_threads) = 0;
  // Fills one probability per language id 0 … lang_max_id; answers a negative code on failure.
  virtual int lang_auto_detect(int offset_ms, int n_threads, std::vector<float>& probabilities) = 0;
};

// One loaded model, only read once loaded; freed when the last engine holding it goes.
class WhisperBackend {
 public:
  virtual ~WhisperBackend() = default;
  // Null when the state cannot be made.
  virtual std::unique_ptr<WhisperState> make_state() const = 0;
  virtual int eot_token() const = 0;
  virtual int lang_max_id() const = 0;
  // The code of a language id, none when the library knows no such id.
  virtual std::optional<std::string> lang_code(int id) const = 0;
};

// The most threads a call may use, from the number of processors this process may run on (0 or
// less when unknown): half of them, 1 to 8.
int thread_count(long processors);
// What the system reports, or 0 when it cannot tell.
long online_processors();
// The processors this process may run on (its affinity), else what the system reports, else 0.
long usable_processors();

// Threads for one pass: at most thread_count's, and no more than the processors that other work
// leaves idle (`idle`, in processors' worth, rounded down), at least 1. The library's threads meet
// at every step of the model and spin while they wait: a thread that has to queue for a busy
// processor keeps all the others spinning, so on a busy machine more threads cost many times the
// processor time of one and finish later. Unknown idleness keeps the most.
int threads_for_pass(long processors, std::optional<double> idle);

// How long the processors' idleness is watched before a pass.
inline constexpr std::chrono::milliseconds kIdleSample{200};
// Reads the machine now (the processors' idleness over `sample`) and answers threads_for_pass.
int threads_for_pass_now(std::chrono::milliseconds sample = kIdleSample);

// The library's threads meet at every step of the model. OpenMP's default has a waiting thread spin
// for milliseconds before it sleeps, so on a busy machine every thread that waits for one without a
// processor keeps a processor busy itself: a pass on four threads cost 65 times the processor time
// of one and took longer. This has waiting threads sleep at once, unless the user chose a policy.
// OpenMP reads it once, when the engine's module is loaded; it changes the environment, so it is
// called at the start of a program, before any other thread runs.
void let_waiting_threads_sleep();

// Answers the threads of the next pass; asked at the start of every pass.
using ThreadPick = std::function<int()>;

inline constexpr const char* kNoContext = "Failed to create a new whisper context.";
inline constexpr const char* kEmptyAudio = "Input sample buffer was empty.";
// A model whose weights are broken (NaN or infinite) still writes words, with scores that are not
// numbers: such a pass or detection has failed.
inline constexpr const char* kNotFinite = "the model's scores are not numbers";
// The text of a failed run's code.
std::string run_failure_text(int code);
// The text of a failed spectrogram or language detection.
std::string detect_failure_text(int code);

// The flags shared by a call and its watcher thread.
struct WatchFlags {
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> priority_lowered{false};
};

class WhisperEngine final : public SpeechEngine {
 public:
  // Every pass on `threads` threads.
  WhisperEngine(std::string model_name, std::shared_ptr<const WhisperBackend> backend, int threads,
                PriorityControl& priority = system_priority());
  // Each pass on what `pick` answers then, up to `most`.
  WhisperEngine(std::string model_name, std::shared_ptr<const WhisperBackend> backend, int most,
                ThreadPick pick, PriorityControl& priority = system_priority());

  const std::string& model_name() const override { return model_name_; }
  std::string provider() const override { return "whisper.cpp"; }
  EngineResult<std::vector<Seg>> transcribe(std::span<const float> audio, EngineLanguage language,
                                            const StopCheck& should_stop) override;
  EngineResult<LanguageProbabilities> detect_language(std::span<const float> audio) override;
  EngineResult<LanguageProbabilities> language_probabilities(std::span<const float> audio,
                                                             const StopCheck&) override {
    return detect_language(audio);
  }
  bool serves_language(Language) const override { return true; }
  bool tells_languages_apart() const override { return true; }
  EngineResult<void> warm_up(const StopCheck&) override { return {}; }
  void shutdown() override {}

  // The most threads a pass uses.
  int threads() const { return threads_; }

 private:
  void restore_if_lowered(WatchFlags& flags);
  int pass_threads() const;
  // None when a score of the pass is not a number.
  std::optional<std::vector<Seg>> read_segments(const WhisperState& state, EngineLanguage asked) const;

  std::string model_name_;
  std::shared_ptr<const WhisperBackend> backend_;
  int threads_;
  ThreadPick pick_;  // none: always threads_
  PriorityControl& priority_;
};

// Runs `compute` on the calling thread while a watcher thread asks `should_stop` every 100 ms;
// a stop sets `flags.stop` (which the library's abort check reads) and restores the priority at
// once. Answers false when the watcher could not be started (compute is then not run).
template <class Compute>
bool run_watched(WatchFlags& flags, const StopCheck& should_stop, const std::function<void()>& restore,
                 Compute&& compute);

// Loads a model file with the library. Fails with a text when this build has no whisper.cpp or
// the model cannot be loaded.
Result<std::shared_ptr<SpeechEngine>, std::string> load_engine(const std::filesystem::path& model_file,
                                                               const std::string& model_name);

// Whether this build carries the whisper.cpp library, so load_engine can load a model at all.
bool built_in();

// The library side of load_engine; defined only where whisper.cpp is built in. The library lives
// in a module of its own that the first call loads: the program does not carry it while it records.
Result<std::shared_ptr<const WhisperBackend>, std::string> open_whisper_cpp(
    const std::filesystem::path& model_file);

// The module's one entry, by the name kOpenEntry: the model opened with the library, into `out`.
using OpenedBackend = Result<std::shared_ptr<const WhisperBackend>, std::string>;
using OpenEntry = void (*)(const std::filesystem::path* model_file, OpenedBackend* out);
inline constexpr const char* kOpenEntry = "velmor_whisper_cpp_open";
// The module's file name, looked for beside the executable first.
inline constexpr const char* kModuleName = "velmor-whisper-cpp.so";

}  // namespace velmor::transcribe::whisper

#include "transcribe/whisper_watch.h"
