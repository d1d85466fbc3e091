#pragma once
// How a scenario program runs its tests. A scenario that cannot run on this computer skips
// (GTEST_SKIP, with its reason), and gtest alone would exit 0 for it, which ctest counts as a
// pass: this exits with kSkippedExit instead when nothing failed and something was skipped, and
// velmor_e2e_test() in tests/e2e/CMakeLists.txt tells ctest that code.
#include <gtest/gtest.h>

namespace velmor::e2e {

inline constexpr int kSkippedExit = 77;

inline int run_scenarios(int& argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedExit : 0;
}

}  // namespace velmor::e2e
