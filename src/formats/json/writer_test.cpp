#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formats/json/testing/sample.h"

namespace velmor::formats {
namespace {

using namespace std::chrono;
using testing::Span;

TEST(JsonWriter, FloatsAreShortestAndLaidOut) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {3, "3.0"},
      {0.25, "0.25"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {250, "250.0"},
      {12.25, "12.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.value), c.text) << c.value;
  EXPECT_EQ(write_compact(0.1f), "0.1");
  EXPECT_EQ(write_compact(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(write_compact(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWriter, FloatsReadBackToTheSameValue) {
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0e20, 123.456e-9, 9007199254740993.0, 1e16, 4.35}) {
    EXPECT_EQ(read_record<double>(write_compact(v)).value(), v) << v;
  }
}

TEST(JsonWriter, TimesInUtcWithThreeSixOrNineFractionDigits) {
  const UtcTime base{sys_days{year{2025} / 3 / 1} + 9h + 30min};
  struct Case {
    UtcTime t;
    std::string_view text;
  };
  const Case cases[] = {
      {base, "\"2025-03-01T09:30:00Z\""},
      {base + 120ms, "\"2025-03-01T09:30:00.120Z\""},
      {base + 250ms, "\"2025-03-01T09:30:00.250Z\""},
      {base + 1us, "\"2025-03-01T09:30:00.000001Z\""},
      {base + UtcTicks(15), "\"2025-03-01T09:30:00.000001500Z\""},
      {base + UtcTicks(1234567), "\"2025-03-01T09:30:00.123456700Z\""},
      {UtcTime{} - 500ms, "\"1969-12-31T23:59:59.500Z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.t), c.text);
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(write_compact(std::string("q\"b\\l\nc\x01t\tx\x1f/\x7f\xC3\xA9\b\f\r")),
            "\"q\\\"b\\\\l\\nc\\u0001t\\tx\\u001f/\x7f\xC3\xA9\\b\\f\\r\"");
  // Text that is not UTF-8 is written with U+FFFD so that the file stays readable.
  const std::string written = write_compact(std::string("a\xFFz"));
  EXPECT_EQ(written, "\"a\xEF\xBF\xBDz\"");
  EXPECT_TRUE(read_record<std::string>(written));
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  EXPECT_EQ(write_compact(Span{0, 1500}), R"({"fromMs":0,"toMs":1500})");
  EXPECT_EQ(write_pretty(Span{0, 1500}), "{\n  \"fromMs\": 0,\n  \"toMs\": 1500\n}");
  using Nested = std::vector<std::vector<Span>>;
  EXPECT_EQ(write_pretty(Nested{{}, {Span{1, 2}}}),
            "[\n  [],\n  [\n    {\n      \"fromMs\": 1,\n      \"toMs\": 2\n    }\n  ]\n]");
  EXPECT_EQ(write_compact(Nested{}), "[]");
  EXPECT_EQ(write_pretty(Nested{}), "[]");
  EXPECT_EQ(write_pretty(std::map<std::string, std::string>{}), "{}");
}

TEST(JsonWriter, APathThatIsNotUnicodeFailsTheWholeWrite) {
  auto bad = write_pretty(testing::Located{std::filesystem::path("/tmp/a\xFF")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
  auto good = write_compact(testing::Located{std::filesystem::path("/tmp/\xC3\xA9")});
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "{\"path\":\"/tmp/\xC3\xA9\"}");
}

}  // namespace
}  // namespace velmor::formats
