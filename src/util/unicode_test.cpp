#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::unicode {
namespace {

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2003', U'\u3000', U'\u2028'}) {
    EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width characters are not white space; callers that must drop them do so themselves.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'-', static_cast<char32_t>(0x110000)}) {
    EXPECT_FALSE(is_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Unicode, TrimsAndSplitsAtAnyWhiteSpace) {
  struct Case {
    std::string text, trimmed, trimmed_end;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", "", "", {}},
      {" \u00A0 ", "", "", {}},
      {"\u3000Daily  standup\u00A0", "Daily  standup", "\u3000Daily  standup", {"Daily", "standup"}},
      {"a\u2003b\tc", "a\u2003b\tc", "a\u2003b\tc", {"a", "b", "c"}},
      // An ill-formed byte is kept as a character of its own, never taken for white space.
      {"\xff x \xfe", "\xff x \xfe", "\xff x \xfe", {"\xff", "x", "\xfe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_end(c.text), c.trimmed_end) << c.text;
    std::vector<std::string> pieces;
    for (auto p : split_at_space(c.text)) pieces.emplace_back(p);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

TEST(Unicode, LowerCaseIsTheFullMapping) {
  struct Case {
    std::string text, lower;
  };
  for (const auto& c : std::vector<Case>{{"Weekly SYNC", "weekly sync"},
                                          {"ÄÖÜ Straße", "äöü straße"},
                                          {"İstanbul", "i\u0307stanbul"},
                                          {"ΣΟΦΙΑ", "σοφια"},
                                          {"اجتماع", "اجتماع"},
                                          {"bad \xff", "bad \uFFFD"}}) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
  }
}

}  // namespace
}  // namespace velmor::unicode
