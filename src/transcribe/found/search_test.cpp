#include "transcribe/found/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "transcribe/testing/fixture.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace velmor::transcribe::found {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A whisper.cpp file: the 48-byte header of a multilingual large-v3, then `tail` to set its size.
std::string ggml_bytes(const std::string& tail, std::int32_t encoder = 32, std::int32_t decoder = 32) {
  std::string bytes(48, '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, kGgmlMagic), put(4, 51865), put(20, encoder), put(36, decoder), put(40, 128), put(44, 8);
  return bytes + tail;
}

// The real disk, counting hashes, with hooks to refuse listings or move the clock.
class TestDisk final : public ModelDisk {
 public:
  LocalDisk local;
  int hashes = 0;
  std::set<fs::path> refuse_listing;
  std::function<void(const fs::path&)> on_list;

  Result<std::optional<fs::path>, std::error_code> link_target(const fs::path& p) override {
    return local.link_target(p);
  }
  Result<std::vector<FolderEntry>, std::error_code> list_folder(const fs::path& folder) override {
    if (refuse_listing.contains(folder))
      return tl::unexpected(std::make_error_code(std::errc::permission_denied));
    if (on_list) on_list(folder);
    return local.list_folder(folder);
  }
  Result<FileFacts, std::error_code> stat(const fs::path& p) override { return local.stat(p); }
  Result<std::string, std::error_code> read_limited(const fs::path& p, std::uint64_t limit) override {
    return local.read_limited(p, limit);
  }
  HashOutcome hash_file(const fs::path& p, const StopTest& stop, const HashProgress& progress) override {
    ++hashes;
    return local.hash_file(p, stop, progress);
  }
};

struct SearchFixture : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  TestDisk disk;
  ManualClock clock;
  std::vector<CacheEntry> cache;

  SearchPlace place(const fs::path& folder, std::uint32_t level = 0, const char* app = "whisper.cpp") {
    return SearchPlace{
        {app}, folder, folder.string(), false, protected_folder(home, Platform::desktop, folder).has_value(),
        level};
  }
  SearchConfig config(std::vector<SearchPlace> places, std::vector<model::OfficialModel> official = {}) {
    return SearchConfig{home,  Platform::desktop, std::move(places), std::move(official), home / "own", &disk,
                        &clock};
  }
  // A row of the official table that a small test file matches; the table's texts are views, so
  // the digests live in the fixture.
  model::OfficialModel official_for(const std::string& bytes, const char* variant = "q5_0") {
    const std::string& digest = digests_.emplace_back(ascii_upper(hex_lower(Sha256::of(bytes))));
    return model::OfficialModel{
        "ggml-large-v3-q5_0", "ggml-large-v3-q5_0.bin", variant, digest, bytes.size(), false};
  }
  std::deque<std::string> digests_;
  static std::string ascii_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST_F(SearchFixture, OneFileThroughTwoPlacesIsOneModelWithTheFirstSource) {
  const std::string bytes = ggml_bytes("aaaa");
  write_text(home / "models" / "ggml-large-v3-q5_0.bin", bytes);
  fs::create_directories(home / "other");
  fs::create_symlink(home / "models" / "ggml-large-v3-q5_0.bin", home / "other" / "copy.bin");
  auto result = search_models(
      config({place(home / "models", 0, "first"), place(home / "other", 0, "second")}, {official_for(bytes)}),
      false, cache, [] { return false; }, {});
  ASSERT_EQ(result.found.size(), 1u);
  const FoundModel& m = result.found[0];
  EXPECT_EQ(m.source.app, "first");
  EXPECT_EQ(m.model, "Whisper large-v3");
  EXPECT_EQ(m.provider, ModelProvider::whisper_cpp);
  EXPECT_EQ(m.serves, ModelServes::arabic_and_english);
  EXPECT_EQ(m.variant, "q5_0");
  ASSERT_TRUE(m.official);
  EXPECT_TRUE(is_usable(m));
  EXPECT_EQ(cache.size(), 1u);

  // The second search trusts the digest: no hashing.
  disk.hashes = 0;
  auto again = search_models(config({place(home / "models")}, {official_for(bytes)}), false, cache, {}, {});
  EXPECT_EQ(disk.hashes, 0);
  EXPECT_TRUE(again.found.at(0).official);
}

TEST_F(SearchFixture, SizesAndHeadersDecideBeforeAnyHashing) {
  const std::string official = ggml_bytes("aaaa");
  write_text(home / "m" / "ggml-odd.bin", ggml_bytes("bbbbbbbbbbbb"));    // no official size
  write_text(home / "m" / "ggml-small.bin", ggml_bytes("aaaa", 12, 12));  // 12 audio layers
  write_text(home / "m" / "ggml-fake.bin", ggml_bytes("cccc"));           // official size, other digest
  write_text(home / "m" / "for-tests-tiny.bin", official);
  write_text(home / "m" / "notes.bin", "not a model at all, long enough to pass forty-eight bytes");
  auto result = search_models(config({place(home / "m")}, {official_for(official)}), false, cache, {}, {});
  std::map<std::string, std::optional<UnusableReason>> reasons;
  for (const auto& m : result.found) reasons[m.name] = m.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::optional<UnusableReason>>{
                         {"ggml-odd", UnusableReason::not_official},
                         {"ggml-small", UnusableReason::too_small},
                         {"ggml-fake", UnusableReason::not_official}}));
  EXPECT_EQ(disk.hashes, 1) << "only the file of an official size is hashed";
}

