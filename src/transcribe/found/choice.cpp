#include "transcribe/found/choice.h"

namespace velmor::transcribe {
namespace {

template <typename Key>
const found::FoundModel* first_best(const std::vector<found::FoundModel>& candidates,
                                    formats::ModelServes serves, Key key) {
  const found::FoundModel* best = nullptr;
  int best_key = 0;
  for (const found::FoundModel& m : candidates) {
    if (m.serves != serves) continue;
    const int k = key(m);
    if (best == nullptr || k < best_key) best = &m, best_key = k;
  }
  return best;
}

}  // namespace

bool is_candidate(const found::FoundModel& model, const std::optional<formats::SpeedResult>& stored,
                  const std::optional<std::filesystem::path>& leave_out, bool core_ml_factory) {
  if (model.reason || !model.serves) return false;
  const bool whisper_cpp = model.format == formats::ModelFormat::whisper_cpp;
  if (whisper_cpp && !model.official) return false;
  if (!whisper_cpp && !model.sha256) return false;
  if (model.sha256 && stored && !stored->passed) return false;
  // path == compares component by component.
  if (leave_out && model.path == *leave_out) return false;
  if (model.provider == formats::ModelProvider::whisperkit ||
      model.provider == formats::ModelProvider::fluidaudio) {
    return core_ml_factory;
  }
  return true;
}

const found::FoundModel* rank_english_models(const std::vector<found::FoundModel>& candidates) {
  return first_best(candidates, formats::ModelServes::english, [](const found::FoundModel& m) {
    if (m.provider == formats::ModelProvider::whisperkit) return 0;
    if (m.provider == formats::ModelProvider::fluidaudio &&
        found::ascii_lower(m.name).find("0.6b-v2") != std::string::npos) {
      return 1;
    }
    return 2;
  });
}

const found::FoundModel* rank_bilingual_models(const std::vector<found::FoundModel>& candidates) {
  return first_best(candidates, formats::ModelServes::arabic_and_english, [](const found::FoundModel& m) {
    if (m.format != formats::ModelFormat::whisper_cpp) return 2;
    return m.official && m.official->variant == "q5_0" ? 0 : 1;
  });
}

}  // namespace velmor::transcribe
