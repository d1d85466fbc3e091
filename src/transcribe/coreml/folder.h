#pragma once
// Whether a Core ML model folder is complete, what it weighs, where its tokenizer is, and its id.
// Every name is matched exactly by listing the folder that should hold it, and every step goes
// through the search's link and private-folder rules.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "transcribe/coreml/layout.h"
#include "transcribe/found/fs.h"

namespace velmor::transcribe::coreml {

// How the search reaches paths: through links, and, when strict, never into a private folder.
struct PathRules {
  std::filesystem::path home;
  found::Platform platform = found::Platform::desktop;
  bool strict = true;
};

struct ModelDescription {
  std::string identity;
  std::optional<std::filesystem::path> tokenizer;  // the folder holding the tokenizer files
  std::uint64_t total_bytes = 0;
  std::uint64_t latest_ms = 0;
  bool complete = false;
};

// None when the model folder cannot be reached; a missing file only makes it incomplete. Kind
// `whisper_cpp` stands for any other provider: no parts, never complete.
std::optional<ModelDescription> describe_model(found::ModelDisk& disk, const PathRules& rules,
                                               const std::filesystem::path& folder, CoreMlKind provider,
                                               std::string_view name);

// The facts of the file at `relative` ("/" between parts) below `folder`, found by exact names.
std::optional<found::FileFacts> find_file_at(found::ModelDisk& disk, const PathRules& rules,
                                             const std::filesystem::path& folder, std::string_view relative);
std::optional<found::FileFacts> find_file_in(found::ModelDisk& disk, const PathRules& rules,
                                             const std::filesystem::path& folder, std::string_view name);

}  // namespace velmor::transcribe::coreml
