#include "platform/linux/proc_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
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

// A small tree of our own, read through the children lists or the kept links and fresh from /proc:
// A (a reaper that waits for its children) started B and C, B started D. When B ends, D moves up
// to A.
void finds_what_runs_below_a_process_and_follows_a_move(std::size_t children_lists_at_most) {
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

  ProcProcesses processes(children_lists_at_most);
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
  EXPECT_EQ(below(), seen) << "a second call answers the same";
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
  // The walk up reads the move too, though it read D before.
  up = processes.lineage(std::vector<std::uint32_t>{d}).processes;
  ASSERT_GE(up.size(), 2u);
  EXPECT_EQ(up[1].pid, root);

  kill(static_cast<pid_t>(d), SIGKILL);
  kill(a, SIGKILL);
  waitpid(a, nullptr, 0);
}

TEST(ProcProcesses, FindsWhatRunsBelowAProcessAndFollowsAMove) {
  {
    SCOPED_TRACE("children lists");
    finds_what_runs_below_a_process_and_follows_a_move(ProcProcesses::kChildrenListsAtMost);
  }
  SCOPED_TRACE("kept links");
  finds_what_runs_below_a_process_and_follows_a_move(0);
}

// The kernel lists a process's children under the thread that started each: R's main thread
// started Y, which started Z, and a second thread of R started X. With room for every list, for
// too few (the links are taken instead, after some lists were read) and for none, the same
// processes come with the same parents as from the whole table.
TEST(ProcProcesses, FindsTheChildrenOfEveryThreadOrTakesTheLinks) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t r = fork();
  if (r == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t me = getpid();
    // Started from a thread other than R's main one, so no death signal (it would come when that
    // thread ends); it ends once R is gone instead.
    auto sleeper = [me] {
      const pid_t child = fork();
      if (child == 0) {
        while (getppid() == me) usleep(10'000);
        _exit(0);
      }
      return child;
    };
    pid_t x = -1;
    std::thread([&] { x = sleeper(); }).join();
    const pid_t y = fork();
    if (y == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pause();
        _exit(0);
      }
      pause();
      _exit(0);
    }
    // The thread that started X has ended, and X moved to R's main thread: one more thread
    // keeps its own child.
    std::thread keeper([&] {
      const pid_t w = sleeper();
      const pid_t ids[] = {x, y, w};
      if (write(report[1], ids, sizeof ids) != sizeof ids) _exit(1);
      pause();
    });
    keeper.join();
    _exit(0);
  }
  ASSERT_GT(r, 0);
  close(report[1]);
  pid_t ids[3] = {};
  ASSERT_EQ(read(report[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  close(report[0]);
  const auto root = static_cast<std::uint32_t>(r);
  const std::vector<std::uint32_t> roots{root};

  auto parents = [](const std::vector<ProcessEntry>& entries) {
    std::map<std::uint32_t, std::uint32_t> out;
    for (const auto& p : entries) out[p.pid] = p.parent_pid;
    return out;
  };
  ProcProcesses whole_table;
  // Z may still be on its way.
  std::map<std::uint32_t, std::uint32_t> whole;
  for (int tries = 0; tries < 500 && whole.size() < 4; ++tries, usleep(10'000))
    whole = parents(descendants_in(whole_table.process_list().processes, roots));
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[static_cast<std::uint32_t>(ids[0])], root);
  EXPECT_EQ(whole[static_cast<std::uint32_t>(ids[1])], root);
  EXPECT_EQ(whole[static_cast<std::uint32_t>(ids[2])], root);

  for (const std::size_t lists : {ProcProcesses::kChildrenListsAtMost, std::size_t{3}, std::size_t{0}}) {
    ProcProcesses processes(lists);
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(parents(processes.descendants(roots).processes), whole) << lists << " lists, call " << call;
    }
  }
  kill(r, SIGKILL);
  waitpid(r, nullptr, 0);
}

// Between two listings of /proc the processes that started are read by pid: a child started after
// the first answer is found below its root with its parent, its thread (whose id counts among the
// pids and whose parent reads as the child's) is not taken for a process, and the child is answered
// no more once it has ended.
TEST(ProcProcesses, FindsProcessesStartedSinceTheLastListingAndNoThreads) {
  ProcProcesses processes(0);  // the kept links alone
  const std::uint32_t own = processes.own_pid();
  const std::vector<std::uint32_t> roots{own};
  auto below = [&] {
    std::map<std::uint32_t, std::uint32_t> parents;
    for (const auto& p : processes.descendants(roots).processes) parents[p.pid] = p.parent_pid;
    return parents;
  };
  (void)below();

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::thread thread([] { pause(); });
    const auto tid = static_cast<std::uint32_t>(gettid());
    std::uint32_t thread_id = 0;
    // The thread's id, as the kernel counts it.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const auto id = static_cast<std::uint32_t>(std::stoul(task.path().filename().string()));
      if (id != tid) thread_id = id;
    }
    if (write(report[1], &thread_id, sizeof thread_id) != sizeof thread_id) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(report[1]);
  std::uint32_t thread_id = 0;
  ASSERT_EQ(read(report[0], &thread_id, sizeof thread_id), static_cast<ssize_t>(sizeof thread_id));
  close(report[0]);
  ASSERT_NE(thread_id, 0u);

  const auto with_child = below();
  ASSERT_EQ(with_child.count(static_cast<std::uint32_t>(child)), 1u);
  EXPECT_EQ(with_child.at(static_cast<std::uint32_t>(child)), own);
  EXPECT_EQ(with_child.count(thread_id), 0u) << "the child's thread was taken for a process";
  // Beside the whole table, the same answer.
  std::map<std::uint32_t, std::uint32_t> whole;
  for (const auto& p : descendants_in(processes.process_list().processes, roots)) whole[p.pid] = p.parent_pid;
  EXPECT_EQ(with_child, whole);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(below().count(static_cast<std::uint32_t>(child)), 0u) << "the child ended";
}

// A process started in a child of this test with a chosen pid (through ns_last_pid, which only
// root may write); none when another process took the pid first. The child waits for `release`.
struct Chosen {
  pid_t parent = -1;
  std::uint32_t pid = 0;
};
Chosen start_with_pid(std::uint32_t pid) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t parent = fork();
  if (parent == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last) _exit(1);
    std::fprintf(last, "%u", pid - 1);
    std::fclose(last);
    const pid_t me = getpid();
    const pid_t child = fork();
    if (child == 0) {
      // Ends with its parent: it holds the test's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != me) _exit(0);
      pause();
      _exit(0);
    }
    const std::uint32_t got = static_cast<std::uint32_t>(child);
    if (write(report[1], &got, sizeof got) != sizeof got) _exit(1);
    pause();
    _exit(0);
  }
  close(report[1]);
  std::uint32_t got = 0;
  const bool read_one = read(report[0], &got, sizeof got) == sizeof got;
  close(report[0]);
  if (read_one && got == pid) return {parent, got};
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  return {};
}

