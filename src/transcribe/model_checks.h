#pragma once
// Before the worker uses a speech model it makes sure the model is still the one the user chose:
// it can be reached, it has not changed on the disk, and the program may read it. A model that
// fails is taken out of use and shown with a problem; one on a drive that is not attached now is
// left as it is and tried again later. Then the engines of the two models are taken from their
// slots or loaded into them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/transcription.h"
#include "transcribe/coreml/folder.h"
#include "transcribe/engine.h"
#include "transcribe/mod.h"
#include "transcribe/model_work.h"
#include "transcribe/worker.h"
#include "util/result.h"

namespace velmor::transcribe {

// The outcome of a model check.

// Where a model path leads now.
struct ModelPath {
  enum class Kind : std::uint8_t { resolved, unreachable, not_allowed, gone, other };
  Kind kind = Kind::other;
  std::filesystem::path path;  // when resolved
};
// Links are followed with the search's rules; a protected folder or a refused step is not
// allowed. A path whose own folder is there but which is not is gone; one whose folder is absent
// too (a drive or folder not attached now) cannot be reached now.
ModelPath resolve_model_path(found::ModelDisk& disk, const coreml::PathRules& rules,
                             const std::filesystem::path& path);

// The disk and path rules of the checks now: strict while the user has done nothing that lets the
// program read a model inside a protected folder.
found::ModelDisk& model_disk(const Transcriber& transcriber);
coreml::PathRules path_rules(const Transcriber& transcriber, const WorkingState& state);

// The model in use: the found model, or the official download file in the folder "models".
struct UsedModel {
  std::filesystem::path path;
  std::string name;
  std::string identity;
  std::optional<formats::ChosenModel> found;
};
// Under the state mutex, held by the caller.
std::optional<UsedModel> model_in_use(const Transcriber& transcriber, const WorkingState& state);

CheckOutcome check_model_in_use(Transcriber& transcriber);
// Usable also when no English model is set.
CheckOutcome check_english_model(Transcriber& transcriber);
bool english_model_reachable(Transcriber& transcriber);

// None clears only a "found_not_allowed" problem (with the load failures and the wait); that
// problem keeps the model; any other gives the found model up. Saves and tells the view.
void set_problem(Transcriber& transcriber, std::optional<ProcessingProblem> problem);
// Takes the found model out of use (the choice goes back to the server unless an English model is
// set) and makes it the problem model. Answers the engine that was in the main slot, to be let go
// once the state mutex is released.
[[nodiscard]] std::shared_ptr<SpeechEngine> give_up_found_model(WorkingState& state,
                                                                std::optional<ProcessingProblem> problem);

// A failed engine load. `changed`: the model was found changed right before its load and has been
// given up already.
struct LoadError {
  std::string text;
  bool changed = false;
  // The check of the file before its load was stopped (a recording began, the program quits).
  bool stopped = false;
};
using EngineAnswer = Result<std::shared_ptr<SpeechEngine>, LoadError>;

inline constexpr const char* kModelUnreachable = "the model cannot be reached now";
inline constexpr const char* kNoCoreMlHelper = "this build has no Core ML helper";
inline constexpr const char* kNoEnglishModel = "no English model is picked";
inline constexpr const char* kEnglishNotCoreMl = "the English model is not a Core ML model";
inline constexpr const char* kChangedSinceCheck = "the model changed on the disk after its check";
inline constexpr const char* kNotChecked = "the model was not checked before its load";

// The engine in the slot, else the model in use loaded into it.
EngineAnswer main_engine(Transcriber& transcriber);
EngineAnswer english_engine(Transcriber& transcriber);
// Gives the English model up with "found_failed" and stores a failed result for it, so its check
// does not run again.
void english_load_failed(Transcriber& transcriber, const std::string& error);

// What the worker does without an engine: wait (it answers idle), or go on at once.
enum class EngineHint : std::uint8_t { wait, again };
struct RouteEngine {
  std::shared_ptr<SpeechEngine> engine;
  EngineHint hint = EngineHint::wait;
};
// The route's model checked, then its engine. A failed load of the model in use waits 60 s the
// first time and 300 s after that.
RouteEngine engine_for(Transcriber& transcriber, Route route);


// The problem's name in log lines ("FoundChanged").
std::string_view problem_log_name(ProcessingProblem problem);

}  // namespace velmor::transcribe
