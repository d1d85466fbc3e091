#include "transcribe/found/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "transcribe/testing/fixture.h"

namespace velmor::transcribe::found {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::mode_of;
using testing::TempDir;
using testing::write_text;

TEST(HashCache, TrustsOnlyUnchangedFiles) {
  TempDir tmp;
  LocalDisk disk;
  const fs::path model = tmp.path() / "ggml-large-v3.bin";
  write_text(model, "model one");
  std::vector<CacheEntry> cache;
  remember_hash(cache, model, disk.stat(model).value(), "aa");
  EXPECT_EQ(cached_hash(cache, model, disk.stat(model).value()), "aa");
  EXPECT_EQ(cached_hash(cache, tmp.path() / "." / "ggml-large-v3.bin", disk.stat(model).value()),
            std::nullopt)
      << "paths compare by component, and ./ is one";

  // Touched: a new modified time.
  struct utimbuf later {
    5000, 5000
  };
  ::utime(model.c_str(), &later);
  EXPECT_EQ(cached_hash(cache, model, disk.stat(model).value()), std::nullopt);

  // Another file of the same size and dates swapped in: another inode and change time.
  remember_hash(cache, model, disk.stat(model).value(), "bb");
  const fs::path other = tmp.path() / "other.bin";
  write_text(other, "model two");
  ::utime(other.c_str(), &later);
  fs::rename(other, model);
  const FileFacts swapped = disk.stat(model).value();
  EXPECT_EQ(swapped.bytes, cache.back().bytes);
  EXPECT_EQ(swapped.modified_ms, cache.back().modified_ms);
  EXPECT_EQ(cached_hash(cache, model, swapped), std::nullopt);

  // An entry of an older file, without the inode and change time, is hashed again.
  CacheEntry old = cache.back();
  old.inode.reset();
  old.changed_ms.reset();
  FileFacts same = swapped;
  same.inode = 0, same.changed_ms = 0;
  EXPECT_EQ(cached_hash({old}, model, same), std::nullopt);
}

TEST(HashCache, KeepsTheNewestSixtyFour) {
  std::vector<CacheEntry> cache;
  for (int i = 0; i < 65; ++i) remember_hash(cache, "/m/" + std::to_string(i), FileFacts{}, "h");
  ASSERT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.front().path, "/m/1");
  remember_hash(cache, "/m/5", FileFacts{}, "again");
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.back().path, "/m/5");
  EXPECT_EQ(cache.back().sha256, "again");

  std::vector<CacheEntry> reloaded{{"/other", 1, 1, "o", 1, 1}, {"/m/5", 1, 1, "stale", 2, 1}};
  merge_hashes(reloaded, {{"/m/5", 2, 2, "new", 2, 2}});
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded[0].path, "/other");
  EXPECT_EQ(reloaded[1].sha256, "new");
}

TEST(HashCache, FileRoundTripAndFailures) {
  TempDir tmp;
  const fs::path file = tmp.path() / "transcribe" / kHashCacheFile;
  EXPECT_TRUE(load_hash_cache(file).empty());
  write_text(file, "{not json");
  EXPECT_TRUE(load_hash_cache(file).empty());
  EXPECT_EQ(contents(file), "{not json") << "a bad file is left for the next save to replace";

  const std::vector<CacheEntry> entries{{"/a/ggml-large-v3.bin", 10, 20, "ab", 7, 30},
                                        {fs::path("/b/bad\xff.bin"), 1, 2, "cd", 8, 40},
                                        {"/c/old.bin", 3, 4, "ef", std::nullopt, std::nullopt}};
  ASSERT_TRUE(save_hash_cache(entries, file));
  EXPECT_EQ(mode_of(file), 0600u);
  const auto back = load_hash_cache(file);
  EXPECT_EQ(back, (std::vector<CacheEntry>{entries[0], entries[2]}));
  EXPECT_NE(contents(file).find("\n  \"entries\": ["), std::string::npos);
  EXPECT_NE(contents(file).find("\"changedMs\": 30"), std::string::npos);

  std::mutex lock;
  merge_into_file(lock, file, {{"/d/new.bin", 5, 6, "01", 9, 50}});
  EXPECT_EQ(load_hash_cache(file).size(), 3u);
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), kHashCacheFile) << "no temporary is left";
  }
}

}  // namespace
}  // namespace velmor::transcribe::found
