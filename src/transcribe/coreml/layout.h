#pragma once
// The parts and extra files each kind of Core ML model must hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::transcribe::coreml {

enum class CoreMlKind : std::uint8_t { whisper_cpp, whisperkit, fluidaudio };

struct CoreMlLayout {
  std::vector<std::string> parts;  // each a "<part>.mlmodelc" folder inside the model folder
  std::vector<std::string> extra_files;
  friend bool operator==(const CoreMlLayout&, const CoreMlLayout&) = default;
};

std::optional<int> parakeet_version(std::string_view name);
CoreMlLayout model_layout(CoreMlKind kind, std::string_view name);

}  // namespace velmor::transcribe::coreml
