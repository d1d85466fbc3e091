#pragma once
// The one interface through which transcription uses a speech model: timed segments for a
// stretch of audio, and which languages a stretch holds. Engines are shared between the job
// runner, the language plan, the track run and the model checks, and live until the last holder
// lets them go.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "formats/device_api.h"
#include "formats/enums.h"
#include "util/result.h"

namespace velmor::transcribe {

using formats::Language;
using formats::Seg;

// Answers true when the caller wants the work given up. Engines may ask it from their own threads
// and several times, so it must be cheap and thread-safe.
using StopCheck = std::function<bool()>;

// The language a pass is run in; automatic lets the engine find it.
enum class EngineLanguage : std::uint8_t { ar = 0, en = 1, automatic = 2 };

inline EngineLanguage engine_language(std::optional<Language> language) {
  if (!language) return EngineLanguage::automatic;
  return *language == Language::ar ? EngineLanguage::ar : EngineLanguage::en;
}

// Probability per language code of the model ("en", "ar", "fr", ...).
using LanguageProbabilities = std::map<std::string, double>;

struct EngineError {
  // Load is final for the engine; Pass costs only this one call.
  enum Kind : std::uint8_t { Stopped, Load, Pass, EnglishOnly };
  Kind kind = Stopped;
  std::string text;  // empty for Stopped; a language code for EnglishOnly

  static EngineError stopped() { return {Stopped, {}}; }
  static EngineError load(std::string text) { return {Load, std::move(text)}; }
  static EngineError pass(std::string text) { return {Pass, std::move(text)}; }
  static EngineError english_only(std::string code) { return {EnglishOnly, std::move(code)}; }

  std::string message() const {
    switch (kind) {
      case Stopped:
        return "stopped";
      case Load:
        return "the model could not be loaded: " + text;
      case Pass:
        return "the pass failed: " + text;
      case EnglishOnly:
        return "an English-only model heard " + text;
    }
    return "stopped";
  }
  friend bool operator==(const EngineError&, const EngineError&) = default;
};

template <class T>
using EngineResult = Result<T, EngineError>;

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual const std::string& model_name() const = 0;
  virtual std::string provider() const = 0;
  // Audio is 16 kHz mono floats; segment times are seconds from its first sample, in the order
  // the engine made them, with `recovered` false.
  virtual EngineResult<std::vector<Seg>> transcribe(std::span<const float> audio, EngineLanguage language,
                                                    const StopCheck& should_stop) = 0;
  virtual EngineResult<LanguageProbabilities> detect_language(std::span<const float> audio) = 0;
  virtual EngineResult<LanguageProbabilities> language_probabilities(std::span<const float> audio,
                                                                     const StopCheck& should_stop) = 0;
  virtual bool serves_language(Language language) const = 0;
  virtual bool tells_languages_apart() const = 0;
  virtual EngineResult<void> warm_up(const StopCheck& should_stop) = 0;
  virtual void shutdown() = 0;
};

// The engine's name in the job journal: provider, "/", model name.
inline std::string engine_identity(const SpeechEngine& engine) {
  return engine.provider() + "/" + engine.model_name();
}

}  // namespace velmor::transcribe
