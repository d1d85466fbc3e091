#include "transcribe/found/search.h"

#include <algorithm>

#include "paths/paths.h"
#include "transcribe/coreml/folder.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/utf8.h"

namespace velmor::transcribe::found {
namespace fs = std::filesystem;
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::transcribe::found"};
constexpr std::uint64_t kConfigLimit = 262'144;

bool inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

std::string lossy_name(const fs::path& path) { return to_utf8_lossy(path.filename().string()); }

struct Walk {
  const SearchConfig& config;
  const StopTest& stop;
  const SearchPlace& place;
  bool strict;
  const std::vector<fs::path>& own;
  std::set<fs::path>& seen;
  std::optional<std::string> app;
  std::vector<FoundModel> found;
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> started;

  ModelDisk& disk() { return *config.disk; }

  bool limits_reached() {
    if (stop && stop()) return true;
    if (entries > config.max_entries) return true;
    if (started) {
      const std::uint64_t now = config.clock->mono_ms();
      if (now > *started && now - *started > config.max_walk_ms) return true;
    }
    return false;
  }

  bool is_own(const fs::path& path) const {
    return std::any_of(own.begin(), own.end(), [&](const fs::path& o) { return inside(path, o); });
  }

  bool refused(const fs::path& path) const {
    return strict && protected_folder(config.home, config.platform, path).has_value();
  }

  // The path an entry leads to and whether it is a folder; none for what may not or cannot be used.
  std::optional<std::pair<fs::path, bool>> resolve_entry(const fs::path& folder, const FolderEntry& entry) {
    const fs::path path = folder / entry.raw_name;
    switch (entry.kind) {
      case EntryKind::file:
      case EntryKind::folder:
        if (refused(path)) return std::nullopt;
        return std::pair{path, entry.kind == EntryKind::folder};
      case EntryKind::link: {
        const fs::path target = paths::join_or_absolute(folder, entry.target);
        const ResolveOutcome outcome = resolve_links(disk(), config.home, config.platform, target, strict);
        if (outcome.kind != ResolveOutcome::Kind::resolved) return std::nullopt;
        auto facts = disk().stat(outcome.path);
        if (!facts) return std::nullopt;
        return std::pair{outcome.path, facts->is_folder};
      }
      case EntryKind::broken_link:
        return std::nullopt;
    }
    return std::nullopt;
  }

