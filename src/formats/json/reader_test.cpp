#include <gtest/gtest.h>

#include <string>

#include "formats/json/testing/sample.h"

namespace velmor::formats {
namespace {

using testing::Sample;
using testing::Span;

struct Fault {
  std::string input;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

void expect_fault(const Result<Value, ReadError>& got, const Fault& want) {
  ASSERT_FALSE(got.has_value()) << "accepted: " << want.input;
  EXPECT_EQ(got.error().message, want.message) << want.input;
  EXPECT_EQ(got.error().line, want.line) << want.input;
  EXPECT_EQ(got.error().column, want.column) << want.input;
}

TEST(JsonSyntax, EveryMalformedInputHasItsMessageAndPosition) {
  const Fault cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{", "EOF while parsing an object", 1, 1},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"[x]", "expected value", 1, 2},
      {"[,1]", "expected value", 1, 2},
      {"'a'", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"01", "invalid number", 1, 2},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e3", "invalid number", 1, 3},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"+1", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\u00", "EOF while parsing a string", 1, 5},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"{} {}", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"\"a\xFF\"", "invalid unicode code point", 1, 3},
      {"\"\xC3\"", "invalid unicode code point", 1, 2},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 2},
      {"{\n  \"a\": [\n    1,\n    x\n  ]\n}", "expected value", 4, 5},
  };
  for (const auto& c : cases) expect_fault(parse_value(c.input), c);
}

