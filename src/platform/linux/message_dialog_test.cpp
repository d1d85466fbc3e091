#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/dialog.h"

namespace velmor::platform {
namespace {

const ErrorBox kBox{"Velmor could not start", "Velmor could not start.\n\nTry again.", false};

void show_without_display() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  show_error_box(kBox);
  std::exit(0);
}

TEST(MessageDialogDeathTest, WithoutDisplayTheTextsGoToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(show_without_display(), testing::ExitedWithCode(0),
              "Velmor could not start\n\nVelmor could not start\\.\n\nTry again\\.\n");
}

// A private X server for the real dialog; stopped by its pid at the end.
class Xvfb {
 public:
  Xvfb() {
    for (int display = 90 + static_cast<int>(::getpid() % 200); display < 400; ++display) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
      if (std::filesystem::exists(socket)) continue;
      pid_ = ::fork();
      if (pid_ == 0) {
        // The server must not hold the test's output pipes open.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string name = ":" + std::to_string(display);
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (std::filesystem::exists(socket)) name_ = ":" + std::to_string(display);
      return;
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

void show_on(const std::string& display, bool right_to_left) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ErrorBox box = kBox;
  box.right_to_left = right_to_left;
  show_error_box_for(box, std::chrono::milliseconds(200));
  std::fputs("closed\n", stderr);
  // GTK keeps its caches until the process ends; leaving without exit handlers keeps the leak
  // checker of sanitizer builds from reporting them as this test's.
  std::fflush(stderr);
  ::_exit(0);
}

gboolean terminate_me(gpointer) {
  ::raise(SIGTERM);
  return G_SOURCE_REMOVE;
}

void show_until_terminated(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // A logout's TERM, once the box is up and waits for a user who is gone.
  g_timeout_add(300, terminate_me, nullptr);
  show_error_box(kBox);
  std::fputs("closed\n", stderr);
  std::fflush(stderr);
  ::_exit(0);
}

TEST(MessageDialogDeathTest, ShowsOnADisplayUntilClosed) {
  // Forked without a fresh start: a fresh start would launch a second server in the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  Xvfb server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  // Nothing of the box reaches standard error when it is shown on screen.
  EXPECT_EXIT(show_on(server.name(), false), testing::ExitedWithCode(0), "closed");
  EXPECT_EXIT(show_on(server.name(), true), testing::ExitedWithCode(0), "closed");
}

TEST(MessageDialogDeathTest, ATerminationClosesTheBox) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Xvfb server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  EXPECT_EXIT(show_until_terminated(server.name()), testing::ExitedWithCode(0), "closed");
}

}  // namespace
}  // namespace velmor::platform
