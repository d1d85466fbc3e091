#include "platform/linux/proc_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <tuple>

namespace velmor::platform {
namespace {

TEST(ProcProcesses, ReadsTheParentAfterTheCommandName) {
  EXPECT_EQ(parse_stat_parent("123 (bash) S 45 123 123 0"), 45u);
  EXPECT_EQ(parse_stat_parent("9 (a) b (c)) R 7 9"), 7u);
  EXPECT_EQ(parse_stat_parent("9 (broken"), std::nullopt);
  EXPECT_EQ(parse_stat_parent("9 (x) S"), std::nullopt);
}

TEST(ProcProcesses, FindsThisProcessByItsExecutable) {
  ProcProcesses processes;
  const auto own = processes.own_pid();
  EXPECT_EQ(own, static_cast<std::uint32_t>(getpid()));
  const auto scan = processes.process_list();
  auto found =
      std::find_if(scan.processes.begin(), scan.processes.end(), [&](const auto& p) { return p.pid == own; });
  ASSERT_NE(found, scan.processes.end());
  EXPECT_EQ(found->exe_name, "platform_test");
  EXPECT_EQ(found->parent_pid, static_cast<std::uint32_t>(getppid()));
  EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(getppid()), own));
  EXPECT_TRUE(in_process_tree(own, own));
  EXPECT_FALSE(in_process_tree(own, static_cast<std::uint32_t>(getppid())));
}

// A small tree of our own, read through the kept links and fresh from /proc: A (a reaper that
// waits for its children) started B and C, B started D. When B ends, D moves up to A.
TEST(ProcProcesses, FindsWhatRunsBelowAProcessAndFollowsAMove) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t a = fork();
  if (a == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t b = fork();
    if (b == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (fork() == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
      }
      pause();
      _exit(0);
    }
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    const char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(0);
  }
  ASSERT_GT(a, 0);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  ProcProcesses processes;
  const std::uint32_t root = static_cast<std::uint32_t>(a);
  const std::vector<std::uint32_t> roots{root};
  auto below = [&] {
    std::map<std::uint32_t, std::uint32_t> parents;
    for (const auto& p : processes.descendants(roots).processes) parents[p.pid] = p.parent_pid;
    return parents;
  };
  auto whole = [&] {
    std::map<std::uint32_t, std::uint32_t> parents;
    for (const auto& p : descendants_in(processes.process_list().processes, roots))
      parents[p.pid] = p.parent_pid;
    return parents;
  };
  // The grandchild may still be on its way.
  std::map<std::uint32_t, std::uint32_t> seen;
  for (int tries = 0; tries < 500 && seen.size() < 3; ++tries, usleep(10'000)) seen = below();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen, whole());
  EXPECT_EQ(below(), seen) << "the kept links answer the same";
  std::uint32_t b = 0, d = 0;
  // D is the one whose parent is not A.
  for (auto [pid, parent] : seen) {
    if (parent != root) std::tie(d, b) = std::pair(pid, parent);
  }
  ASSERT_NE(d, 0u);
  ASSERT_EQ(seen.count(b), 1u);

  // D may still be the forked test program, not yet "sleep".
  auto up = processes.lineage(std::vector<std::uint32_t>{d}).processes;
  for (int tries = 0; tries < 500 && (up.empty() || up[0].exe_name != "sleep"); ++tries, usleep(10'000))
    up = processes.lineage(std::vector<std::uint32_t>{d}).processes;
  ASSERT_GE(up.size(), 4u);
  EXPECT_EQ(up[0].pid, d);
  EXPECT_EQ(up[0].exe_name, "sleep");
  EXPECT_EQ(up[1].pid, b);
  EXPECT_EQ(up[2].pid, root);
  EXPECT_EQ(up[3].pid, static_cast<std::uint32_t>(getpid()));

  kill(static_cast<pid_t>(b), SIGKILL);
  for (int tries = 0; tries < 500 && seen.size() != 2; ++tries, usleep(10'000)) seen = below();
  for (int tries = 0; tries < 500 && seen[d] != root; ++tries, usleep(10'000)) seen = below();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[d], root) << "the orphan is found under its reaper";
  EXPECT_EQ(seen, whole());

  kill(static_cast<pid_t>(d), SIGKILL);
  kill(a, SIGKILL);
  waitpid(a, nullptr, 0);
}

// A file name is bytes; the list hands it on as text, an ill-formed byte as U+FFFD.
TEST(ProcProcesses, ExecutableNamesAreTextEvenWhenTheFileNameIsNot) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmor-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto exe = dir /
                   "sl\xff"
                   "eep";
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
  const pid_t child = fork();
  if (child == 0) {
    execl(exe.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  std::optional<std::string> name;
  for (int tries = 0; tries < 500 && name != "sl\uFFFDeep"; ++tries) {
    const auto scan = ProcProcesses().process_list();
    auto found = std::find_if(scan.processes.begin(), scan.processes.end(),
                              [&](const auto& p) { return p.pid == static_cast<std::uint32_t>(child); });
    if (found != scan.processes.end()) name = found->exe_name;
    usleep(10'000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(name, "sl\uFFFDeep");
}

}  // namespace
}  // namespace velmor::platform