  const FolderEntry* entry_named(const std::vector<FolderEntry>& list, std::string_view name) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const FolderEntry& e) { return e.raw_name == name; });
    return it == list.end() ? nullptr : &*it;
  }

  std::optional<fs::path> find_entry_file(const fs::path& folder, const std::vector<FolderEntry>& list,
                                          std::string_view name) {
    const FolderEntry* entry = entry_named(list, name);
    if (entry == nullptr) return std::nullopt;
    auto resolved = resolve_entry(folder, *entry);
    if (!resolved || resolved->second) return std::nullopt;
    return resolved->first;
  }

  std::optional<Whisper> read_folder_config(const fs::path& folder, const std::vector<FolderEntry>& list) {
    auto file = find_entry_file(folder, list, "config.json");
    if (!file) return std::nullopt;
    auto bytes = disk().read_limited(*file, kConfigLimit);
    if (!bytes) return std::nullopt;
    return read_hf_config(*bytes);
  }

  bool has_core_ml_bundle(const fs::path& folder, int levels) {
    if (limits_reached()) return false;
    auto list = disk().list_folder(folder);
    if (!list) return false;
    entries += list->size();
    for (const FolderEntry& e : *list) {
      if (e.raw_name.ends_with(".mlmodelc")) return true;
    }
    if (levels <= 0) return false;
    for (const FolderEntry& e : *list) {
      if (e.kind != EntryKind::folder) continue;
      if (has_core_ml_bundle(folder / e.raw_name, levels - 1)) return true;
    }
    return false;
  }

  FoundModel new_found_model(const fs::path& path, const ModelName& name, ModelFormat format,
                             std::optional<std::string> variant, std::uint64_t bytes,
                             std::uint64_t modified_ms) {
    FoundModel m;
    const ModelVerdict verdict = judge_model(name, format);
    m.reason = verdict.reason;
    m.serves = verdict.serves;
    m.model = display_model_name(name);
    m.name = lossy_name(path);
    while (m.name.ends_with(".bin")) m.name.resize(m.name.size() - 4);
    m.source = formats::Source{app, place.display};
    m.path = path;
    m.format = format;
    m.variant = std::move(variant);
    m.bytes = bytes;
    m.modified_ms = modified_ms;
    m.provider = provider_of(format);
    return m;
  }

  void check_core_ml_folder(FoundModel& m, coreml::CoreMlKind kind) {
    if (m.reason || limits_reached()) return;
    auto described =
        coreml::describe_model(disk(), {config.home, config.platform, strict}, m.path, kind, m.name);
    if (!described) {
      m.reason = UnusableReason::unreadable, m.serves.reset();
    } else if (described->complete) {
      m.bytes = described->total_bytes;
      m.modified_ms = described->latest_ms;
      m.sha256 = described->identity;
      m.tokenizer = described->tokenizer;
    } else {
      m.reason = UnusableReason::incomplete, m.serves.reset();
    }
  }

  static std::string folder_model_name(const fs::path& folder) {
    const std::string parent = folder.parent_path().filename().string();
    const std::string grand = folder.parent_path().parent_path().filename().string();
    if (parent == "snapshots" && grand.starts_with("models--")) return strip_hub_prefix(grand);
    return folder.filename().string();
  }

  static std::string strip_hub_prefix(const std::string& name) {
    if (!name.starts_with("models--")) return name;
    const std::string rest = name.substr(8);
    const auto sep = rest.find("--");
    return sep == std::string::npos ? rest : rest.substr(sep + 2);
  }

  bool official_size(std::uint64_t bytes) const {
    return std::any_of(config.official.begin(), config.official.end(),
                       [&](const model::OfficialModel& o) { return !o.turbo && o.bytes == bytes; });
  }

  // Answers whether a folder layout made this folder one model.
  bool try_layouts(const fs::path& folder, const std::vector<FolderEntry>& list,
                   const std::string& model_name) {
    if (entry_named(list, "AudioEncoder.mlmodelc") && entry_named(list, "TextDecoder.mlmodelc")) {
      ModelName name = Whisper{};
      if (auto config_name = read_folder_config(folder, list)) {
        name = *config_name;
      } else if (auto parsed = parse_model_name(model_name)) {
        name = *parsed;
      }
      FoundModel m = new_found_model(folder, name, ModelFormat::whisperkit, std::nullopt, 0, 0);
      m.name = to_utf8_lossy(model_name);
      check_core_ml_folder(m, coreml::CoreMlKind::whisperkit);
      found.push_back(std::move(m));
      return true;
    }
    if (entry_named(list, "model.bin") && entry_named(list, "config.json") &&
        (entry_named(list, "vocabulary.json") || entry_named(list, "vocabulary.txt") ||
         entry_named(list, "tokenizer.json"))) {
      auto model_bin = find_entry_file(folder, list, "model.bin");
      if (!model_bin) return false;
      auto head = disk().read_limited(*model_bin, kGgmlHeaderBytes);
      const bool ggml = head && read_ggml_header(std::span(
                                    reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
      if (!ggml) {
        auto parsed = parse_model_name(model_name);
        if (!parsed || !std::holds_alternative<Whisper>(*parsed)) return false;
        auto facts = disk().stat(*model_bin);
        found.push_back(new_found_model(folder, *parsed, ModelFormat::faster_whisper, std::nullopt,
                                        facts ? facts->bytes : 0, 0));
        return true;
      }
    }
    const bool weights = entry_named(list, "model.safetensors") || entry_named(list, "pytorch_model.bin") ||
                         std::any_of(list.begin(), list.end(), [](const FolderEntry& e) {
                           return e.raw_name.starts_with("model-") && e.raw_name.ends_with(".safetensors");
                         });
    if (weights && entry_named(list, "config.json")) {
      if (auto config_name = read_folder_config(folder, list)) {
        found.push_back(new_found_model(folder, *config_name, ModelFormat::transformers, std::nullopt, 0, 0));
        return true;
      }
    }
    return false;
  }

  void walk_file(const fs::path& path, const std::string& raw, const std::string& model_name) {
    if (is_own(path)) return;
    if (raw.ends_with(".bin") && !raw.starts_with("for-tests-")) {
      auto head = disk().read_limited(path, kGgmlHeaderBytes);
      if (!head) return;
      auto header =
          read_ggml_header(std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
      if (!header) return;
      auto facts = disk().stat(path);
      if (!facts) return;
      const Whisper name = classify_ggml_header(header->vocabulary, header->encoder_layers,
                                                header->decoder_layers, header->mel_bins, lossy_name(path));
      FoundModel m = new_found_model(path, name, ModelFormat::whisper_cpp,
                                     ggml_type_name(header->storage_type), facts->bytes, facts->modified_ms);
      if (!m.reason && !official_size(facts->bytes))
        m.reason = UnusableReason::not_official, m.serves.reset();
      found.push_back(std::move(m));
      return;
    }
    static const std::set<std::string> kCheckpoints{
        "tiny.pt",     "base.pt",     "small.pt",          "medium.pt",    "large.pt",
        "tiny.en.pt",  "base.en.pt",  "small.en.pt",       "medium.en.pt", "large-v1.pt",
        "large-v2.pt", "large-v3.pt", "large-v3-turbo.pt", "turbo.pt"};
    if (raw.ends_with(".pt") && model_name == "whisper" && kCheckpoints.contains(raw)) {
      auto parsed = parse_model_name(raw);
      if (!parsed) return;
      auto facts = disk().stat(path);
      if (!facts) return;
      found.push_back(new_found_model(path, *parsed, ModelFormat::pytorch, std::nullopt, facts->bytes,
                                      facts->modified_ms));
    }
  }

  // Answers the folder when listing the place's own folder was refused.
  std::optional<fs::path> classify_folder(const fs::path& folder, std::uint32_t depth) {
    if (limits_reached() || is_own(folder)) return std::nullopt;
    if (!seen.insert(folder).second) return std::nullopt;
    auto listed = disk().list_folder(folder);
    if (!listed) {
      if (depth == 0 && listed.error() == std::errc::permission_denied) return folder;
      return std::nullopt;
    }
    if (!started) started = config.clock->mono_ms();
    entries += listed->size();
    std::vector<FolderEntry> list = std::move(*listed);
    std::sort(list.begin(), list.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.raw_name < b.raw_name; });
    const std::string model_name = folder_model_name(folder);
    if (try_layouts(folder, list, model_name)) return std::nullopt;

    for (const FolderEntry& entry : list) {
      if (limits_reached()) break;
      auto resolved = resolve_entry(folder, entry);
      if (!resolved) continue;
      const auto& [path, is_folder] = *resolved;
      if (!is_folder) {
        walk_file(path, entry.raw_name, model_name);
        continue;
      }
      const std::string lower = ascii_lower(entry.raw_name);
      if (entry.raw_name.starts_with(".") || lower == "node_modules" || lower == "blobs" ||
          entry.raw_name.ends_with(".mlmodelc") || is_own(path)) {
        continue;
      }
      if (depth == 0 && place.hub_cache &&
          !(lower.starts_with("models--") &&
            (lower.find("whisper") != std::string::npos || lower.find("parakeet") != std::string::npos))) {
        continue;
      }
      if (lower.find("parakeet") != std::string::npos) {
        if (has_core_ml_bundle(path, 4)) {
          const std::string stripped = strip_hub_prefix(entry.raw_name);
          FoundModel m = new_found_model(path, Parakeet{to_utf8_lossy(stripped)}, ModelFormat::core_ml,
                                         std::nullopt, 0, 0);
          m.name = to_utf8_lossy(stripped);
          check_core_ml_folder(m, coreml::CoreMlKind::fluidaudio);
          found.push_back(std::move(m));
        }
        continue;
      }
      if (depth < place.level) (void)classify_folder(path, depth + 1);
    }
    return std::nullopt;
  }
};

}  // namespace