TEST_F(SearchFixture, AStopWhileHashingTheSecondKeepsOnlyTheFirst) {
  const std::string a = ggml_bytes("1111"), b = ggml_bytes("2222"), c = ggml_bytes("3333");
  write_text(home / "m" / "a.bin", a);
  write_text(home / "m" / "b.bin", b);
  write_text(home / "m" / "c.bin", c);
  std::vector<std::string> hashing;
  bool stop = false;
  auto result = search_models(
      config({place(home / "m")}, {official_for(a), official_for(b), official_for(c)}), false, cache,
      [&] { return stop; },
      [&](const formats::CheckProgress& p) {
        if (p.received == 0) hashing.push_back(p.model);
        if (hashing.size() == 2) stop = true;
      });
  EXPECT_TRUE(result.stopped);
  ASSERT_EQ(result.found.size(), 1u);
  EXPECT_EQ(result.found[0].path, home / "m" / "a.bin");
}

TEST_F(SearchFixture, DepthAndTheWalkTimeLimit) {
  write_text(home / "m" / "top.bin", ggml_bytes("x"));
  write_text(home / "m" / "sub" / "deep.bin", ggml_bytes("y"));
  auto shallow = search_models(config({place(home / "m", 0)}), false, cache, {}, {});
  ASSERT_EQ(shallow.found.size(), 1u);
  EXPECT_EQ(shallow.found[0].name, "top");

  // Four seconds pass while the second folder is listed: the walk ends there, keeping what it found.
  write_text(home / "n" / "a" / "one.bin", ggml_bytes("x"));
  write_text(home / "n" / "b" / "two.bin", ggml_bytes("y"));
  disk.on_list = [&](const fs::path& folder) {
    if (folder == home / "n" / "b") clock.advance(std::chrono::milliseconds(4001));
  };
  auto limited = search_models(config({place(home / "n", 1)}), false, cache, {}, {});
  ASSERT_EQ(limited.found.size(), 1u);
  EXPECT_EQ(limited.found[0].name, "one");
  EXPECT_FALSE(limited.stopped);
}

TEST_F(SearchFixture, PrivateFoldersDeniedOnceAndAFifoNeverBlocks) {
  fs::create_directories(home / "Downloads" / "inner");
  ASSERT_EQ(::mkfifo((home / "Downloads" / "ggml-large-v3.bin").c_str(), 0600), 0);
  write_text(home / "Downloads" / "whisper.cpp" / "models" / "x.bin", ggml_bytes("x"));
  const std::vector<SearchPlace> places{place(home / "Downloads" / "whisper.cpp" / "models"),
                                        place(home / "Downloads", 1)};
  auto fine = search_models(config(places), true, cache, {}, {});
  EXPECT_EQ(fine.found.size(), 1u) << "the FIFO is skipped";

  auto strict = search_models(config(places), false, cache, {}, {});
  EXPECT_TRUE(strict.found.empty()) << "the default search leaves private folders alone";

  disk.refuse_listing = {home / "Downloads", home / "Downloads" / "whisper.cpp" / "models"};
  auto denied = search_models(config(places), true, cache, {}, {});
  EXPECT_EQ(denied.denied, std::vector<std::string>{(home / "Downloads").string()});
}

