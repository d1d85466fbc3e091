#include "settings/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
  killed_before_rename.rename_fn = [](int, const char*, const char*) { return 0; };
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

// A FIFO would block the load in open() for good, a link to /dev/zero would grow it without end,
// and a huge file would take the memory it holds: each is set aside like unreadable text.
TEST_F(PrefsFile, WhatIsNoSmallRegularFileIsSetAsideWithoutWaitingOrGrowing) {
  const std::vector<std::function<void()>> plant = {
      [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); },
      [&] { std::filesystem::create_symlink("/dev/zero", file_); },
      [&] {
        std::ofstream out(file_);
        out << "{\"installId\": \"" << std::string(kMaxPrefsBytes, ' ') << "\"}";
      },
  };
  for (std::size_t i = 0; i < plant.size(); ++i) {
    SCOPED_TRACE(i);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(file_.parent_path());
    plant[i]();
    auto prefs = load_or_default(file_, clock_);
    ASSERT_TRUE(prefs) << prefs.error();
    EXPECT_TRUE(is_lower_uuid(prefs->install_id));
    EXPECT_EQ(names(), (std::vector<std::string>{"prefs.json", "prefs.json.corrupt-20250314T091502123Z"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file_)));
  }
}

// The credential entry is named after the install id: a set-aside keeps the id whenever it can.
TEST_F(PrefsFile, ASetAsideKeepsTheInstallIdItCanStillRead) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  put("{\"installId\": \"" + id + "\", \"startAtSignIn\": null}");
  auto kept = load_or_default(file_, clock_);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->install_id, id);
  EXPECT_FALSE(take_lost_install_id(file_));

  // Nothing readable: a new id, and the loss is told once.
  std::filesystem::remove_all(dir_);
  put("{\"installId\": \"0f8fad5b-d9cb");
  auto lost = load_or_default(file_, clock_);
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_NE(lost->install_id, id);
  EXPECT_TRUE(take_lost_install_id(file_));
  EXPECT_FALSE(take_lost_install_id(file_));

  // While the program runs, its own install id is what the fresh file gets.
  use_install_id(file_, id);
  std::filesystem::remove_all(dir_);
  put("garbage");
  auto running = load_or_default(file_, clock_);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->install_id, id);
  EXPECT_FALSE(take_lost_install_id(file_));
}

TEST(ReadableInstallId, TakesOneWellFormedIdOnly) {
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"{\n  \"installId\": \"" + a + "\",\n  \"seenApps\": nu", a},
           {"{\"installId\":\"" + a + "\",\"installId\":\"" + a + "\"}", a},
           {"{\"installId\":\"" + a + "\",\"installId\":\"" + b + "\"}", std::nullopt},
           {"{\"installId\": \"not-an-id\"}", std::nullopt},
           {"{\"installId\": \"" + a.substr(0, 20), std::nullopt},
           {"{\"name\": \"\\\"installId\\\": \\\"" + a + "\\\"\"}", std::nullopt},
       }) {
    EXPECT_EQ(readable_install_id(c.text), c.want) << c.text;
  }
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
