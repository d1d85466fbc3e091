#include "transcribe/coreml/layout.h"

#include "transcribe/found/classify.h"

namespace velmor::transcribe::coreml {

std::optional<int> parakeet_version(std::string_view name) {
  const std::string lower = found::ascii_lower(name);
  if (lower.find("0.6b-v3") != std::string::npos) return 3;
  if (lower.find("0.6b-v2") != std::string::npos) return 2;
  return std::nullopt;
}

CoreMlLayout model_layout(CoreMlKind kind, std::string_view name) {
  switch (kind) {
    case CoreMlKind::whisper_cpp:
      return {};
    case CoreMlKind::whisperkit:
      return {{"MelSpectrogram", "AudioEncoder", "TextDecoder"}, {}};
    case CoreMlKind::fluidaudio:
      return {{"Preprocessor", "Encoder", "Decoder",
               parakeet_version(name) == 3 ? "JointDecisionv3" : "JointDecision"},
              {"parakeet_vocab.json"}};
  }
  return {};
}

}  // namespace velmor::transcribe::coreml