// The walk up keeps what it read open for the next polls: a process that ended must not stand for
// the new one that took its pid.
TEST(ProcProcesses, TheWalkUpTellsANewProcessFromTheOneThatHadItsPid) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a pid needs root";
  ProcProcesses processes;
  const pid_t first = fork();
  if (first == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(first, 0);
  const auto pid = static_cast<std::uint32_t>(first);
  auto up = processes.lineage(std::vector<std::uint32_t>{pid}).processes;
  ASSERT_GE(up.size(), 2u);
  EXPECT_EQ(up[0].parent_pid, static_cast<std::uint32_t>(getpid()));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);

  Chosen second;
  for (int tries = 0; tries < 50 && second.parent < 0; ++tries) second = start_with_pid(pid);
  if (second.parent < 0) GTEST_SKIP() << "other processes kept taking pid " << pid;
  up = processes.lineage(std::vector<std::uint32_t>{pid}).processes;
  kill(second.parent, SIGKILL);
  waitpid(second.parent, nullptr, 0);
  ASSERT_GE(up.size(), 3u);
  EXPECT_EQ(up[0].pid, pid);
  EXPECT_EQ(up[0].parent_pid, static_cast<std::uint32_t>(second.parent));
  EXPECT_EQ(up[1].pid, static_cast<std::uint32_t>(second.parent));
  EXPECT_EQ(up[2].pid, static_cast<std::uint32_t>(getpid()));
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
