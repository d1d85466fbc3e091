#pragma once
// The processing section of the settings window as far as the transcription object knows it: what
// this computer can do and is doing with the program's own model. Built on demand, changes nothing.
#include <cstdint>
#include <functional>
#include <optional>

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

struct ProcessingView {
  // "server" whenever this computer cannot or may not transcribe, whatever is stored.
  formats::Choice choice = formats::Choice::server;
  ProcessingState state;
  std::optional<ProcessingProblem> problem;
  // Only for a found model's problem.
  std::optional<formats::ChosenModel> problem_model;
  std::uint64_t model_bytes = 0;
  bool model_present = false;
  std::optional<formats::ChosenModel> found;
  std::optional<formats::CheckProgress> checking;
  bool core_ml = false;
};

// Takes the state mutex for the copy; never call it with the mutex held.
ProcessingView processing_view(const Transcriber& transcriber);

// The listener the set-up installs: builds the view and hands it to `emit` (the event "processing"
// to the window "settings").
ProcessingListener processing_notifier(const Transcriber& transcriber,
                                       std::function<void(const ProcessingView&)> emit);

}  // namespace velmor::transcribe
