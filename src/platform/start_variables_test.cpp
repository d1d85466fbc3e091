#include "platform/start_variables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace velmor::platform {
namespace {

bool has_entry(const std::vector<std::string>& environment, const std::string& entry) {
  return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

// The user's own value stays and reaches other programs; what the program set reaches only itself.
TEST(StartVariables, SetWhereTheUserSetNothingAndLeftOutOfOtherProgramsEnvironments) {
  ::unsetenv("GDK_GL");
  ::unsetenv("JSC_useDFGJIT");
  ::setenv("JSC_numberOfGCMarkers", "3", 1);  // the user's choice
  set_start_variables();

  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("JSC_useDFGJIT"), "false");
  EXPECT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "3");

  const auto others = environment_for_other_programs();
  EXPECT_FALSE(has_entry(others, "GDK_GL=disable"));
  EXPECT_FALSE(has_entry(others, "JSC_useDFGJIT=false"));
  EXPECT_TRUE(has_entry(others, "JSC_numberOfGCMarkers=3"));
  EXPECT_TRUE(std::any_of(others.begin(), others.end(),
                          [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));

  const auto names = own_start_variables();
  EXPECT_TRUE(has_entry(names, "GDK_GL"));
  EXPECT_FALSE(has_entry(names, "JSC_numberOfGCMarkers"));
  // Only the name itself: a longer name that begins the same is someone else's.
  EXPECT_TRUE(is_own_start_variable("GDK_GL=disable"));
  EXPECT_FALSE(is_own_start_variable("GDK_GLX=1"));
  EXPECT_FALSE(is_own_start_variable("GDK_GL"));
}

}  // namespace
}  // namespace velmor::platform
