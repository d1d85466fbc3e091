#pragma once
// A speech engine that answers what the test scripted, call by call, and records each call.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "transcribe/engine.h"
#include "transcribe/track.h"

namespace velmor::transcribe::testing {

struct EngineCall {
  std::size_t samples = 0;
  EngineLanguage language = EngineLanguage::automatic;
};

class ScriptedEngine final : public SpeechEngine {
 public:
  const std::string& model_name() const override { return name; }
  std::string provider() const override { return provider_name; }

  EngineResult<std::vector<Seg>> transcribe(std::span<const float> audio, EngineLanguage language,
                                            const StopCheck&) override {
    calls.push_back({audio.size(), language});
    if (on_transcribe) return on_transcribe(calls.size() - 1, calls.back());
    if (transcripts.empty()) return std::vector<Seg>{};
    auto next = std::move(transcripts.front());
    transcripts.pop_front();
    return next;
  }
  EngineResult<LanguageProbabilities> detect_language(std::span<const float> audio) override {
    return language_probabilities(audio, [] { return false; });
  }
  EngineResult<LanguageProbabilities> language_probabilities(std::span<const float> audio,
                                                             const StopCheck&) override {
    probe_sizes.push_back(audio.size());
    if (probabilities.empty()) return tl::unexpected(EngineError::pass("no answer scripted"));
    auto next = std::move(probabilities.front());
    probabilities.pop_front();
    return next;
  }
  bool serves_language(Language language) const override {
    return language == Language::ar ? serves_ar : serves_en;
  }
  bool tells_languages_apart() const override { return true; }
  EngineResult<void> warm_up(const StopCheck&) override {
    ++warm_ups;
    if (warm_up_error) return tl::unexpected(*warm_up_error);
    return {};
  }
  void shutdown() override {}

  std::string name = "large-v3";
  std::string provider_name = "whisper.cpp";
  bool serves_ar = true;
  bool serves_en = true;
  std::deque<EngineResult<std::vector<Seg>>> transcripts;  // one per transcribe call; then none
  // When set, answers every transcribe call instead of `transcripts` (index, what was handed over).
  std::function<EngineResult<std::vector<Seg>>(std::size_t, const EngineCall&)> on_transcribe;
  std::deque<EngineResult<LanguageProbabilities>> probabilities;  // one per probe; then Pass
  std::vector<EngineCall> calls;
  std::vector<std::size_t> probe_sizes;
  std::optional<EngineError> warm_up_error;
  int warm_ups = 0;
};

// A track's samples as the test made them, or the reader's failure.
class ScriptedAudio final : public TrackAudioSource {
 public:
  Result<std::vector<std::int16_t>, std::string> read(const std::vector<PieceRef>&, std::uint64_t duration_ms,
                                                      const std::vector<Span>& silent) override {
    ++reads;
    last_duration_ms = duration_ms;
    last_silent = silent;
    if (failure) return tl::unexpected(*failure);
    if (samples) return *samples;
    return std::vector<std::int16_t>(duration_ms * 16, 0);
  }
  std::optional<std::vector<std::int16_t>> samples;  // none: duration_ms × 16 zeros
  std::optional<std::string> failure;
  int reads = 0;
  std::uint64_t last_duration_ms = 0;
  std::vector<Span> last_silent;
};

inline Seg seg_at(double start, double end, std::string text, std::optional<double> logprob = -0.3) {
  Seg s;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  s.avg_logprob = logprob;
  return s;
}

}  // namespace velmor::transcribe::testing
