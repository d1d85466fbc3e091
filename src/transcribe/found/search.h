#pragma once
// The search for speech models that other programs put on the computer: walk each place within
// its limits, recognise model files and folders, check whisper.cpp files against the official
// files by size and SHA-256 (reusing trusted digests), and rank what was found.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/transcription.h"
#include "transcribe/found/cache.h"
#include "transcribe/found/classify.h"
#include "transcribe/found/fs.h"
#include "util/clock.h"

namespace velmor::transcribe::found {

// One official whisper.cpp file.
struct OfficialFile {
  std::string name;
  std::string file;
  std::string variant;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool turbo = false;
};

struct SearchConfig {
  std::filesystem::path home;
  Platform platform = Platform::desktop;
  std::vector<SearchPlace> places;
  std::vector<OfficialFile> official;
  std::filesystem::path own_models;  // the program's own models: never a found model
  ModelDisk* disk = nullptr;
  const Clock* clock = nullptr;
  std::uint64_t max_entries = 20'000;  // listed entries per place
  std::uint64_t max_walk_ms = 4'000;   // walking time per place
};

struct SearchResult {
  std::vector<FoundModel> found;
  std::vector<std::string> denied;  // labels of folders that refused to be read
  bool everywhere = false;
  bool stopped = false;
};

using SearchProgress = std::function<void(const formats::CheckProgress&)>;

// `cache` gains the digests computed here.
SearchResult search_models(const SearchConfig& config, bool everywhere, std::vector<CacheEntry>& cache,
                           const StopTest& stop, const SearchProgress& progress);

// Whether a found model can be used as it stands.
bool is_usable(const FoundModel& model);

}  // namespace velmor::transcribe::found
