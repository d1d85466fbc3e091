#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmor {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

Result<void, std::string> check_even(int n) {
  if (n % 2 != 0) return unexpected(std::string("odd"));
  return {};
}

int steps_after_failure = 0;

Result<int, std::string> even_digit_doubled(char c) {
  int n = TRY(parse_digit(c));
  TRY(check_even(n));
  ++steps_after_failure;
  return n * 2;
}

Result<std::unique_ptr<int>, std::string> boxed(int n) { return std::make_unique<int>(n); }

Result<int, std::string> unbox(int n) {
  std::unique_ptr<int> box = TRY(boxed(n));
  return *box;
}

TEST(Try, YieldsTheValueOrReturnsTheFailureBeforeTheRestRuns) {
  struct Case {
    char input;
    Result<int, std::string> expected;
    int steps;
  };
  const Case cases[] = {
      {'4', 8, 1},
      {'x', unexpected(std::string("not a digit: x")), 0},
      {'3', unexpected(std::string("odd")), 0},
  };
  for (const auto& c : cases) {
    steps_after_failure = 0;
    EXPECT_EQ(even_digit_doubled(c.input), c.expected) << c.input;
    EXPECT_EQ(steps_after_failure, c.steps) << c.input;
  }
}

TEST(Try, MovesAValueThatCannotBeCopied) { EXPECT_EQ(unbox(7), 7); }

}  // namespace
}  // namespace velmor