TEST(JsonSyntax, WellFormedInputsAreAccepted) {
  for (std::string_view ok :
       {"0", "-0", "1.5e-3", "1E+2", "-12.0e0", "true", "false", "null", "\"\"", "[]", "{}",
        " \t\r\n[1, {\"a\": [null]}] \n", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
        "\"\xC3\xA9\xF0\x9F\x98\x80\"", "1e-400", "18446744073709551616"}) {
    EXPECT_TRUE(parse_value(ok).has_value()) << ok;
  }
  auto text = parse_value("\"\\u00e9\\ud83d\\ude00/\"");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->as_string(), "\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(JsonSyntax, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_value(nested(127)));
  auto deep = parse_value(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");

  // Inside a record, a list of lists counts from the record itself.
  using Lists = std::vector<std::vector<std::uint32_t>>;
  EXPECT_TRUE(read_record<std::vector<Lists>>("[[[1]]]"));
  // A skipped value does not count, however deep it is.
  const std::string skipped = "{\"fromMs\":1,\"toMs\":2,\"deep\":" + nested(5000) + "}";
  EXPECT_TRUE(read_record<Span>(skipped));
  const std::string taken = "{\"fromMs\":1,\"toMs\":2,\"deep\":" + nested(5000);
  EXPECT_FALSE(read_record<Span>(taken));
}

TEST(JsonRecord, FieldsAreReadInAnyOrderAndUnknownKeysAreSkipped) {
  auto forward = read_record<Span>(R"({"fromMs":1,"toMs":2})");
  auto reverse = read_record<Span>(R"({"toMs":2,"x":{"y":[1,{"z":"\u0000"}]},"fromMs":1,"n":null})");
  ASSERT_TRUE(forward);
  ASSERT_TRUE(reverse);
  EXPECT_EQ(*forward, (Span{1, 2}));
  EXPECT_EQ(*reverse, *forward);
  // A skipped string is only scanned for its end: bytes that are not UTF-8 pass there.
  EXPECT_TRUE(read_record<Span>("{\"fromMs\":1,\"toMs\":2,\"x\":\"\xFF\"}"));
  EXPECT_TRUE(read_record<Span>("{\"fromMs\":1,\"toMs\":2,\"x\":\"\\udc00\"}"));
  // But it must be well-formed.
  auto bad = read_record<Span>(R"({"fromMs":1,"x":[1,],"toMs":2})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 20");
}

struct RecordFault {
  std::string input;
  std::string text;
};

TEST(JsonRecord, RecordFaultsHaveTheirMessages) {
  const RecordFault cases[] = {
      {R"({"fromMs":1})", "missing field `toMs` at line 1 column 12"},
      {R"({"fromMs":1,"toMs":2,"fromMs":1})", "duplicate field `fromMs` at line 1 column 29"},
      {R"({"fromMs":-1,"toMs":2})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"fromMs":-0,"toMs":2})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 12"},
      {R"({"fromMs":1.0,"toMs":2})", "invalid type: floating point `1.0`, expected u64 at line 1 column 13"},
      {R"({"fromMs":1e3,"toMs":2})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 13"},
      {R"({"fromMs":18446744073709551616,"toMs":2})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 30"},
      {R"({"fromMs":"1","toMs":2})", "invalid type: string \"1\", expected u64 at line 1 column 13"},
      {R"({"fromMs":null,"toMs":2})", "invalid type: null, expected u64 at line 1 column 14"},
      {R"({"fromMs":true,"toMs":2})", "invalid type: boolean `true`, expected u64 at line 1 column 14"},
      {R"({"fromMs":[],"toMs":2})", "invalid type: sequence, expected u64 at line 1 column 11"},
      {R"({"fromMs":{},"toMs":2})", "invalid type: map, expected u64 at line 1 column 11"},
      {R"("span")", "invalid type: string \"span\", expected struct Span at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct Span at line 1 column 4"},
      {R"([1])", "invalid length 1, expected struct Span with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Span with 2 elements at line 1 column 2"},
      {R"([1,2,3])", "trailing characters at line 1 column 6"},
      {R"({"fromMs":1,"toMs":2} x)", "trailing characters at line 1 column 23"},
      {R"([{"fromMs":1,"toMs":2}])", "invalid type: map, expected u64 at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto got = read_record<Span>(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().text(), c.text) << c.input;
  }
  EXPECT_EQ(read_record<Span>(R"([1,2])").value(), (Span{1, 2}));
  EXPECT_EQ(read_record<Span>(" [1, 2]\n").value(), (Span{1, 2}));
}

TEST(JsonRecord, IntegerWidthsAndFloats) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  const Case u32_cases[] = {
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"0", ""},
  };
  for (const auto& c : u32_cases) {
    auto got = read_record<std::uint32_t>(c.input);
    EXPECT_EQ(got ? std::string() : got.error().message, c.error) << c.input;
  }
  EXPECT_EQ(read_record<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(read_record<std::uint8_t>("256").error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_record<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(read_record<std::int64_t>("9223372036854775808").error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_record<std::int64_t>("-9223372036854775809").error().message,
            "invalid type: floating point `-9223372036854776000.0`, expected i64");
  EXPECT_EQ(read_record<std::int32_t>("-2147483649").error().message,
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read_record<std::int32_t>("-0").error().message,
            "invalid type: floating point `-0.0`, expected i32");
  EXPECT_EQ(read_record<double>("3").value(), 3.0);
  EXPECT_EQ(read_record<double>("-7").value(), -7.0);
  EXPECT_EQ(read_record<double>("1e-400").value(), 0.0);
  EXPECT_EQ(read_record<double>("4.9e-324").value(), 4.9e-324);
  EXPECT_EQ(read_record<float>("0.1").value(), 0.1f);
  EXPECT_EQ(read_record<double>("\"1\"").error().message, "invalid type: string \"1\", expected f64");
  EXPECT_EQ(read_record<bool>("\"true\"").error().message,
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_record<bool>("1").error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_record<std::string>("5").error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_record<std::string>(R"("a\"b\n\u0001\/")").value(), "a\"b\n\x01/");
}

TEST(JsonRecord, ListsPairsAndMaps) {
  using Pair = std::array<double, 2>;
  EXPECT_EQ(read_record<Pair>("[1,2.5]").value(), (Pair{1, 2.5}));
  EXPECT_EQ(read_record<Pair>("[1]").error().text(),
            "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(read_record<Pair>("[]").error().text(),
            "invalid length 0, expected a tuple of size 2 at line 1 column 2");
  EXPECT_EQ(read_record<Pair>("[1,2,3]").error().text(), "trailing characters at line 1 column 6");
  EXPECT_EQ(read_record<Pair>("{}").error().message, "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(read_record<std::vector<Track>>("null").error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_record<std::vector<Track>>("\"mic\"").error().message,
            "invalid type: string \"mic\", expected a sequence");
  using Headers = std::map<std::string, std::string>;
  EXPECT_EQ(read_record<Headers>(R"({"b":"1","a":"2","b":"3"})").value(), (Headers{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(write_compact(Headers{{"b", "1"}, {"B", "2"}, {"a", "3"}}), R"({"B":"2","a":"3","b":"1"})");
}

TEST(JsonRecord, DateTimesAreConvertedToUtc) {
  struct Case {
    std::string input;
    std::string written;  // or the failure message
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2025-03-01T12:30:00+03:00", "2025-03-01T09:30:00Z"},
      {"2024-05-01t10:00:00.25z", "2024-05-01T10:00:00.250Z"},
      {"2024-05-01 10:00:00UTC", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00utc", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1234567891234-00:30", "2024-05-01T10:30:00.123456700Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+0200", "input contains invalid characters"},
      {"2024-05-01T10:00:00Zjunk", "trailing input"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "no possible date and time matching input"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59-23:59", "10000-01-01T23:58:59Z"},
  };
  for (const auto& c : cases) {
    auto got = read_record<UtcTime>("\"" + c.input + "\"");
    EXPECT_EQ(got ? format_time(*got) : got.error().message, c.written) << c.input;
  }
  EXPECT_EQ(read_record<UtcTime>("\"x\"").error().fault, ReadFault::invalid_time);
  EXPECT_EQ(read_record<UtcTime>("5").error().message,
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

TEST(JsonRecord, ReadErrorTextAndLoggableForm) {
  auto secret = read_record<Span>(R"({"fromMs":"tok-123","toMs":1})");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text(), "invalid type: string \"tok-123\", expected u64 at line 1 column 19");
  EXPECT_EQ(secret.error().loggable(), "invalid type at line 1 column 19");
  auto missing = read_record<Span>(R"({"toMs":1})");
  EXPECT_EQ(missing.error().loggable(), "missing field `fromMs` at line 1 column 10");
}

}  // namespace
}  // namespace velmor::formats
