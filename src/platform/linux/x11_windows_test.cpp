#include "platform/linux/x11_windows.h"

#include <gtest/gtest.h>

namespace velmor::platform {
namespace {

// Without a display there is nothing to read: an empty list, no error and no exit.
TEST(X11WindowList, WithoutADisplayTheListIsEmpty) {
  X11WindowList windows(std::string(":9876"));
  EXPECT_TRUE(windows.top_windows({1, 2, 3}).empty());
  EXPECT_TRUE(windows.top_windows({1}).empty());
}

}  // namespace
}  // namespace velmor::platform
