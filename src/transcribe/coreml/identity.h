#pragma once
// A Core ML model's id: it stands where a whisper.cpp file has its SHA-256, and changes when the
// folder moves or one of its files changes in size or time.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::transcribe::coreml {

struct ModelFile {
  std::string name;  // relative to the model folder, "/" between parts
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
};

// "coreml-" and 64 lower-case hexadecimal digits; the order of `files` does not matter.
std::string model_identity(const std::filesystem::path& folder, std::vector<ModelFile> files);

}  // namespace velmor::transcribe::coreml
