#include "transcribe/whisper.h"

#include <cstdlib>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "transcribe/log_target.h"
#include "transcribe/machine.h"
#include "util/log.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace velmor::transcribe::whisper {

void let_waiting_threads_sleep() {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
  }
}

int thread_count(long processors) {
  if (processors <= 0) return 2;
  return static_cast<int>(std::clamp<long>(processors / 2, 1, 8));
}

long online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 0;
}

long usable_processors() {
  const auto allowed = allowed_processors();
  if (!allowed.empty()) return static_cast<long>(allowed.size());
  return online_processors();
}

int threads_for_pass(long processors, std::optional<double> idle) {
  const int most = thread_count(processors);
  if (!idle || !std::isfinite(*idle)) return most;
  const double free = std::floor(std::max(*idle, 0.0));
  return static_cast<int>(std::clamp<double>(free, 1.0, static_cast<double>(most)));
}

int threads_for_pass_now(std::chrono::milliseconds sample) {
  auto processors = allowed_processors();
  if (processors.empty()) return threads_for_pass(online_processors(), std::nullopt);
  const long count = static_cast<long>(processors.size());
  // One processor gives one thread whatever the load; nothing to watch.
  if (thread_count(count) == 1) return 1;
  const auto before = read_processor_times();
  if (!before) return threads_for_pass(count, std::nullopt);
  std::this_thread::sleep_for(sample);
  const auto after = read_processor_times();
  if (!after) return threads_for_pass(count, std::nullopt);
  return threads_for_pass(count, idle_processors(*before, *after, processors));
}

namespace {
std::string generic_failure_text(int code) {
  return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
}
}  // namespace

// The run's codes as the library answers them: -2 its spectrogram failed, -6 its encoder, -8 and
// -9 its decoder (on the first token and on a later one).
std::string run_failure_text(int code) {
  switch (code) {
    case -6:
      return "Failed to run the encoder.";
    case -8:
    case -9:
      return "Failed to run the decoder.";
    case -2:
      return "Failed to calculate the spectrogram for some reason.";
    default:
      return generic_failure_text(code);
  }
}

std::string detect_failure_text(int code) {
  if (code == -1) return "Failed to calculate the spectrogram for some reason.";
  return generic_failure_text(code);
}

WhisperEngine::WhisperEngine(std::string model_name, std::shared_ptr<const WhisperBackend> backend,
                             int threads, PriorityControl& priority)
    : model_name_(std::move(model_name)),
      backend_(std::move(backend)),
      threads_(std::clamp(threads, 1, 8)),
      priority_(priority) {}

WhisperEngine::WhisperEngine(std::string model_name, std::shared_ptr<const WhisperBackend> backend, int most,
                             ThreadPick pick, PriorityControl& priority)
    : WhisperEngine(std::move(model_name), std::move(backend), most, priority) {
  pick_ = std::move(pick);
}

int WhisperEngine::pass_threads() const {
  if (!pick_) return threads_;
  return std::clamp(pick_(), 1, threads_);
}

void WhisperEngine::restore_if_lowered(WatchFlags& flags) {
  // The caller and the watcher may both get here; only the one that finds the flag set restores.
  if (flags.priority_lowered.exchange(false)) priority_.restore_process();
}

EngineResult<std::vector<Seg>> WhisperEngine::transcribe(std::span<const float> audio,
                                                         EngineLanguage language,
                                                         const StopCheck& should_stop) {
  if (should_stop()) return tl::unexpected(EngineError::stopped());
  WatchFlags flags;
  priority_.lower_process();
  flags.priority_lowered.store(true);

  auto finish = [&](EngineResult<std::vector<Seg>> result) {
    restore_if_lowered(flags);
    return result;
  };
  auto state = backend_->make_state();
  if (!state) return finish(tl::unexpected(EngineError::pass(kNoContext)));
  if (audio.empty()) {
    state.reset();
    return finish(tl::unexpected(EngineError::pass(kEmptyAudio)));
  }

  RunParams params;
  params.n_threads = pass_threads();
  params.language = language == EngineLanguage::ar ? "ar" : language == EngineLanguage::en ? "en" : "auto";
  params.abort = &flags.stop;

  int code = 0;
  const bool watched = run_watched(
      flags, should_stop, [&] { restore_if_lowered(flags); }, [&] { code = state->full(params, audio); });
  if (!watched) {
    state.reset();
    return finish(tl::unexpected(EngineError::pass("the stop watcher could not be started")));
  }
  if (flags.stop.load()) {
    state.reset();
    return finish(tl::unexpected(EngineError::stopped()));
  }
  if (code != 0) {
    state.reset();
    return finish(tl::unexpected(EngineError::pass(run_failure_text(code))));
  }
  auto segments = read_segments(*state, language);
  state.reset();
  if (!segments) return finish(tl::unexpected(EngineError::pass(kNotFinite)));
  return finish(std::move(*segments));
}

