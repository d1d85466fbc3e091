#include "platform/linux/proc_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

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

}  // namespace
}  // namespace velmor::platform
