// The scenario harness itself: every service answers while the scenario lives, and afterwards
// each one it started has ended, the temp folder is gone and the environment is the one before.
#include "tests/e2e/lib/harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace velmor::e2e {
namespace {

TEST(ScenarioHarness, StartsEveryServiceAndLeavesNothingBehind) {
  ::setenv("HOME", "/home/before", 1);
  ::setenv("DISPLAY", ":before", 1);
  std::filesystem::path root;
  std::vector<std::pair<std::string, pid_t>> started;
  {
    Scenario scenario({.display = true,
                       .window_manager = true,
                       .dbus = true,
                       .keyring = true,
                       .pulse = true,
                       .devserver = true});
    ASSERT_TRUE(scenario.ok()) << scenario.failure();
    root = scenario.root();
    started = scenario.started();
    EXPECT_EQ(started.size(), 6u);
    EXPECT_EQ(std::getenv("HOME"), scenario.home().string());
    EXPECT_EQ(std::getenv("DISPLAY"), scenario.display_name());
    EXPECT_EQ(run({"xdpyinfo"}), 0);
    std::string defaults;
    ASSERT_EQ(run({"pactl", "info"}, &defaults), 0);
    EXPECT_NE(defaults.find("Default Sink: call_out"), std::string::npos) << defaults;
    EXPECT_NE(defaults.find("Default Source: virtual_mic"), std::string::npos) << defaults;
    EXPECT_TRUE(devserver_healthy(scenario.devserver_port()));
    const auto shot = scenario.screenshot("harness-root");
    ASSERT_TRUE(shot);
    EXPECT_GT(std::filesystem::file_size(*shot), 0u);
  }
  for (const auto& [name, pid] : started) EXPECT_NE(::kill(pid, 0), 0) << name << " is still running";
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_STREQ(std::getenv("HOME"), "/home/before");
  EXPECT_STREQ(std::getenv("DISPLAY"), ":before");
  EXPECT_EQ(std::getenv("PULSE_SERVER"), nullptr);
}

}  // namespace
}  // namespace velmor::e2e
