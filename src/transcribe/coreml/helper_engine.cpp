#include "transcribe/coreml/helper_engine.h"

#include <algorithm>

#include "util/unicode.h"

namespace velmor::transcribe::coreml {
namespace {

using formats::Value;

bool is_number(const Value* value) { return value && value->kind() == Value::Kind::number; }

std::optional<Language> language_of(EngineLanguage language) {
  switch (language) {
    case EngineLanguage::ar:
      return Language::ar;
    case EngineLanguage::en:
      return Language::en;
    case EngineLanguage::automatic:
      return std::nullopt;
  }
  return std::nullopt;
}

bool never_stop() { return false; }

}  // namespace

CoreMlEngine::CoreMlEngine(std::filesystem::path helper_program, std::filesystem::path work_folder,
                           const CoreMlModel& model, HelperTimeouts timeouts)
    : model_name_(model.model_name),
      english_only_(model.english_only),
      kind_(model.kind),
      link_(HelperCommand{std::move(helper_program), model.path, model.tokenizer, model.kind,
                          std::move(work_folder)},
            timeouts) {}

bool CoreMlEngine::serves_language(Language language) const {
  return language == Language::en || !english_only_;
}

EngineResult<std::vector<Seg>> CoreMlEngine::transcribe(std::span<const float> audio, EngineLanguage language,
                                                        const StopCheck& should_stop) {
  EngineLanguage send = language;
  if (english_only_) {
    if (language == EngineLanguage::ar) return tl::unexpected(EngineError::english_only("ar"));
    send = EngineLanguage::en;
  }
  auto answer = link_.request("transcribe", audio, send, should_stop);
  if (!answer) return tl::unexpected(answer.error());
  if (english_only_) {
    const Value* heard = answer->find("language");
    if (heard && heard->is_string() && heard->as_string() != "en") {
      return tl::unexpected(EngineError::english_only(heard->as_string()));
    }
  }
  return parse_transcript(*answer, language_of(send));
}

EngineResult<LanguageProbabilities> CoreMlEngine::language_probabilities(std::span<const float> audio,
                                                                         const StopCheck& should_stop) {
  if (kind_ != CoreMlKind::whisperkit) {
    return tl::unexpected(EngineError::pass("this model does not tell languages apart"));
  }
  auto answer = link_.request("detect", audio, EngineLanguage::automatic, should_stop);
  if (!answer) return tl::unexpected(answer.error());
  return parse_probabilities(*answer);
}

EngineResult<LanguageProbabilities> CoreMlEngine::detect_language(std::span<const float> audio) {
  return language_probabilities(audio, never_stop);
}

EngineResult<void> CoreMlEngine::warm_up(const StopCheck& should_stop) { return link_.start(should_stop); }

EngineResult<std::vector<Seg>> parse_transcript(const Value& answer, std::optional<Language> fallback) {
  std::optional<Language> language = fallback;
  if (const Value* named = answer.find("language"); named && named->is_string()) {
    if (named->as_string() == "ar") language = Language::ar;
    if (named->as_string() == "en") language = Language::en;
  }
  const Value* segments = answer.find("segments");
  if (!segments || !segments->is_array())
    return tl::unexpected(EngineError::pass("an answer without segments"));
  std::vector<Seg> out;
  for (const Value& element : segments->as_array()) {
    const Value* start = element.find("start");
    const Value* end = element.find("end");
    const Value* text = element.find("text");
    if (!is_number(start) || !is_number(end) || !text || !text->is_string()) {
      return tl::unexpected(EngineError::pass("a segment without its start, end or text"));
    }
    const std::string_view trimmed = unicode::trim(text->as_string());
    if (trimmed.empty()) continue;
    const double from = start->as_number().as_double();
    const double to = end->as_number().as_double();
    Seg seg;
    seg.start = std::max(from, 0.0);
    seg.end = std::max({to, from, 0.0});
    seg.text = std::string(trimmed);
    if (const Value* logprob = element.find("avgLogprob"); is_number(logprob)) {
      seg.avg_logprob = logprob->as_number().as_double();
    }
    seg.language = language;
    out.push_back(std::move(seg));
  }
  return out;
}

EngineResult<LanguageProbabilities> parse_probabilities(const Value& answer) {
  const Value* probs = answer.find("probs");
  if (!probs || !probs->is_object())
    return tl::unexpected(EngineError::pass("an answer without probabilities"));
  LanguageProbabilities out;
  for (const auto& member : probs->as_object()) {
    // A name given twice keeps its first value, as every other reader of these answers does.
    if (is_number(&member.value) && !out.contains(member.key))
      out[member.key] = member.value.as_number().as_double();
  }
  return out;
}

CoreMlEngineFactory make_engine_factory(std::filesystem::path helper_program,
                                        std::filesystem::path work_folder, HelperTimeouts timeouts) {
  return [helper_program = std::move(helper_program), work_folder = std::move(work_folder),
          timeouts](const CoreMlModel& model) -> std::shared_ptr<SpeechEngine> {
    return std::make_shared<CoreMlEngine>(helper_program, work_folder, model, timeouts);
  };
}

}  // namespace velmor::transcribe::coreml
