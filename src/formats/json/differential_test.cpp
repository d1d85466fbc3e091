// The reader against nlohmann-json on the same inputs: both must accept and refuse the same
// syntax. (nlohmann skips a leading byte-order mark and has no nesting limit; the inputs here
// stay clear of both.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "formats/json/value.h"

namespace velmor::formats {
namespace {

bool oracle_accepts(const std::string& input) { return nlohmann::json::accept(input); }

void expect_same_verdict(const std::string& input) {
  const bool ours = parse_value(input).has_value();
  EXPECT_EQ(ours, oracle_accepts(input)) << "input: " << ::testing::PrintToString(input)
                                         << (ours ? "" : " ours: " + parse_value(input).error().text());
}

TEST(JsonDifferential, HandPickedInputs) {
  const std::vector<std::string> inputs = {
      "",
      " ",
      "0",
      "-0",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+5",
      "1E-5",
      "-1.5e+300",
      "1e400",
      "-1e400",
      "18446744073709551616",
      "123456789012345678901234567890",
      "true",
      "tru",
      "truex",
      "null",
      "nul",
      "NaN",
      "Infinity",
      "\"\"",
      "\"a",
      "\"\\\"",
      "\"\\u00e9\"",
      "\"\\u00G9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\x\"",
      "\"tab\there\"",
      "\"\x7f\"",
      "\"\xC3\xA9\"",
      "\"\xC3\"",
      "\"\xFF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE0\x80\x80\"",
      "[]",
      "[",
      "]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1,,2]",
      "{}",
      "{",
      "}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":1}x",
      "[] []",
      " [ 1 , 2 ] ",
      "\t\r\n{}\n",
      "\f{}",
      "\v[]",
      "{\"a\":[{\"b\":null}]}",
      "/* c */ 1",
      "1 // c",
      "[1]\0",
      std::string("\"a\0b\"", 5),
      "\"\\/\"",
      "-01",
      "0x10",
      "+1",
      "1.0e",
      "[-]",
      "[--1]",
      "\"\\u0000\"",
  };
  for (const auto& input : inputs) expect_same_verdict(input);
}

// Random mutations of well-formed documents: flip, drop and insert bytes taken from JSON's own
// alphabet, so that most mutants sit close to the line between valid and invalid.
TEST(JsonDifferential, MutatedDocuments) {
  const std::vector<std::string> seeds = {
      R"({"fromMs":0,"toMs":1500,"why":"sleep"})",
      R"([1,-2.5e-3,true,false,null,"x\"y\\z\u00e9"])",
      R"({"a":{"b":[[],{}]},"c":"\ud83d\ude00","d":-0.0})",
      "{\n  \"k\": [\n    1,\n    2\n  ]\n}",
  };
  const std::string alphabet = "{}[]:,\"\\ -+.eE0123456789tfnulrsaxu\t\n\x01\xC3\xA9\xFF";
  std::mt19937 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    std::string doc = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          doc.erase(at, 1);
          break;
        default:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
      }
    }
    expect_same_verdict(doc);
    if (HasFailure()) break;
  }
}

TEST(JsonDifferential, AcceptedValuesAgree) {
  // Where both accept, the parsed strings and numbers agree too.
  const std::string input =
      R"({"s":"\u00e9\ud83d\ude00\n","i":-42,"u":18446744073709551615,"f":0.1,"b":[true,null]})";
  auto ours = parse_value(input);
  ASSERT_TRUE(ours);
  const auto theirs = nlohmann::json::parse(input);
  EXPECT_EQ(ours->find("s")->as_string(), theirs["s"].get<std::string>());
  EXPECT_EQ(ours->find("i")->as_number().i, theirs["i"].get<std::int64_t>());
  EXPECT_EQ(ours->find("u")->as_number().u, theirs["u"].get<std::uint64_t>());
  EXPECT_EQ(ours->find("f")->as_number().f, theirs["f"].get<double>());
}

}  // namespace
}  // namespace velmor::formats
