#pragma once
// state.json: the user's processing choice, the check results, the key of a running check and the
// models in use. Read once at start, with the repairs that earlier versions and crashed checks
// need; afterwards the record in the Transcriber is the truth and the file its copy.
#include <filesystem>
#include <memory>
#include <optional>

#include "formats/transcription.h"
#include "transcribe/mod.h"
#include "transcribe/model.h"

namespace velmor::transcribe {

// Writes the record beside the old file and moves it over; failures are dropped, and the old file
// stays whole. Callers serialise (Transcriber::save).
void save_state(const std::filesystem::path& folder, const formats::Stored& stored);

// The record as read and repaired, with the problem a repair gave up a model for.
struct LoadedState {
  formats::Stored stored;
  std::optional<ProcessingProblem> problem;
  std::optional<formats::ChosenModel> problem_model;
  bool changed = false;
};

// A check that never ended is run once more before it counts as one that ended the program: one
// end may be a kill, a power cut or a crash elsewhere, and failing it deletes a model of a gigabyte.
// This file of the transcription folder names the pass key of a check that never ended once, until
// that check has a result (forget_unfinished_check) or never ends a second time.
inline constexpr const char* kCheckNeverEndedFile = "check-never-ended";
void forget_unfinished_check(const std::filesystem::path& folder);

// Reads state.json (defaults when it is missing or unreadable) and repairs it. Deletes the official
// file of a check that never ended twice, and a stale ".part"; saves nothing.
LoadedState read_state(const std::filesystem::path& folder, const model::OfficialDownload& official);

// The start of on-device transcription: the state read and repaired, the Core ML exchange folder
// cleaned, the Transcriber built, a repaired record saved, and the check of the model in use asked
// for. Runs once, before the Transcriber is shared.
std::shared_ptr<Transcriber> load_state(TranscriberParts parts);

// At start: the run before ended while whisper.cpp worked with the models its mark names, most
// likely inside the library. The model in use among them is not loaded again before its check has
// run once more (that check marks its own run, so ending inside it twice fails it for good), and
// the processing view says why; recordings go on as ever.
void after_a_run_that_ended_in_the_engine(Transcriber& transcriber);

}  // namespace velmor::transcribe
