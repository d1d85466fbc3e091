#include "update/version.h"

#include <gtest/gtest.h>

namespace velmor::update {
namespace {

struct Row {
  const char* version;
  std::optional<std::string> minimum;
  bool outdated;
};

TEST(UpdateVersion, OutdatedTable) {
  const Row rows[] = {
      {"1.2.3", "1.2.4", true},
      {"1.2.3", "1.2.3", false},
      {"1.10.0", "1.9.9", false},
      {"1.2.3-beta.1", "1.2.3", true},
      {"1.2.3", "1.2.3-beta.1", false},
      {"1.2.3-alpha.9", "1.2.3-alpha.10", true},
      {"1.2.3-1", "1.2.3-alpha", true},
      {"1.2.3-alpha", "1.2.3-alpha.1", true},
      {"1.2.3-alpha.1", "1.2.3-alpha", false},
      {"1.2.3-alpha", "1.2.3-beta", true},
      {"1.2.3-rc.99999999999999999999999", "1.2.3-rc.100000000000000000000000", true},
      {"1.2.3-rc.007", "1.2.3-rc.7", false},
      {"1.2.3+7", "1.2.3+9", false},
      {" 1.2.3 ", "1.2.4", true},
      {"1.2.3", std::nullopt, false},
      {"1.2.3", "1.2", false},
      {"1.2.3", "1.2.3.4", false},
      {"1.2.3", "v1.2.4", false},
      {"1.2.3", "1.2.4-", false},
      {"1.2.3", "1.2.4-a..b", false},
      {"1.2.3", "01.2.4", true},
      {"1.2.3", "18446744073709551616.0.0", false},
      {"1.2.3", "18446744073709551615.0.0", true},
      {"garbage", "1.2.4", false},
      {"1.2.3", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_outdated(row.version, row.minimum), row.outdated)
        << row.version << " against " << row.minimum.value_or("none");
  }
}

TEST(UpdateVersion, ParseKeepsThePreReleaseAndDropsBuildMetadata) {
  const auto v = parse_version("2.0.1-rc.1-x+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{2, 0, 1, {"rc", "1-x"}}));
  EXPECT_FALSE(parse_version("1.2.-3"));
  EXPECT_FALSE(parse_version("1..3"));
}

}  // namespace
}  // namespace velmor::update
