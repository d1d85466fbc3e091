#include "settings/prefs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

namespace velmor::settings::prefs {
namespace {

// 09:15:02.123 UTC on 14 March 2025.
const UtcTime kNow{std::chrono::seconds(1'741'943'702) + std::chrono::milliseconds(123)};

class PrefsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-prefs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    file_ = dir_ / "data" / "prefs.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void put(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  std::string content() { return read_file(file_).value(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(file_.parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  ManualClock clock_{0, kNow};
};

TEST_F(PrefsFile, MissingFileStartsFreshOnceAndKeepsItsInstallId) {
  auto first = load_or_default(file_, clock_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(is_lower_uuid(first->install_id));
  EXPECT_TRUE(first->start_at_sign_in);
  EXPECT_FALSE(first->first_run_done);
  const auto written = content();
  EXPECT_EQ(written.back(), '}');  // no final line feed

  auto second = load_or_default(file_, clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->install_id, first->install_id);
  EXPECT_EQ(content(), written);
  EXPECT_EQ(names(), std::vector<std::string>{"prefs.json"});
}

TEST_F(PrefsFile, ASaveThatAnEarlierRunLeftHalfDoneLeavesNoStrayFile) {
  put("{}");
  // What a kill between the write and the rename leaves: the temporary file beside the old one.
  ReplaceOptions killed_before_rename;
  killed_before_rename.rename_fn = [](const char*, const char*) { return 0; };
  ASSERT_TRUE(replace_file(file_, "{\"firstRunDone\": true}", killed_before_rename));
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
    std::filesystem::last_write_time(entry.path(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ASSERT_EQ(names().size(), 2u);

  ASSERT_TRUE(load_or_default(file_, clock_));
  EXPECT_EQ(names(), std::vector<std::string>{"prefs.json"});
}

TEST_F(PrefsFile, UnreadableFileIsSetAsideAndReplaced) {
  for (const char* bad : {"", "{\"installId\": \"x\"", "null", "\xEF\xBB\xBF{}", "{} x", "{\"seenApps\": null}"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove_all(dir_);
    put(bad);
    velmor::testing::LogLines logs;
    auto prefs = load_or_default(file_, clock_);
    const auto logged = logs.entries();
    ASSERT_TRUE(prefs) << prefs.error();
    for (const auto& line : logged) {
      EXPECT_EQ(line.level, log::Level::error);
      EXPECT_EQ(line.message,
                "prefs.json could not be read; set aside as prefs.json.corrupt-20250314T091502123Z, "
                "started again");
    }
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_TRUE(is_lower_uuid(prefs->install_id));
    EXPECT_EQ(names(), (std::vector<std::string>{"prefs.json", "prefs.json.corrupt-20250314T091502123Z"}));
    EXPECT_EQ(read_file(file_.parent_path() / "prefs.json.corrupt-20250314T091502123Z").value(), bad);
  }
}

TEST_F(PrefsFile, AFolderInPlaceOfTheFileIsAnErrorAndNothingMoves) {
  std::filesystem::create_directories(file_);
  auto prefs = load_or_default(file_, clock_);
  EXPECT_FALSE(prefs);
  EXPECT_EQ(names(), std::vector<std::string>{"prefs.json"});
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  // A failed read counts as a first run not done.
  EXPECT_FALSE(first_run_done(file_, clock_));
  EXPECT_FALSE(update(file_, clock_, [](LocalPrefs& p) { p.first_run_done = true; }));
}

TEST_F(PrefsFile, EmptyObjectReadsDefaultsAndGetsAnInstallId) {
  put("{}");
  auto prefs = load_or_default(file_, clock_);
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(is_lower_uuid(prefs->install_id));
  LocalPrefs want;
  want.install_id = prefs->install_id;
  EXPECT_EQ(*prefs, want);
  const auto written = content();
  for (const char* key : {"installId", "micDeviceId", "startAtSignIn", "autostartPath", "badgeVisible",
                          "badgePosition", "seenApps", "firstRunDone", "callAudioFailed", "lastAccount",
                          "lastSettings", "appearance"}) {
    EXPECT_NE(written.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
}

TEST_F(PrefsFile, InstallIdOfSpacesIsReplacedAnyOtherTextKept) {
  put(R"({"installId": "   "})");
  auto replaced = load_or_default(file_, clock_);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(is_lower_uuid(replaced->install_id));
  put(R"({"installId": "not-a-uuid", "unknownKey": [1, {"a": 2}]})");
  auto kept = load_or_default(file_, clock_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->install_id, "not-a-uuid");
  ASSERT_TRUE(update(file_, clock_, [](LocalPrefs& p) { p.badge_visible = true; }));
  EXPECT_EQ(content().find("unknownKey"), std::string::npos);
}

TEST_F(PrefsFile, ConcurrentUpdatesOfDifferentKeysAllLand) {
  ASSERT_TRUE(load_or_default(file_, clock_));
  auto writer = [&](bool seen) {
    for (int i = 0; i < 100; ++i) {
      auto done = update(file_, clock_, [&](LocalPrefs& p) {
        if (seen) {
          p.seen_apps.push_back({"app" + std::to_string(i), "App"});
        } else {
          p.badge_position = std::array<std::int32_t, 2>{i, -i};
        }
      });
      ASSERT_TRUE(done) << done.error();
    }
  };
  std::thread a(writer, true);
  std::thread b(writer, false);
  a.join();
  b.join();
  auto prefs = load_or_default(file_, clock_);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->seen_apps.size(), 100u);
  EXPECT_EQ(prefs->badge_position, (std::array<std::int32_t, 2>{99, -99}));
  EXPECT_EQ(names(), std::vector<std::string>{"prefs.json"});
}

TEST(SetAsideName, UsesUtcMillisecondsTruncated) {
  EXPECT_EQ(set_aside_name(kNow + std::chrono::microseconds(999)), "prefs.json.corrupt-20250314T091502123Z");
}

}  // namespace
}  // namespace velmor::settings::prefs
