#pragma once
// Which found models may be picked, and the pick for each route: the English one and the
// Arabic-and-English one.
#include <filesystem>
#include <optional>
#include <vector>

#include "formats/transcription.h"
#include "transcribe/found/classify.h"

namespace velmor::transcribe {

// `stored` is the model's stored speed result as the checks find it by its model id (none when
// the model has no id or was never checked).
bool is_candidate(const found::FoundModel& model, const std::optional<formats::SpeedResult>& stored,
                  const std::optional<std::filesystem::path>& leave_out, bool core_ml_factory);

// The first candidate with the best key, or none; both take the candidates in found order.
const found::FoundModel* rank_english_models(const std::vector<found::FoundModel>& candidates);
const found::FoundModel* rank_bilingual_models(const std::vector<found::FoundModel>& candidates);

}  // namespace velmor::transcribe
