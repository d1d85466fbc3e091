#include "transcribe/ready.h"

#include "transcribe/check.h"
#include "transcribe/mod.h"

namespace velmor::transcribe {

std::string_view unable_reason_text(UnableReason reason) {
  switch (reason) {
    case UnableReason::needs_apple_silicon:
      return "needs_apple_silicon";
    case UnableReason::needs_memory:
      return "needs_memory";
    case UnableReason::needs_newer_processor:
      return "needs_newer_processor";
    case UnableReason::not_supported:
      return "not_supported";
    case UnableReason::too_slow:
      return "too_slow";
    case UnableReason::test_failed:
      return "test_failed";
  }
  return "not_supported";
}

namespace {

bool enough_memory(std::uint64_t bytes) { return (bytes >> 29) >= 31; }

bool platform_ok(const MachineFacts& machine) {
  return machine.platform == kPlatformWindows || (machine.platform == kPlatformMac && !machine.x86_64);
}

bool passed(const std::vector<formats::SpeedResult>& speeds, std::string_view identity) {
  const auto result = check::find_result(speeds, identity);
  return result && result->passed;
}

}  // namespace

bool capable(const MachineFacts& machine) {
  return platform_ok(machine) && machine.processor_ok && enough_memory(machine.memory_bytes);
}

bool official_check_failed(const ReadyFacts& facts, const std::vector<formats::SpeedResult>& speeds) {
  const auto result = check::find_result(speeds, facts.official.sha256);
  return result && check::result_failed(*result);
}

bool device_usable(const ReadyFacts& facts, const std::vector<formats::SpeedResult>& speeds) {
  return capable(facts.machine) && !official_check_failed(facts, speeds);
}

bool workspace_allows(const WorkingState& state) {
  return !state.expected_languages || state.device_transcription;
}

std::optional<ModelInUse> model_in_use(const ReadyFacts& facts, const WorkingState& state) {
  if (state.stored.found) return ModelInUse{state.stored.found->sha256, state.stored.found};
  if (state.model_present) return ModelInUse{facts.official.sha256, std::nullopt};
  return std::nullopt;
}

bool main_route_ready(const ReadyFacts& facts, const WorkingState& state) {
  if (!device_usable(facts, state.stored.speeds) || !state.activity.none()) return false;
  const auto in_use = model_in_use(facts, state);
  return in_use && passed(state.stored.speeds, in_use->identity);
}

bool english_route_ready(const ReadyFacts& facts, const WorkingState& state) {
  return device_usable(facts, state.stored.speeds) && facts.coreml_helper && state.stored.english &&
         passed(state.stored.speeds, state.stored.english->sha256);
}

bool any_route_ready(const ReadyFacts& facts, const WorkingState& state) {
  return main_route_ready(facts, state) || english_route_ready(facts, state);
}

std::optional<UnableReason> unable_reason(const ReadyFacts& facts,
                                          const std::vector<formats::SpeedResult>& speeds) {
  const auto& machine = facts.machine;
  if (machine.platform != kPlatformMac && machine.platform != kPlatformWindows)
    return UnableReason::not_supported;
  if (machine.platform == kPlatformMac && machine.x86_64) return UnableReason::needs_apple_silicon;
  if (!machine.processor_ok) return UnableReason::needs_newer_processor;
  if (!enough_memory(machine.memory_bytes)) return UnableReason::needs_memory;
  const auto result = check::find_result(speeds, facts.official.sha256);
  if (!result || result->passed) return std::nullopt;
  return result->could_not_run ? UnableReason::test_failed : UnableReason::too_slow;
}

bool device_ready(const ReadyFacts& facts, const WorkingState& state) {
  if (main_route_ready(facts, state)) {
    const auto in_use = model_in_use(facts, state);
    const auto format = in_use->found ? in_use->found->format : formats::ModelFormat::whisper_cpp;
    switch (format) {
      case formats::ModelFormat::whisper_cpp:
        if (facts.whisper_engine) return true;
        break;
      case formats::ModelFormat::core_ml:
      case formats::ModelFormat::whisperkit:
        if (facts.coreml_helper) return true;
        break;
      default:
        break;
    }
  }
  return english_route_ready(facts, state);
}

}  // namespace velmor::transcribe
