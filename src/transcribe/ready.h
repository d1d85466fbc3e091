#pragma once
// Whether this computer can transcribe, and whether a model route is ready: one set of rules for
// the processing view, the model commands, the worker and the intake. Each rule reads the working
// state under the state mutex, held by the caller, and changes nothing.
#include <optional>
#include <string_view>
#include <vector>

#include "formats/transcription.h"
#include "transcribe/machine.h"
#include "transcribe/model.h"

namespace velmor::transcribe {

struct WorkingState;

enum class UnableReason : std::uint8_t {
  needs_apple_silicon,
  needs_memory,
  needs_newer_processor,
  not_supported,
  too_slow,
  test_failed,
};
std::string_view unable_reason_text(UnableReason reason);

// What is fixed at start and read without a lock.
struct ReadyFacts {
  MachineFacts machine;
  model::OfficialDownload official;
  // A Core ML helper program is available to this build.
  bool coreml_helper = false;
  // A whisper.cpp engine is built in and can load a whisper.cpp model file.
  bool whisper_engine = false;
};

// 15.5 GiB: memory / 2^29 at least 31.
inline constexpr std::uint64_t kMinimumMemory = 16'642'998'272;

bool capable(const MachineFacts& machine);
bool official_check_failed(const ReadyFacts& facts, const std::vector<formats::SpeedResult>& speeds);
bool device_usable(const ReadyFacts& facts, const std::vector<formats::SpeedResult>& speeds);
bool workspace_allows(const WorkingState& state);

struct ModelInUse {
  std::string identity;
  // The found model, or none for the official download file.
  std::optional<formats::ChosenModel> found;
};
std::optional<ModelInUse> model_in_use(const ReadyFacts& facts, const WorkingState& state);

bool main_route_ready(const ReadyFacts& facts, const WorkingState& state);
bool english_route_ready(const ReadyFacts& facts, const WorkingState& state);
bool any_route_ready(const ReadyFacts& facts, const WorkingState& state);

// Why this computer cannot transcribe with the official model, or none.
std::optional<UnableReason> unable_reason(const ReadyFacts& facts,
                                          const std::vector<formats::SpeedResult>& speeds);

// The intake's gate: a route is ready and an engine of this build can run it. Without a
// whisper.cpp engine the main route never counts; without a Core ML helper neither does a Core ML
// model nor the English route, so a finish never promises transcripts that cannot be made.
bool device_ready(const ReadyFacts& facts, const WorkingState& state);

}  // namespace velmor::transcribe