TEST_F(SearchFixture, FoldersOfOtherForms) {
  const fs::path kit = home / "hub" / "models--argmaxinc--whisperkit-coreml" / "snapshots" / "abc" /
                       "openai_whisper-large-v3-v20240930";
  for (const char* part : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
    for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"}) {
      write_text(kit / (std::string(part) + ".mlmodelc") / file, "w");
    }
  }
  write_text(kit / "tokenizer.json", "{}");
  write_text(kit / "tokenizer_config.json", "{}");
  write_text(home / "hub" / "models--other--bert" / "snapshots" / "x" / "model.bin", ggml_bytes("z"));
  write_text(home / "cache" / "whisper" / "large-v3.pt", "pt");
  write_text(home / "cache" / "large-v3.pt", "pt");
  SearchPlace hub = place(home / "hub", 4);
  hub.hub_cache = true;
  auto result = search_models(config({hub, place(home / "cache", 1)}), false, cache, {}, {});
  ASSERT_EQ(result.found.size(), 2u);
  const FoundModel& k = result.found[0];
  EXPECT_EQ(k.format, ModelFormat::whisperkit);
  EXPECT_EQ(k.model, "Whisper large-v3 turbo");
  EXPECT_EQ(k.serves, ModelServes::english);
  EXPECT_TRUE(k.sha256 && k.sha256->starts_with("coreml-"));
  EXPECT_EQ(k.tokenizer, kit);
  EXPECT_EQ(result.found[1].format, ModelFormat::pytorch);
  EXPECT_EQ(result.found[1].reason, UnusableReason::format);
}

TEST(SearchRequestsTest, StartsWidensRefusesAndCancels) {
  using Ask = SearchRequests::Ask;
  SearchRequests r;
  EXPECT_EQ(r.ask(false), Ask::start);
  EXPECT_EQ(r.ask(false), Ask::refused);
  EXPECT_EQ(r.ask(true), Ask::widen_later);
  EXPECT_TRUE(r.finish(false)) << "the widened search runs right after";
  EXPECT_TRUE(r.running() && r.everywhere());
  EXPECT_FALSE(r.finish(false));
  EXPECT_EQ(r.ask(false), Ask::refused) << "an everywhere result stays shown";
  EXPECT_EQ(r.ask(true), Ask::start);
  r.cancel();
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(r.finish(false));

  SearchRequests dropped;
  dropped.ask(false);
  dropped.ask(true);
  dropped.cancel();
  EXPECT_FALSE(dropped.finish(false)) << "a cancel drops the widening";
  SearchRequests quitting;
  quitting.ask(false);
  quitting.ask(true);
  EXPECT_FALSE(quitting.finish(true));
}

TEST_F(SearchFixture, AnEverywhereRequestDuringADefaultSearchRunsRightAfterIt) {
  const std::string bytes = ggml_bytes("aaaa");
  write_text(home / "Downloads" / "ggml-large-v3-q5_0.bin", bytes);
  const SearchConfig cfg = config({place(home / "Downloads", 1)}, {official_for(bytes)});
  StateMutex state_lock;
  std::mutex file_lock;
  SearchRequests requests;
  ASSERT_EQ(requests.ask(false), SearchRequests::Ask::start);
  std::vector<SearchResult> published;
  int notices = 0;
  bool asked = false;
  SearchThreadParts parts{&cfg,
                          &state_lock,
                          &requests,
                          &file_lock,
                          tmp.path() / "transcribe" / kHashCacheFile,
                          [&] {
                            std::lock_guard held(state_lock);
                            if (!asked) asked = true, requests.ask(true);
                            return requests.cancelled();
                          },
                          {},
                          [&](SearchResult r) { published.push_back(std::move(r)); },
                          [] { return false; },
                          [&] { ++notices; }};
  std::thread([&] { model_search_main(parts); }).join();  // it lowers its own thread's priority
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].everywhere);
  ASSERT_EQ(published[0].found.size(), 1u);
  EXPECT_FALSE(requests.running());
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(load_hash_cache(parts.cache_file).size(), 1u);
}

TEST_F(SearchFixture, APathThatIsNotUtf8KeepsALabelAndStaysOutOfTheCacheFile) {
  const std::string bytes = ggml_bytes("aaaa");
  write_text(home / "m" / "ggml-large-v3-q5_0.bin", bytes);
  write_text(home / "m" / std::string("copy\xff.bin"), bytes);
  auto result = search_models(config({place(home / "m")}, {official_for(bytes)}), false, cache, {}, {});
  ASSERT_EQ(result.found.size(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  const fs::path file = tmp.path() / kHashCacheFile;
  ASSERT_TRUE(save_hash_cache(cache, file));
  const auto saved = load_hash_cache(file);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].path, home / "m" / "ggml-large-v3-q5_0.bin");
  for (const auto& m : result.found) EXPECT_TRUE(is_valid_utf8(m.model + m.source.folder)) << m.path;
}

}  // namespace
}  // namespace velmor::transcribe::found
