#include "util/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/sync.h"
#include "util/testing/log_lines.h"

namespace velmor {
namespace {

// Everything the child wrote on one stream, read to its end.
std::vector<std::string> read_all_lines(int fd) {
  Channel<std::string> lines;
  Notify ended;
  {
    LineReader reader(
        fd,
        [&](std::string line) {
          lines.try_send(std::move(line));
          return true;
        },
        [&] { ended.notify(); });
    ended.wait({});
  }
  std::vector<std::string> out;
  while (auto line = lines.try_recv()) out.push_back(*line);
  return out;
}

// Waits for a child that is not ours to wait for (reparented to this process) to end.
std::optional<int> reap_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcess, PassesTheArgumentsAsTheyAreAndAddsToTheEnvironment) {
  ::setenv("VELMOR_CHILD_TEST_KEEP", "kept", 1);
  ::setenv("VELMOR_CHILD_TEST_OVER", "old", 1);
  ChildCommand command{
      "/bin/sh",
      {"-c", "printf '%s\\n' \"$@\"; echo \"$VELMOR_CHILD_TEST_KEEP/$VELMOR_CHILD_TEST_OVER\"", "sh",
       "two words", "'quoted'", "$HOME;rm -rf x", ""},
      {{"VELMOR_CHILD_TEST_OVER", "new"}}};
  auto child = ChildProcess::start(command);
  ASSERT_TRUE(child) << child.error();
  const auto lines = read_all_lines(child->take_output());
  EXPECT_EQ(lines, (std::vector<std::string>{"two words", "'quoted'", "$HOME;rm -rf x", "", "kept/new"}));
  const int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ChildProcess, ARefusedStartAnswersTheSystemsText) {
  const auto folder = std::filesystem::temp_directory_path() / ("velmor-child-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto plain = folder / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::filesystem::path program;
    std::string text;
  };
  for (const auto& row : {Case{folder / "missing", "No such file or directory"},
                          Case{plain, "Permission denied"}, Case{folder, "Permission denied"}}) {
    auto child = ChildProcess::start({row.program, {}, {}});
    ASSERT_FALSE(child) << row.program;
    EXPECT_EQ(child.error(), row.text) << row.program;
  }
  std::filesystem::remove_all(folder);
}

TEST(ChildProcess, SeesOnlyItsThreeStreamsOfOurDescriptors) {
  // Opened without a close-on-exec mark, as a library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto child = ChildProcess::start({"/bin/sh", {"-c", "ls /proc/$$/fd"}, {}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all_lines(child->take_output()), (std::vector<std::string>{"0", "1", "2"}));
  child->wait();
  ::close(stray);
}

TEST(ChildProcess, KillAndWaitEndsAChildThatWouldRunOn) {
  auto child = ChildProcess::start({"/bin/sleep", {"60"}, {}});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  const int status = child->kill_and_wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(child->kill_and_wait(), -1);  // already reaped: the pid is not touched again
}

TEST(ChildProcess, WritingToAChildThatClosedItsInputFailsWithoutASignal) {
  auto child = ChildProcess::start({"/bin/sh", {"-c", "exec 0<&-; echo closed"}, {}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all_lines(child->take_output()), std::vector<std::string>{"closed"});
  child->wait();
  auto wrote = child->write_input("line\n");
  ASSERT_FALSE(wrote);
}

TEST(ChildProcess, TheChildEndsWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> held;
  std::thread starter([&] {
    auto child = ChildProcess::start({"/bin/sleep", {"60"}, {}});
    if (child) held.emplace(std::move(*child));
  });
  starter.join();
  ASSERT_TRUE(held);
  const int status = held->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The chime's way: a child that runs by itself after a delay, whose pid is already the program's.
TEST(DetachedChild, OutlivesItsThreadRunsAfterItsDelayAndIsReaped) {
  pid_t pid = -1;
  std::thread starter([&] {
    auto started = start_detached({"/bin/sleep", {"0.2"}, {}}, std::chrono::milliseconds(1000));
    if (started) pid = *started;
  });
  starter.join();
  ASSERT_GT(pid, 0);
  const auto exe = [pid] {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
  };
  // Waiting out its delay, the child is still this program.
  EXPECT_EQ(exe(), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(velmor::testing::eventually([&] { return exe().filename() == "sleep"; }))
      << "it runs the program once the delay is over, although its thread ended";
  EXPECT_TRUE(velmor::testing::eventually([&] { return process_gone(pid); })) << "reaped, no zombie left";
}

// Run as its own program by the next test: starts a child, reports its pid, and waits to be killed.
TEST(ChildHolder, DISABLED_StartsAChildAndWaits) {
  const char* report = std::getenv("VELMOR_CHILD_HOLDER");
  if (!report) GTEST_SKIP() << "only run by TheChildEndsWithAKilledProgram";
  auto child = ChildProcess::start({"/bin/sleep", {"60"}, {}});
  ASSERT_TRUE(child);
  std::ofstream(report) << child->pid();
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(ChildProcess, TheChildEndsWithAKilledProgram) {
  // This process adopts what its children leave behind, so the orphan can be reaped and checked.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto report =
      std::filesystem::temp_directory_path() / ("velmor-holder-" + std::to_string(::getpid()));
  std::filesystem::remove(report);
  auto program = ChildProcess::start(
      {"/proc/self/exe",
       {"--gtest_also_run_disabled_tests", "--gtest_filter=ChildHolder.DISABLED_StartsAChildAndWaits"},
       {{"VELMOR_CHILD_HOLDER", report.string()}}});
  ASSERT_TRUE(program) << program.error();
  pid_t grandchild = 0;
  for (int i = 0; i < 3000 && grandchild == 0; ++i) {
    std::ifstream(report) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  program->kill_and_wait();
  std::filesystem::remove(report);
  ASSERT_GT(grandchild, 0);
  const auto status = reap_within(grandchild, std::chrono::seconds(20));
  if (!status) ::kill(grandchild, SIGKILL), ::waitpid(grandchild, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(status) << "the child outlived the program that started it";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(LineReader, SplitsLinesAndDropsTheCarriageReturnBeforeTheFeed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string text = "one\r\ntwo\n\nthr\ree\nlast without feed";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  EXPECT_EQ(read_all_lines(fds[0]),
            (std::vector<std::string>{"one", "two", "", "thr\ree", "last without feed"}));
}

TEST(LineReader, StopEndsTheReadingWhileTheOtherSideStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Notify got_line;
  Notify ended;
  std::atomic<int> lines{0};
  LineReader reader(
      fds[0],
      [&](std::string) {
        ++lines;
        got_line.notify();
        return true;
      },
      [&] { ended.notify(); });
  ASSERT_EQ(::write(fds[1], "a\npartial", 10), 10);
  got_line.wait({});
  reader.stop();
  EXPECT_TRUE(ended.take());
  EXPECT_EQ(lines.load(), 1);  // the unfinished line is no line
  ::close(fds[1]);
}

TEST(LineReader, EndsWhenTheSinkSaysSo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> seen;
  Notify ended;
  LineReader reader(
      fds[0],
      [&](std::string line) {
        seen.push_back(line);
        return line != "enough";
      },
      [&] { ended.notify(); });
  ASSERT_EQ(::write(fds[1], "a\nenough\nb\n", 11), 11);
  ended.wait({});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "enough"}));
  ::close(fds[1]);
}

}  // namespace
}  // namespace velmor