std::optional<std::vector<Seg>> WhisperEngine::read_segments(const WhisperState& state,
                                                             EngineLanguage asked) const {
  std::optional<Language> heard;
  if (asked == EngineLanguage::ar) heard = Language::ar;
  if (asked == EngineLanguage::en) heard = Language::en;
  if (auto code = backend_->lang_code(state.lang_id())) {
    if (*code == "ar") heard = Language::ar;
    if (*code == "en") heard = Language::en;
  }
  const int eot = backend_->eot_token();
  std::vector<Seg> segments;
  const int count = state.n_segments();
  for (int i = 0; i < count; ++i) {
    const char* raw = state.segment_text(i);
    if (raw == nullptr) continue;
    const std::string text = to_utf8_lossy(raw);
    const auto trimmed = unicode::trim(text);
    if (trimmed.empty()) continue;
    Seg seg;
    seg.text = std::string(trimmed);
    double sum = 0;
    int counted = 0;
    const int tokens = state.n_tokens(i);
    for (int t = 0; t < tokens; ++t) {
      // Timestamp and other special tokens sit at and above end-of-text.
      if (state.token_id(i, t) >= eot) continue;
      const float plog = state.token_plog(i, t);
      if (!std::isfinite(plog)) return std::nullopt;
      sum += static_cast<double>(plog);
      ++counted;
    }
    if (counted > 0) seg.avg_logprob = sum / counted;
    seg.start = static_cast<double>(state.segment_t0(i)) / 100.0;
    seg.end = static_cast<double>(state.segment_t1(i)) / 100.0;
    seg.language = heard;
    seg.recovered = false;
    segments.push_back(std::move(seg));
  }
  return segments;
}

EngineResult<LanguageProbabilities> WhisperEngine::detect_language(std::span<const float> audio) {
  WatchFlags flags;
  priority_.lower_process();
  flags.priority_lowered.store(true);
  auto finish = [&](EngineResult<LanguageProbabilities> result) {
    restore_if_lowered(flags);
    return result;
  };
  // The library's spectrogram step does not check for empty audio (it crashes on it), so it is
  // refused here, as a pass refuses it.
  if (audio.empty()) return finish(tl::unexpected(EngineError::pass(kEmptyAudio)));
  auto state = backend_->make_state();
  if (!state) return finish(tl::unexpected(EngineError::pass(kNoContext)));
  const int threads = pass_threads();
  if (int code = state->pcm_to_mel(audio, threads); code != 0) {
    state.reset();
    return finish(tl::unexpected(EngineError::pass(detect_failure_text(code))));
  }
  const int max_id = backend_->lang_max_id();
  std::vector<float> probabilities(static_cast<std::size_t>(std::max(max_id, 0) + 1), 0.0f);
  if (int code = state->lang_auto_detect(0, threads, probabilities); code < 0) {
    state.reset();
    return finish(tl::unexpected(EngineError::pass(detect_failure_text(code))));
  }
  state.reset();
  LanguageProbabilities map;
  for (int id = 0; id <= max_id && static_cast<std::size_t>(id) < probabilities.size(); ++id) {
    const float p = probabilities[static_cast<std::size_t>(id)];
    if (!std::isfinite(p)) return finish(tl::unexpected(EngineError::pass(kNotFinite)));
    if (auto code = backend_->lang_code(id)) map[*code] = static_cast<double>(p);
  }
  return finish(std::move(map));
}

bool built_in() {
#ifdef VELMOR_WITH_WHISPER_CPP
  return true;
#else
  return false;
#endif
}

Result<std::shared_ptr<SpeechEngine>, std::string> load_engine(const std::filesystem::path& model_file,
                                                               const std::string& model_name) {
#ifdef VELMOR_WITH_WHISPER_CPP
  auto backend = open_whisper_cpp(model_file);
  if (!backend) return tl::unexpected(backend.error());
  const int most = thread_count(usable_processors());
  log::info(kLog,
            "the speech model {} is loaded; each pass runs on at most {} threads, fewer while other work "
            "keeps the processors busy",
            model_name, most);
  return std::shared_ptr<SpeechEngine>(std::make_shared<WhisperEngine>(
      model_name, std::move(*backend), most, [] { return threads_for_pass_now(); }));
#else
  (void)model_file;
  (void)model_name;
  return tl::unexpected(std::string("this build has no whisper.cpp"));
#endif
}

}  // namespace velmor::transcribe::whisper
