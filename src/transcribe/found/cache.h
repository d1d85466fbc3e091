#pragma once
// found-models.json: the digests of other programs' model files, so a 1 GB file is not hashed on
// every search and every check. A digest is trusted only while the file keeps its path, size,
// modified time, inode and change time.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/transcription.h"
#include "transcribe/found/fs.h"
#include "util/result.h"

namespace velmor::transcribe::found {

using formats::CacheEntry;

inline constexpr std::size_t kMaxCacheEntries = 64;
inline constexpr const char* kHashCacheFile = "found-models.json";

// A missing, unreadable or foreign file is an empty cache; nothing is logged.
std::vector<CacheEntry> load_hash_cache(const std::filesystem::path& file);
// Entries whose path is not UTF-8 are left out; the others are saved (0600, replaced whole).
Result<void, std::string> save_hash_cache(const std::vector<CacheEntry>& entries,
                                          const std::filesystem::path& file);
// The entry of this path moves to the end with the new digest; the oldest go beyond 64.
void remember_hash(std::vector<CacheEntry>& entries, const std::filesystem::path& path,
                   const FileFacts& facts, const std::string& sha256);
// The stored digest when every fact still matches.
std::optional<std::string> cached_hash(const std::vector<CacheEntry>& entries,
                                       const std::filesystem::path& path, const FileFacts& facts);
// Each of `found`, in order, replaces the entries of its path in `reloaded`.
void merge_hashes(std::vector<CacheEntry>& reloaded, const std::vector<CacheEntry>& found);

// Under `lock`: loads the file again, merges `found` into it and saves. Errors are dropped: the
// only cost is hashing again later.
void merge_into_file(std::mutex& lock, const std::filesystem::path& file,
                     const std::vector<CacheEntry>& found);

}  // namespace velmor::transcribe::found
