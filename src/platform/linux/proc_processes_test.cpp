#include "platform/linux/proc_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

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

// A file name is bytes; the list hands it on as text, an ill-formed byte as U+FFFD.
TEST(ProcProcesses, ExecutableNamesAreTextEvenWhenTheFileNameIsNot) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmor-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto exe = dir / "sl\xff" "eep";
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
