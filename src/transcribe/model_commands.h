#pragma once
// What the processing section of the settings window asks of on-device transcription: where
// recordings are transcribed, the search for models already on the computer, the choice among
// them, the removal of the model in use and the cancels. Each body blocks (paths are resolved,
// files deleted, state.json saved) and takes the state mutex only for short steps, so it runs on
// the command pool, never on the main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/enums.h"
#include "transcribe/mod.h"
#include "util/result.h"

namespace velmor::transcribe {

enum class ModelCommandError : std::uint8_t {
  unable,
  workspace_off,
  busy,
  not_found,
  could_not_run,
  too_slow
};
// The codes the settings window knows: "unable", "workspace_off", "busy", ...
std::string_view model_command_error_text(ModelCommandError error);

// Answers whether the official model's download must start now (the caller starts it).
Result<bool, ModelCommandError> choose_processing(Transcriber& transcriber, formats::Choice choice);
// Answers whether a new search was marked as running; the caller then starts it
// (Transcriber::start_model_search).
bool look_for_models(Transcriber& transcriber, bool everywhere);
Result<void, ModelCommandError> use_found_model(Transcriber& transcriber, const std::filesystem::path& path);
// None: no found model for English calls (the large model serves them).
Result<void, ModelCommandError> pick_english_model(Transcriber& transcriber,
                                                   const std::optional<std::filesystem::path>& path);
// The error is the text of the file error met while deleting the program's own model.
Result<void, std::string> remove_model(Transcriber& transcriber);
// Each changes nothing when nothing runs.
void cancel_model_search(Transcriber& transcriber);
void cancel_model_download(Transcriber& transcriber);

// Whether the found model in use is still where it was and readable; records the problem (and
// gives the model up when it is gone), saves and notifies on a change. `strict` stops at the
// folders the desktop keeps private.
void recheck_found_model(Transcriber& transcriber, bool strict);

// The record kept in state.json for a found model, or none when it cannot be used as it stands.
std::optional<formats::ChosenModel> chosen_from_found(const found::FoundModel& model);

}  // namespace velmor::transcribe
