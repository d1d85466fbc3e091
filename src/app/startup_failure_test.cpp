#include "app/startup_failure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include "locale/locale.h"
#include "util/atomic_file.h"
#include "util/testing/temp_dir.h"

namespace velmor::app::startup {
namespace {

using velmor::testing::TempDir;

namespace fs = std::filesystem;

paths::Environment env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

UtcTime at(int y, int mo, int d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::milliseconds(999);
}

TEST(StartupFailure, LogLineHasTheLogLayoutOnOneLine) {
  EXPECT_EQ(
      format_log_line(at(2026, 3, 4, 5, 6, 7), "Failed to setup app: the tray icon could not be created"),
      "[2026-03-04][05:06:07][velmor_desktop_lib::startup][ERROR] the app could not start its window: Failed "
      "to setup app: the tray icon could not be created\n");
  // Line feeds become spaces; carriage returns are left as they are.
  EXPECT_EQ(
      format_log_line(at(2026, 12, 31, 23, 59, 59), "one\ntwo\r\nthree"),
      "[2026-12-31][23:59:59][velmor_desktop_lib::startup][ERROR] the app could not start its window: one "
      "two\r three\n");
}

TEST(StartupFailure, LogFileIsVelmorLogInTheLogFolder) {
  EXPECT_EQ(log_file_path(env_of({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/state"}})),
            fs::path("/state/com.velmor.desktop/logs/velmor.log"));
  EXPECT_EQ(log_file_path(env_of({{"HOME", "/home/u"}})),
            fs::path("/home/u/.local/state/com.velmor.desktop/logs/velmor.log"));
  EXPECT_EQ(log_file_path(env_of({})), std::nullopt);
}

TEST(StartupFailure, AppendsToTheLogCreatingWhatIsMissing) {
  TempDir dir;
  const auto file = dir.path() / "a" / "b" / "velmor.log";
  ASSERT_TRUE(append_log_line(file, "first\n"));
  ASSERT_TRUE(append_log_line(file, "second\n"));
  EXPECT_EQ(read_file(file).value(), "first\nsecond\n");

  ASSERT_TRUE(replace_file(dir.path() / "plain", "x"));
  EXPECT_FALSE(append_log_line(dir.path() / "plain" / "velmor.log", "line\n"));
}

TEST(StartupFailure, RecognisesWebViewAndSetUpFailures) {
  struct Case {
    std::string message;
    bool webview;
    bool setup;
  };
  const std::vector<Case> cases = {
      {"Failed to setup app: the tray icon could not be created", false, true},
      {"Failed to setup app", false, true},
      {"Failed to setup ap", false, false},  // shorter than the prefix
      {"failed to setup app: tray", false, false},
      {" Failed to setup app", false, false},
      {"FAILED TO CREATE WEBVIEW: no GL context", true, false},
      {"window main: Failed To Create WebView", true, false},
      {"the WebView2 runtime is missing", true, false},
      {"wEbViEw2", true, false},
      {"failed to create web view", false, false},
      {"webview 2", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_webview_failure(c.message), c.webview) << c.message;
    EXPECT_EQ(is_setup_failure(c.message), c.setup) << c.message;
  }
}

TEST(StartupFailure, BoxTextsInBothLanguages) {
  auto plain = failure_texts(false, "Failed to setup app: the tray icon could not be created");
  EXPECT_EQ(plain.title, "Velmor could not start");
  EXPECT_EQ(
      plain.body,
      "Velmor could not start.\n\nRestarting the computer and opening Velmor again usually fixes this.");
  EXPECT_FALSE(plain.right_to_left);

  auto webview = failure_texts(false, "failed to create webview: tray");
  EXPECT_EQ(webview.body, "Velmor could not start its window.\n\n" +
                              locale::text(false, "startup.failedWindows", {{"url", kWebViewRuntimeUrl}}));
  EXPECT_NE(webview.body.find(std::string(kWebViewRuntimeUrl)), std::string::npos);
  EXPECT_EQ(webview.body.find("{url}"), std::string::npos);

  auto arabic = failure_texts(true, "Failed to setup app: x");
  EXPECT_TRUE(arabic.right_to_left);
  EXPECT_EQ(arabic.title, locale::text(true, "startup.failedTitle"));
  EXPECT_EQ(arabic.body,
            locale::text(true, "startup.failedPlain") + "\n\n" + locale::text(true, "startup.failedMac"));
  EXPECT_NE(arabic.title, plain.title);
}

TEST(StartupFailure, ReportWritesTheLineShowsTheBoxAndAnswersOne) {
  TempDir dir;
  std::vector<platform::ErrorBox> shown;
  FailureContext context{env_of({{"HOME", "/nowhere"}, {"XDG_STATE_HOME", dir.path().string()}}),
                         [] { return at(2026, 1, 2, 3, 4, 5); }, false,
                         [&](const platform::ErrorBox& box) { shown.push_back(box); }};
  EXPECT_EQ(report_failure("Failed to setup app: a\nb", context), 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Velmor could not start");
  EXPECT_EQ(
      read_file(dir.path() / "com.velmor.desktop" / "logs" / "velmor.log").value(),
      "[2026-01-02][03:04:05][velmor_desktop_lib::startup][ERROR] the app could not start its window: Failed "
      "to setup app: a b\n");

  // Without a log folder the box still shows and nothing is written.
  context.env = env_of({});
  EXPECT_EQ(report_failure("Failed to setup app: a", context), 1);
  EXPECT_EQ(shown.size(), 2u);
}

// Runs in a child: no display, so the box goes to standard error, and the log in a temp folder.
void throw_in_child(const fs::path& state, const std::string& what) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANGUAGE");
  install_startup_panic_hook();
  // As an exception that nothing catches: terminate runs with it as the current exception.
  try {
    throw std::runtime_error(what);
  } catch (...) {
    std::terminate();
  }
}

// A death test's child runs the test again from its start; the folder is handed to it through
// the environment so that both sides look at the same one.
class SharedFolder {
 public:
  SharedFolder() {
    if (const char* known = std::getenv(kVariable)) {
      path_ = known;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "velmor-startup-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv(kVariable, path_.c_str(), 1);
    owner_ = true;
  }
  ~SharedFolder() {
    if (!owner_) return;
    ::unsetenv(kVariable);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  static constexpr const char* kVariable = "VELMOR_STARTUP_TEST_DIR";
  fs::path path_;
  bool owner_ = false;
};

TEST(StartupPanicHookDeathTest, SetUpFailureEndsInTheBoxWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedFolder dir;
  EXPECT_EXIT(throw_in_child(dir.path(), "Failed to setup app: the tray icon could not be created"),
              ::testing::ExitedWithCode(1), "Velmor could not start\n\nVelmor could not start\\.");
  auto log = read_file(dir.path() / "com.velmor.desktop" / "logs" / "velmor.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("the app could not start its window: Failed to setup app: the tray icon"),
            std::string::npos);
}

TEST(StartupPanicHookDeathTest, OtherFailuresGoToThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedFolder dir;
  EXPECT_DEATH(throw_in_child(dir.path(), "failed to setup app: lower case"), "");
  EXPECT_FALSE(fs::exists(dir.path() / "com.velmor.desktop"));
}

}  // namespace
}  // namespace velmor::app::startup
