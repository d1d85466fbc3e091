#include "transcribe/coreml/request.h"

namespace velmor::transcribe {

std::optional<coreml::CoreMlModel> core_ml_request(const formats::ChosenModel& model,
                                                   const std::filesystem::path& path) {
  coreml::CoreMlKind kind;
  switch (model.format) {
    case formats::ModelFormat::whisperkit:
      kind = coreml::CoreMlKind::whisperkit;
      break;
    case formats::ModelFormat::core_ml:
      kind = coreml::CoreMlKind::fluidaudio;
      break;
    default:
      return std::nullopt;
  }
  return coreml::CoreMlModel{path, model.name, model.tokenizer, model.serves == formats::ModelServes::english,
                             kind};
}

}  // namespace velmor::transcribe
