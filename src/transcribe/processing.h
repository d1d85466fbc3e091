#pragma once
// The processing section of the settings window: where recordings are transcribed, what this
// computer can do and is doing with its speech models, the search for models other programs put
// here, and which model serves English and Arabic calls. Built on demand, changes nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/transcription.h"
#include "transcribe/mod.h"

namespace velmor::transcribe {

struct ProcessingState {
  enum class Kind : std::uint8_t { unable, workspace_off, available, downloading, testing, ready };
  Kind kind = Kind::available;
  std::optional<UnableReason> reason;  // unable only
  std::uint64_t received = 0;          // downloading only
  std::uint64_t total = 0;
  friend bool operator==(const ProcessingState&, const ProcessingState&) = default;
};

// The transcription work queued on this computer.
struct WorkView {
  enum class Kind : std::uint8_t { idle, transcribing, paused_for_recording, sending };
  Kind kind = Kind::idle;
  std::uint32_t percent = 0;  // transcribing only, 0 to 99
  std::uint32_t waiting = 0;  // every kind but idle
  friend bool operator==(const WorkView&, const WorkView&) = default;
};

struct SearchView {
  enum class Kind : std::uint8_t { never, looking, done };
  Kind kind = Kind::never;
  bool everywhere = false;
  std::optional<formats::CheckProgress> checking;  // looking only
  std::vector<formats::FoundFile> usable;          // done only, in ranked order
  std::vector<formats::FoundFile> unusable;
  std::vector<std::string> denied;
  bool stopped = false;
  friend bool operator==(const SearchView&, const SearchView&) = default;
};

struct ProcessingView {
  // "server" whenever this computer cannot or may not transcribe, whatever is stored.
  formats::Choice choice = formats::Choice::server;
  ProcessingState state;
  WorkView work;
  std::optional<ProcessingProblem> problem;
  // Only with "load_failed" or "found_failed": what is wrong with the model.
  std::optional<ModelRefusal> problem_reason;
  std::uint64_t model_bytes = 0;
  bool model_present = false;
  std::optional<formats::FoundModelView> found;
  // Only for a found model's problem.
  std::optional<formats::FoundModelView> problem_model;
  SearchView search;
  bool asks_first = false;
  std::optional<formats::CheckProgress> checking;
  std::vector<formats::ModelRow> models;
  formats::Routes routes;
  bool core_ml = false;
  friend bool operator==(const ProcessingView&, const ProcessingView&) = default;
};

// Takes the state mutex for the whole build (the job journals are read under it, so every field
// is of one moment); never call it with the mutex held. Paths that are not valid UTF-8 are shown
// with U+FFFD in place of the invalid bytes.
ProcessingView processing_view(const Transcriber& transcriber);

// The view as the settings window reads it: compact JSON, every key in order.
std::string write_processing_view(const ProcessingView& view);

// Two paths name one model: compared component by component, repeated separators and "."
// components do not matter, letter case does.
bool same_model_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The listener the set-up installs: builds the view and hands it to `emit` (the event "processing"
// to the window "settings").
ProcessingListener processing_notifier(const Transcriber& transcriber,
                                       std::function<void(const ProcessingView&)> emit);

}  // namespace velmor::transcribe
