#include "transcribe/found/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <map>

#include "transcribe/coreml/identity.h"
#include "transcribe/testing/fixture.h"
#include "util/sha256.h"

namespace velmor::transcribe::found {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using Kind = ResolveOutcome::Kind;

constexpr auto kDesk = Platform::desktop;

// A disk that answers from a table of links and refusals, for what root would always read.
class FakeDisk final : public ModelDisk {
 public:
  std::map<fs::path, fs::path> links;
  std::map<fs::path, std::errc> refusals;
  std::vector<fs::path> asked;

  Result<std::optional<fs::path>, std::error_code> link_target(const fs::path& path) override {
    asked.push_back(path);
    if (auto r = refusals.find(path); r != refusals.end())
      return tl::unexpected(std::make_error_code(r->second));
    if (auto l = links.find(path); l != links.end()) return std::optional<fs::path>{l->second};
    return std::optional<fs::path>{};
  }
  Result<std::vector<FolderEntry>, std::error_code> list_folder(const fs::path&) override {
    return tl::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  Result<FileFacts, std::error_code> stat(const fs::path&) override { return FileFacts{}; }
  Result<std::string, std::error_code> read_limited(const fs::path&, std::uint64_t) override { return ""; }
  HashOutcome hash_file(const fs::path&, const StopTest&, const HashProgress&) override { return {}; }
};

TEST(ModelDiskLinks, ChainsLoopsAndRelativeTargets) {
  TempDir tmp;
  const fs::path root = tmp.path();
  LocalDisk disk;
  fs::create_directories(root / "real" / "models");
  write_text(root / "real" / "models" / "m.bin", "x");
  fs::create_symlink("self", root / "self");
  fs::create_symlink("real/models", root / "rel");  // relative to its own folder
  // link0 -> link1 -> ... -> link15 -> real: 16 links; link_extra -> link0 makes 17.
  fs::create_symlink(root / "real", root / "link15");
  for (int i = 14; i >= 0; --i) {
    fs::create_symlink(root / ("link" + std::to_string(i + 1)), root / ("link" + std::to_string(i)));
  }
  fs::create_symlink(root / "link0", root / "link_extra");

  EXPECT_EQ(resolve_links(disk, "", kDesk, root / "self", false).kind, Kind::failed);
  EXPECT_EQ(resolve_links(disk, "", kDesk, root / "link0" / "models", false),
            (ResolveOutcome{Kind::resolved, root / "real" / "models"}));
  EXPECT_EQ(resolve_links(disk, "", kDesk, root / "link_extra", false).kind, Kind::failed);
  EXPECT_EQ(resolve_links(disk, "", kDesk, root / "rel" / "m.bin", false),
            (ResolveOutcome{Kind::resolved, root / "real" / "models" / "m.bin"}));
  EXPECT_EQ(resolve_links(disk, "", kDesk, root / "missing" / "m.bin", false).kind, Kind::failed);
}

TEST(ModelDiskLinks, ProtectedAndDeniedBeforeAnyLinkIsAsked) {
  FakeDisk disk;
  disk.refusals["/home/ann/private"] = std::errc::permission_denied;
  const auto under_downloads = resolve_links(disk, "/home/ann", kDesk, "/home/ann/Downloads/models", true);
  EXPECT_EQ(under_downloads, (ResolveOutcome{Kind::is_protected, "/home/ann/Downloads"}));
  EXPECT_EQ(std::count(disk.asked.begin(), disk.asked.end(), fs::path("/home/ann/Downloads")), 0);
  EXPECT_EQ(resolve_links(disk, "/home/ann", kDesk, "/home/ann/Downloads/models", false).kind,
            Kind::resolved);
  EXPECT_EQ(resolve_links(disk, "/home/ann", kDesk, "/home/ann/private/x", false),
            (ResolveOutcome{Kind::denied, "/home/ann/private"}));
}

TEST(ModelPlaces, ProtectedFoldersAndPlaces) {
  EXPECT_EQ(protected_folder("/home/ann", kDesk, "/home/ann/DOCUMENTS/./models"),
            fs::path("/home/ann/Documents"));
  EXPECT_EQ(protected_folder("/home/ann", kDesk, "/home/ann/Desktop"), fs::path("/home/ann/Desktop"));
  EXPECT_EQ(protected_folder("/home/ann", kDesk, "/home/ann/.cache"), std::nullopt);
  EXPECT_EQ(
      protected_folder("/home/ann", Platform::mac, "/System/Volumes/Data/home/ann/Library/Containers/x"),
      fs::path("/home/ann/Library/Containers"));
  EXPECT_EQ(protected_folder("/home/ann", Platform::mac, "/Volumes/USB/models"), fs::path("/Volumes"));
  EXPECT_EQ(display_folder("/home/ann", Platform::mac, "/home/ann/x/y"), "~/x/y");
  EXPECT_EQ(display_folder("/home/ann", kDesk, "/home/ann/x"), "/home/ann/x");

  const EnvironmentValues env{
      {"HF_HOME", "~\\hf"}, {"HF_HUB_CACHE", "/home/ann/hf/hub/"}, {"BUZZ_MODEL_ROOT", "  "}};
  const auto places = resolve_places("/home/ann", env, kDesk, known_places());
  std::vector<std::string> folders;
  for (const auto& p : places) folders.push_back(p.folder.string() + (p.is_protected ? " P" : ""));
  EXPECT_EQ(folders,
            (std::vector<std::string>{"/home/ann/.cache/whisper", "/home/ann/hf/hub",
                                      "/home/ann/.cache/huggingface/hub", "/home/ann/whisper.cpp/models",
                                      "/home/ann/Downloads/whisper.cpp/models P", "/home/ann/Downloads P"}));
  EXPECT_TRUE(places[1].hub_cache);
  EXPECT_EQ(places[1].level, 4u);
  EXPECT_TRUE(resolve_places("", env, kDesk, known_places()).size() == 1);  // only HF_HUB_CACHE's
}

TEST(ModelDiskFiles, HashReadAndFacts) {
  TempDir tmp;
  LocalDisk disk;
  write_text(tmp.path() / "empty.bin", "");
  write_text(tmp.path() / "twenty.bin", std::string(20, 'a'));
  const std::string big(LocalDisk::kHashBlock + 10, 'b');
  write_text(tmp.path() / "big.bin", big);

  EXPECT_EQ(disk.hash_file(tmp.path() / "empty.bin", {}, {}).sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  int reads = 0;
  const auto stopped = disk.hash_file(
      tmp.path() / "big.bin", [] { return true; }, [&](std::uint64_t) { ++reads; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.sha256);
  EXPECT_EQ(reads, 0);
  std::vector<std::uint64_t> totals;
  const auto whole = disk.hash_file(
      tmp.path() / "big.bin", [] { return false; }, [&](std::uint64_t n) { totals.push_back(n); });
  EXPECT_EQ(whole.sha256, hex_lower(Sha256::of(big)));
  EXPECT_EQ(totals, (std::vector<std::uint64_t>{LocalDisk::kHashBlock, big.size()}));

  EXPECT_EQ(disk.read_limited(tmp.path() / "twenty.bin", 48).value(), std::string(20, 'a'));
  EXPECT_EQ(disk.read_limited(tmp.path() / "big.bin", 48).value().size(), 48u);
  EXPECT_FALSE(disk.read_limited(tmp.path() / "none.bin", 48));
  EXPECT_FALSE(disk.read_limited(tmp.path(), 48));  // a folder is not a model file

  struct utimbuf times {
    1000, 1000
  };
  ::utime((tmp.path() / "twenty.bin").c_str(), &times);
  const auto facts = disk.stat(tmp.path() / "twenty.bin").value();
  EXPECT_EQ(facts.bytes, 20u);
  EXPECT_EQ(facts.modified_ms, 1'000'000u);
  EXPECT_TRUE(facts.is_regular);
  EXPECT_NE(facts.inode, 0u);
  EXPECT_TRUE(disk.stat(tmp.path()).value().is_folder);
}

TEST(ModelDiskFiles, AFifoNamedLikeAModelNeverBlocks) {
  TempDir tmp;
  LocalDisk disk;
  const fs::path fifo = tmp.path() / "Downloads" / "ggml-large-v3.bin";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(disk.read_limited(fifo, 48));
  EXPECT_TRUE(disk.hash_file(fifo, {}, {}).error);
  EXPECT_FALSE(disk.stat(fifo).value().is_regular);
}

TEST(ModelDiskFiles, ListsLinksAndNames) {
  TempDir tmp;
  LocalDisk disk;
  write_text(tmp.path() / "a.bin", "x");
  fs::create_directories(tmp.path() / "sub");
  fs::create_symlink("gone/target", tmp.path() / "dangling");
  write_text(tmp.path() / std::string("bad\xff.bin"), "x");
  auto entries = disk.list_folder(tmp.path()).value();
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a.bin");
  EXPECT_EQ(entries[0].kind, EntryKind::file);
  EXPECT_EQ(entries[1].name, "bad\xef\xbf\xbd.bin");
  EXPECT_EQ(entries[1].raw_name, "bad\xff.bin");
  EXPECT_EQ(entries[2].kind, EntryKind::link);  // the stored target is readable though it leads nowhere
  EXPECT_EQ(entries[2].target, fs::path("gone/target"));
  EXPECT_EQ(entries[3].kind, EntryKind::folder);
  EXPECT_FALSE(disk.list_folder(tmp.path() / "a.bin"));
}

TEST(CoreMlIdentity, OrderFreeAndChangesWithATime) {
  using coreml::ModelFile;
  const std::vector<ModelFile> files{{"B.mlmodelc/model.mil", 10, 5}, {"A.mlmodelc/model.mil", 10, 5}};
  const std::string id = coreml::model_identity("/m", files);
  EXPECT_EQ(id, coreml::model_identity("/m", {files[1], files[0]}));
  EXPECT_NE(id, coreml::model_identity("/m", {files[0], {"A.mlmodelc/model.mil", 10, 6}}));
  EXPECT_NE(id, coreml::model_identity("/n", files));
  EXPECT_EQ(coreml::model_identity("/m", {{"A.mlmodelc/model.mil", 10, 5}}),
            "coreml-" + hex_lower(Sha256::of("/m\nA.mlmodelc/model.mil\t10\t5\n")));
}

}  // namespace
}  // namespace velmor::transcribe::found
