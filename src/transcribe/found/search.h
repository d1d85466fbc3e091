#pragma once
// The search for speech models that other programs put on the computer: walk each place within
// its limits, recognise model files and folders, check whisper.cpp files against the official
// files by size and SHA-256 (reusing trusted digests), and rank what was found.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/transcription.h"
#include "transcribe/found/cache.h"
#include "transcribe/found/classify.h"
#include "transcribe/found/fs.h"
#include "transcribe/model.h"
#include "transcribe/state_lock.h"
#include "util/clock.h"

namespace velmor::transcribe::found {

struct SearchConfig {
  std::filesystem::path home;
  Platform platform = Platform::desktop;
  std::vector<SearchPlace> places;
  // The official whisper.cpp files (model::official_models() outside tests).
  std::vector<model::OfficialModel> official;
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

namespace velmor::transcribe::found {

// Which search runs and what comes after it; kept under the Transcriber's state lock.
class SearchRequests {
 public:
  enum class Ask : std::uint8_t { start, widen_later, refused };
  // A default request after an everywhere result, or any request while that kind runs, is refused.
  Ask ask(bool everywhere);
  // Drops a pending widening; the running search stops at its next stop check.
  void cancel();
  bool cancelled() const { return cancel_; }
  bool running() const { return running_; }
  bool everywhere() const { return everywhere_; }
  // The run ended: answers whether an everywhere search runs right after it.
  bool finish(bool stopping);

 private:
  bool running_ = false;
  bool everywhere_ = false;
  bool widen_ = false;
  bool cancel_ = false;
  bool done_everywhere_ = false;
};

// What the thread "model-search" reaches: the state lock with the requests, and the cache file
// under its own lock (never held together).
struct SearchThreadParts {
  const SearchConfig* config = nullptr;
  StateMutex* state_lock = nullptr;
  SearchRequests* requests = nullptr;
  std::mutex* found_models_lock = nullptr;
  std::filesystem::path cache_file;
  StopTest stop;
  SearchProgress progress;
  // Called with the state lock held when a run ends; `stopping` is asked there too.
  std::function<void(SearchResult)> publish;
  std::function<bool()> stopping;
  std::function<void()> notify;  // called with no lock held
};

// The body of the thread "model-search": runs the asked search, and again everywhere when that
// was asked meanwhile.
void model_search_main(const SearchThreadParts& parts);

}  // namespace velmor::transcribe::found
