#pragma once
// The speech engine of models in Core ML form: every operation goes to the Core ML helper, and its
// answers become the engine's segments, language probabilities and errors.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transcribe/coreml/helper.h"
#include "transcribe/coreml/request.h"
#include "transcribe/engine.h"

namespace velmor::transcribe::coreml {

class CoreMlEngine final : public SpeechEngine {
 public:
  CoreMlEngine(std::filesystem::path helper_program, std::filesystem::path work_folder,
               const CoreMlModel& model, HelperTimeouts timeouts = {});
  // The helper stops with the last holder of the engine.
  ~CoreMlEngine() override = default;

  const std::string& model_name() const override { return model_name_; }
  std::string provider() const override { return std::string(engine_name(kind_)); }
  EngineResult<std::vector<Seg>> transcribe(std::span<const float> audio, EngineLanguage language,
                                            const StopCheck& should_stop) override;
  EngineResult<LanguageProbabilities> detect_language(std::span<const float> audio) override;
  EngineResult<LanguageProbabilities> language_probabilities(std::span<const float> audio,
                                                             const StopCheck& should_stop) override;
  bool serves_language(Language language) const override;
  bool tells_languages_apart() const override { return kind_ == CoreMlKind::whisperkit; }
  // Starts the helper and waits until its model is loaded.
  EngineResult<void> warm_up(const StopCheck& should_stop) override;
  void shutdown() override {}

  const HelperLink& link() const { return link_; }

 private:
  const std::string model_name_;
  const bool english_only_;
  const CoreMlKind kind_;
  HelperLink link_;
};

// A helper's "transcribe" answer as segments; `fallback` is the language the request was sent in
// (none for automatic), used when the answer names neither "ar" nor "en".
EngineResult<std::vector<Seg>> parse_transcript(const formats::Value& answer,
                                                std::optional<Language> fallback);
// A helper's "detect" answer: every member of "probs" whose value is a number.
EngineResult<LanguageProbabilities> parse_probabilities(const formats::Value& answer);

// Made once at start when a helper program is there; always answers a new engine.
using CoreMlEngineFactory = std::function<std::shared_ptr<SpeechEngine>(const CoreMlModel&)>;
CoreMlEngineFactory make_engine_factory(std::filesystem::path helper_program,
                                        std::filesystem::path work_folder, HelperTimeouts timeouts = {});

}  // namespace velmor::transcribe::coreml
