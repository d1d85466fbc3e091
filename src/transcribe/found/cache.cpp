#include "transcribe/found/cache.h"

#include <algorithm>

#include "formats/json/record.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace velmor::transcribe::found {

namespace {
// 64 entries, each with a path of at most 4096 bytes written with escapes: far below this.
constexpr std::size_t kMaxCacheBytes = 4 * 1024 * 1024;
}  // namespace

std::vector<CacheEntry> load_hash_cache(const std::filesystem::path& file) {
  auto bytes = read_file(file, kMaxCacheBytes);
  if (!bytes) return {};
  auto cache = formats::read_record<formats::HashCache>(*bytes);
  if (!cache) return {};
  return std::move(cache->entries);
}

Result<void, std::string> save_hash_cache(const std::vector<CacheEntry>& entries,
                                          const std::filesystem::path& file) {
  (void)create_private_dirs(file.parent_path());
  formats::HashCache cache;
  for (const CacheEntry& e : entries) {
    if (is_valid_utf8(e.path.native())) cache.entries.push_back(e);
  }
  auto text = formats::write_pretty(cache);
  if (!text) return tl::unexpected(text.error().message);
  return replace_file(file, *text);
}

void remember_hash(std::vector<CacheEntry>& entries, const std::filesystem::path& path,
                   const FileFacts& facts, const std::string& sha256) {
  std::erase_if(entries, [&](const CacheEntry& e) { return e.path == path; });
  entries.push_back(CacheEntry{path, facts.bytes, facts.modified_ms, sha256, facts.inode, facts.changed_ms});
  if (entries.size() > kMaxCacheEntries) {
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kMaxCacheEntries));
  }
}

std::optional<std::string> cached_hash(const std::vector<CacheEntry>& entries,
                                       const std::filesystem::path& path, const FileFacts& facts) {
  for (const CacheEntry& e : entries) {
    if (e.path == path && e.bytes == facts.bytes && e.modified_ms == facts.modified_ms &&
        e.inode == facts.inode && e.changed_ms == facts.changed_ms) {
      return e.sha256;
    }
  }
  return std::nullopt;
}

void merge_hashes(std::vector<CacheEntry>& reloaded, const std::vector<CacheEntry>& found) {
  for (const CacheEntry& e : found) {
    std::erase_if(reloaded, [&](const CacheEntry& old) { return old.path == e.path; });
    reloaded.push_back(e);
  }
  if (reloaded.size() > kMaxCacheEntries) {
    reloaded.erase(reloaded.begin(),
                   reloaded.begin() + static_cast<std::ptrdiff_t>(reloaded.size() - kMaxCacheEntries));
  }
}

void merge_into_file(std::mutex& lock, const std::filesystem::path& file,
                     const std::vector<CacheEntry>& found) {
  std::lock_guard held(lock);
  std::vector<CacheEntry> entries = load_hash_cache(file);
  merge_hashes(entries, found);
  (void)save_hash_cache(entries, file);
}

}  // namespace velmor::transcribe::found