bool is_usable(const FoundModel& m) {
  if (m.reason || !m.serves) return false;
  return m.format == ModelFormat::whisper_cpp ? m.official.has_value() : m.sha256.has_value();
}

SearchResult search_models(const SearchConfig& config, bool everywhere, std::vector<CacheEntry>& cache,
                           const StopTest& stop, const SearchProgress& progress) {
  SearchResult result;
  result.everywhere = everywhere;
  const bool strict = !everywhere;
  ModelDisk& disk = *config.disk;

  std::vector<fs::path> own;
  if (!config.own_models.empty()) {
    own.push_back(config.own_models);
    const ResolveOutcome o = resolve_links(disk, config.home, config.platform, config.own_models, true);
    if (o.kind == ResolveOutcome::Kind::resolved) own.push_back(o.path);
  }
  std::set<fs::path> seen;
  std::vector<fs::path> denied;
  auto deny = [&](const fs::path& path) {
    denied.push_back(protected_folder(config.home, config.platform, path).value_or(path));
  };

  for (const SearchPlace& place : config.places) {
    if (!everywhere && place.is_protected) continue;
    if (stop && stop()) {
      result.stopped = true;
      break;
    }
    const ResolveOutcome where = resolve_links(disk, config.home, config.platform, place.folder, strict);
    if (where.kind == ResolveOutcome::Kind::denied) deny(where.path);
    if (where.kind != ResolveOutcome::Kind::resolved) continue;
    Walk walk{config,
              stop,
              place,
              strict,
              own,
              seen,
              place.apps.size() == 1 ? std::optional(place.apps.front()) : std::nullopt,
              {},
              0,
              std::nullopt};
    if (auto refused = walk.classify_folder(where.path, 0)) deny(*refused);
    for (FoundModel& m : walk.found) {
      const bool known = std::any_of(result.found.begin(), result.found.end(),
                                     [&](const FoundModel& f) { return f.path == m.path; });
      if (!known) result.found.push_back(std::move(m));
    }
  }
  if (stop && stop()) result.stopped = true;

  for (FoundModel& f : result.found) {
    if (f.format != ModelFormat::whisper_cpp || f.reason) continue;
    if (result.stopped) break;
    if (stop && stop()) {
      result.stopped = true;
      break;
    }
    auto facts = disk.stat(f.path);
    std::optional<std::string> digest;
    if (facts) digest = cached_hash(cache, f.path, *facts);
    if (!digest) {
      auto report = [&](std::uint64_t received) {
        if (progress) progress(formats::CheckProgress{f.model, f.variant, f.source, received, f.bytes});
      };
      report(0);
      HashOutcome hashed = disk.hash_file(f.path, stop, report);
      if (hashed.stopped) {
        result.stopped = true;
        break;
      }
      if (!hashed.sha256 || !facts) {
        log::info(kLog, "a found model could not be read: {}",
                  hashed.error ? hashed.error.message() : facts.error().message());
        f.reason = UnusableReason::unreadable, f.serves.reset();
        continue;
      }
      digest = hashed.sha256;
      remember_hash(cache, f.path, *facts, *digest);
    }
    const auto row =
        std::find_if(config.official.begin(), config.official.end(), [&](const model::OfficialModel& o) {
          return !o.turbo && o.bytes == f.bytes && ascii_lower(o.sha256) == ascii_lower(*digest);
        });
    if (row != config.official.end()) {
      f.official = OfficialMatch{std::string(row->name), std::string(row->variant)};
      f.name = row->name;
      f.variant = std::string(row->variant);
    } else {
      f.reason = UnusableReason::not_official, f.serves.reset();
    }
    f.sha256 = digest;
  }
  if (result.stopped) {
    std::erase_if(result.found, [](const FoundModel& f) {
      return f.format == ModelFormat::whisper_cpp && !f.reason && !f.official;
    });
  }
  rank_found(result.found);

  for (const fs::path& p : denied) {
    const bool within_other =
        std::any_of(denied.begin(), denied.end(), [&](const fs::path& q) { return q != p && inside(p, q); });
    if (within_other) continue;
    const std::string label = display_folder(config.home, config.platform, p);
    if (std::find(result.denied.begin(), result.denied.end(), label) == result.denied.end()) {
      result.denied.push_back(label);
    }
  }
  return result;
}

}  // namespace velmor::transcribe::found

