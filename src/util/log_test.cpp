#include "util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "util/testing/log_lines.h"

namespace velmor::log {
namespace {

constexpr Target kTarget{"velmor_desktop_lib::queue::worker"};

std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("velmor-log-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

std::string whole(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogLine, LayoutIsUtcWithUpperCaseLevel) {
  const UtcTime time{std::chrono::seconds(1'781'536'496) + std::chrono::milliseconds(999)};  // 2026-06-15 15:14:56
  EXPECT_EQ(format_line(time, "velmor_desktop_lib::app", Level::warn, "the meeting could not be queued: busy"),
            "[2026-06-15][15:14:56][velmor_desktop_lib::app][WARN] the meeting could not be queued: busy");
  EXPECT_EQ(format_line(time, "t", Level::error, "two\nlines\r\n"), "[2026-06-15][15:14:56][t][ERROR] two lines  ");
}

TEST(LogFile, WritesLayoutAndNoDebugLines) {
  auto dir = fresh_dir("layout") / "nested" / "logs";
  ASSERT_TRUE(open_file(dir));
  debug(kTarget, "never written {}", 1);
  info(kTarget, "first {}", "line");
  warn(kTarget, "second");
  error(kTarget, "third\nhalf");
  close_file();

  const std::regex layout(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[a-z_:]+\]\[(INFO|WARN|ERROR)\] .*$)");
  std::ifstream in(dir / "velmor.log");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, layout)) << l;
    EXPECT_EQ(l.find("DEBUG"), std::string::npos);
  }
  EXPECT_TRUE(lines[0].ends_with("[INFO] first line"));
  EXPECT_TRUE(lines[2].ends_with("[ERROR] third half"));
}

TEST(LogFile, SixthRotationKeepsFiveSetAsideFiles) {
  auto dir = fresh_dir("rotate");
  ASSERT_TRUE(open_file(dir, {.max_bytes = 1000}));
  const std::string filler(200, 'x');
  // Each rotation takes a little over 1000 bytes; 7 rotations' worth passes the sixth.
  for (int i = 0; i < 7 * 5 + 2; ++i) info(kTarget, "{} {}", i, filler);
  close_file();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {"velmor.1.log", "velmor.2.log", "velmor.3.log",
                                         "velmor.4.log", "velmor.5.log", "velmor.log"};
  EXPECT_EQ(names, want);
  // The oldest lines went with the deleted file.
  EXPECT_EQ(whole(dir / "velmor.5.log").find("] 0 x"), std::string::npos);
}

// The log names meetings and accounts: each of its files is the user's alone, the first one, those
// a rotation starts, and one an older build left readable by others.
TEST(LogFile, EveryFileIsPrivateWhateverTheUmask) {
  auto dir = fresh_dir("modes");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "velmor.log") << "an older line\n";
  std::filesystem::permissions(dir / "velmor.log", std::filesystem::perms(0644));
  const mode_t before = ::umask(0);
  ASSERT_TRUE(open_file(dir, {.max_bytes = 1000}));
  for (int i = 0; i < 12; ++i) info(kTarget, "{} {}", i, std::string(200, 'x'));
  close_file();
  ::umask(before);

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(entry.status().permissions(), std::filesystem::perms(0600)) << entry.path().filename();
  }
  EXPECT_GE(files, 3) << "the log never rotated";
  std::filesystem::remove_all(dir);
}

TEST(LogWatcher, SeesOnlyWhatPassesTheLevel) {
  std::vector<std::string> seen;
  set_watcher([&](Level, std::string_view target, std::string_view message) {
    seen.push_back(std::string(target) + "|" + std::string(message));
  });
  debug(kTarget, "hidden");
  info(kTarget, "shown {}", 2);
  set_watcher({});
  info(kTarget, "after");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "velmor_desktop_lib::queue::worker|shown 2");
}

// The tests' log helper: a filter that kept too little would let "nothing was logged" checks pass.
TEST(LogLines, KeepsFromItsLevelAndWaitsForALineFromAnotherThread) {
  using namespace std::chrono_literals;
  {
    velmor::testing::LogLines logs(Level::warn);
    info(kTarget, "below the level");
    warn(kTarget, "a warning {}", 1);
    error(Target{"elsewhere"}, "an error");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"a warning 1", "an error"}));
    EXPECT_EQ(logs.lines("elsewhere"), std::vector<std::string>{"an error"});
    ASSERT_EQ(logs.entries().size(), 2u);
    EXPECT_EQ(logs.entries()[0].level, Level::warn);
    EXPECT_EQ(logs.entries()[0].target, kTarget.name);
    EXPECT_EQ(logs.count("a"), 2);
    EXPECT_EQ(logs.count("warning"), 1);
    EXPECT_EQ(logs.count("below"), 0);

    EXPECT_FALSE(logs.wait_for("late", 20ms));
    std::thread writer([] {
      std::this_thread::sleep_for(20ms);
      warn(kTarget, "late at last");
    });
    EXPECT_TRUE(logs.wait_for("late"));
    writer.join();
  }
  warn(kTarget, "after the helper is gone");  // its watcher went with it
}

}  // namespace
}  // namespace velmor::log
