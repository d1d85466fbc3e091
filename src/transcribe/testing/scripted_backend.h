#pragma once
// A whisper.cpp stand-in: each state answers what the test scripted, and records what it was given.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcribe/whisper.h"

namespace velmor::transcribe::testing {

struct ScriptedToken {
  int id = 0;
  float plog = 0;
};

struct ScriptedSegment {
  std::optional<std::string> text;  // none: the library gives a null text
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::vector<ScriptedToken> tokens;
};

struct BackendScript {
  bool state_fails = false;
  int full_code = 0;
  std::vector<ScriptedSegment> segments;
  int lang_id = -1;
  int mel_code = 0;
  int detect_code = 0;
  std::vector<float> probabilities;  // by language id
  // Runs inside `full`, with the abort flag the engine handed over.
  std::function<void(const std::atomic<bool>& abort)> during_full;
  // What the engine handed over, filled by the states.
  std::vector<whisper::RunParams> runs;
  std::vector<int> mel_threads;
};

inline constexpr int kScriptedEot = 50257;
inline const std::vector<std::string> kScriptedCodes = {"en", "zh", "de", "es", "ru", "ar", "fr"};

class ScriptedBackend final : public whisper::WhisperBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}

  std::unique_ptr<whisper::WhisperState> make_state() const override;
  int eot_token() const override { return kScriptedEot; }
  int lang_max_id() const override { return static_cast<int>(kScriptedCodes.size()) - 1; }
  std::optional<std::string> lang_code(int id) const override {
    if (id < 0 || id >= static_cast<int>(kScriptedCodes.size())) return std::nullopt;
    return kScriptedCodes[static_cast<std::size_t>(id)];
  }

 private:
  std::shared_ptr<BackendScript> script_;
};

class ScriptedState final : public whisper::WhisperState {
 public:
  explicit ScriptedState(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}

  int full(const whisper::RunParams& params, std::span<const float>) override {
    script_->runs.push_back(params);
    if (script_->during_full) script_->during_full(*params.abort);
    return script_->full_code;
  }
  int n_segments() const override { return static_cast<int>(script_->segments.size()); }
  const char* segment_text(int i) const override {
    const auto& text = at(i).text;
    return text ? text->c_str() : nullptr;
  }
  std::int64_t segment_t0(int i) const override { return at(i).t0; }
  std::int64_t segment_t1(int i) const override { return at(i).t1; }
  int n_tokens(int i) const override { return static_cast<int>(at(i).tokens.size()); }
  int token_id(int i, int t) const override { return at(i).tokens[static_cast<std::size_t>(t)].id; }
  float token_plog(int i, int t) const override { return at(i).tokens[static_cast<std::size_t>(t)].plog; }
  int lang_id() const override { return script_->lang_id; }
  int pcm_to_mel(std::span<const float>, int threads) override {
    script_->mel_threads.push_back(threads);
    return script_->mel_code;
  }
  int lang_auto_detect(int, int, std::vector<float>& probabilities) override {
    if (script_->detect_code < 0) return script_->detect_code;
    for (std::size_t i = 0; i < probabilities.size() && i < script_->probabilities.size(); ++i) {
      probabilities[i] = script_->probabilities[i];
    }
    return 0;
  }

 private:
  const ScriptedSegment& at(int i) const { return script_->segments[static_cast<std::size_t>(i)]; }
  std::shared_ptr<BackendScript> script_;
};

inline std::unique_ptr<whisper::WhisperState> ScriptedBackend::make_state() const {
  if (script_->state_fails) return nullptr;
  return std::make_unique<ScriptedState>(script_);
}

}  // namespace velmor::transcribe::testing