namespace velmor::transcribe::found {

namespace {
constexpr log::Target kSearchLog{"velmor_desktop_lib::transcribe"};
constexpr int kSearchNice = 10;
}  // namespace

SearchRequests::Ask SearchRequests::ask(bool everywhere) {
  if (running_) {
    if (everywhere && !everywhere_) {
      widen_ = true;
      return Ask::widen_later;
    }
    return Ask::refused;
  }
  if (!everywhere && done_everywhere_) return Ask::refused;
  running_ = true;
  everywhere_ = everywhere;
  cancel_ = false;
  return Ask::start;
}

void SearchRequests::cancel() {
  widen_ = false;
  if (running_) cancel_ = true;
}

bool SearchRequests::finish(bool stopping) {
  done_everywhere_ = everywhere_;
  const bool again = widen_ && !stopping;
  widen_ = false;
  if (again) {
    everywhere_ = true;
    cancel_ = false;
  } else {
    running_ = false;
  }
  return again;
}

void model_search_main(const SearchThreadParts& parts) {
  (void)set_current_thread_nice(kSearchNice);  // a failure only leaves the normal priority
  bool everywhere = false;
  {
    std::lock_guard held(*parts.state_lock);
    everywhere = parts.requests->everywhere();
  }
  for (;;) {
    std::vector<CacheEntry> cache;
    {
      std::lock_guard held(*parts.found_models_lock);
      cache = load_hash_cache(parts.cache_file);
    }
    SearchResult result = search_models(*parts.config, everywhere, cache, parts.stop, parts.progress);
    merge_into_file(*parts.found_models_lock, parts.cache_file, cache);
    const auto usable = std::count_if(result.found.begin(), result.found.end(), is_usable);
    log::info(kSearchLog, "found {} speech models on this computer ({} usable)", result.found.size(), usable);
    bool again = false;
    {
      std::lock_guard held(*parts.state_lock);
      const bool stopping = parts.stopping && parts.stopping();
      again = parts.requests->finish(stopping);
      if (!again) parts.publish(std::move(result));
    }
    if (parts.notify) parts.notify();
    if (!again) return;
    everywhere = true;
  }
}

}  // namespace velmor::transcribe::found
