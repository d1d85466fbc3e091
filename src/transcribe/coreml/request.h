#pragma once
// What the Core ML helper is asked to load for one chosen model.
#include <filesystem>
#include <optional>
#include <string>

#include "formats/transcription.h"
#include "transcribe/coreml/layout.h"

namespace velmor::transcribe::coreml {

struct CoreMlModel {
  std::filesystem::path path;  // the model folder (or file) as it resolved for this load
  std::string model_name;
  std::optional<std::filesystem::path> tokenizer;
  bool english_only = false;
  CoreMlKind kind = CoreMlKind::whisperkit;
  friend bool operator==(const CoreMlModel&, const CoreMlModel&) = default;
};

}  // namespace velmor::transcribe::coreml

namespace velmor::transcribe {

// The Core ML engine request of a chosen WhisperKit ("whisperkit") or FluidAudio ("core_ml")
// model at `path`; none for every other format, which only the whisper.cpp engine can run.
std::optional<coreml::CoreMlModel> core_ml_request(const formats::ChosenModel& model,
                                                   const std::filesystem::path& path);

}  // namespace velmor::transcribe
