#include "transcribe/coreml/folder.h"

#include <algorithm>
#include <vector>

#include "paths/paths.h"
#include "transcribe/coreml/identity.h"

namespace velmor::transcribe::coreml {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> resolve(found::ModelDisk& disk, const PathRules& rules, const fs::path& path) {
  const found::ResolveOutcome outcome =
      found::resolve_links(disk, rules.home, rules.platform, path, rules.strict);
  if (outcome.kind != found::ResolveOutcome::Kind::resolved) return std::nullopt;
  return outcome.path;
}

// The entry of exactly this name in `folder`, resolved, with its facts.
std::optional<std::pair<fs::path, found::FileFacts>> find_entry(found::ModelDisk& disk,
                                                                const PathRules& rules,
                                                                const fs::path& folder,
                                                                std::string_view name) {
  auto entries = disk.list_folder(folder);
  if (!entries) return std::nullopt;
  const auto entry = std::find_if(entries->begin(), entries->end(),
                                  [&](const found::FolderEntry& e) { return e.raw_name == name; });
  if (entry == entries->end() || entry->kind == found::EntryKind::broken_link) return std::nullopt;
  auto path = resolve(disk, rules, folder / entry->raw_name);
  if (!path) return std::nullopt;
  auto facts = disk.stat(*path);
  if (!facts) return std::nullopt;
  return std::pair{*path, *facts};
}

}  // namespace

std::optional<found::FileFacts> find_file_in(found::ModelDisk& disk, const PathRules& rules,
                                             const fs::path& folder, std::string_view name) {
  auto found = find_entry(disk, rules, folder, name);
  if (!found || found->second.is_folder) return std::nullopt;
  return found->second;
}

std::optional<found::FileFacts> find_file_at(found::ModelDisk& disk, const PathRules& rules,
                                             const fs::path& folder, std::string_view relative) {
  fs::path current = folder;
  std::string_view rest = relative;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    auto step = find_entry(disk, rules, current, rest.substr(0, slash));
    if (!step || !step->second.is_folder) return std::nullopt;
    current = step->first;
  }
  return find_file_in(disk, rules, current, rest);
}

std::optional<ModelDescription> describe_model(found::ModelDisk& disk, const PathRules& rules,
                                               const fs::path& folder, CoreMlKind provider,
                                               std::string_view name) {
  const auto root = resolve(disk, rules, folder);
  if (!root) return std::nullopt;
  const CoreMlLayout layout = model_layout(provider, name);
  std::vector<ModelFile> files;
  bool complete = !layout.parts.empty();
  auto look = [&](const fs::path& in, const std::string& relative, bool at) {
    auto facts = at ? find_file_at(disk, rules, in, relative) : find_file_in(disk, rules, in, relative);
    if (facts) files.push_back({relative, facts->bytes, facts->modified_ms});
    return facts.has_value();
  };
  for (const std::string& part : layout.parts) {
    for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"}) {
      complete = look(*root, part + ".mlmodelc/" + file, true) && complete;
    }
  }
  for (const std::string& extra : layout.extra_files) complete = look(*root, extra, true) && complete;

  std::optional<fs::path> tokenizer;
  if (provider == CoreMlKind::whisperkit) {
    std::optional<fs::path> tokenizer_folder;
    const fs::path shared =
        paths::normalize_lexically(*root / "../../../openai/whisper-large-v3/tokenizer.json");
    if (auto resolved = resolve(disk, rules, shared)) {
      auto facts = disk.stat(*resolved);
      if (facts && !facts->is_folder) tokenizer_folder = shared.parent_path();
    }
    if (!tokenizer_folder && find_file_in(disk, rules, *root, "tokenizer.json")) tokenizer_folder = *root;
    if (tokenizer_folder) {
      auto json = find_file_in(disk, rules, *tokenizer_folder, "tokenizer.json");
      auto config = find_file_in(disk, rules, *tokenizer_folder, "tokenizer_config.json");
      if (json && config) {
        files.push_back({"tokenizer.json", json->bytes, json->modified_ms});
        files.push_back({"tokenizer_config.json", config->bytes, config->modified_ms});
        tokenizer = tokenizer_folder;
      }
    }
    complete = complete && tokenizer.has_value();
  }

  ModelDescription description;
  for (const ModelFile& f : files) {
    description.total_bytes += f.bytes;
    description.latest_ms = std::max(description.latest_ms, f.modified_ms);
  }
  description.tokenizer = tokenizer;
  description.complete = complete;
  description.identity = model_identity(*root, std::move(files));
  return description;
}

}  // namespace velmor::transcribe::coreml
