#include <gtest/gtest.h>

#include "formats/json/testing/sample.h"

namespace velmor::formats {
namespace {

using namespace std::chrono;
using testing::Change;
using testing::Sample;
using testing::Span;
using testing::Update;

Sample full_sample() {
  Sample s;
  s.text = "Weekly \"sync\"\n\xC3\xA9";
  s.small = 255;
  s.count = 4294967295u;
  s.bytes = 18446744073709551615ull;
  s.delta = -2147483647 - 1;
  s.offset = -5;
  s.seconds = 12.25;
  s.level = 0.1f;
  s.on = true;
  s.at = UtcTime{sys_days{year{2024} / 5 / 1} + 8h + 250ms};
  s.app = CallApp::in_person;
  s.surface = Surface::browser;
  s.title = std::nullopt;
  s.tracks = {Track::mic, Track::call};
  s.spans = {Span{0, 1500}, Span{2000, 2500}};
  s.window = {1.5, 3.0};
  s.headers = {{"x-goog-hash", "crc32c=AAAA"}, {"Content-Type", "audio/ogg"}};
  s.wire = Wire{"1.2.0", "1.3.0"};
  s.flagged = {3, 7};
  s.extra = false;
  return s;
}

TEST(JsonRecord, WriteReadWriteIsByteIdentical) {
  Sample minimal;
  minimal.text = "";
  const Sample samples[] = {full_sample(), minimal};
  for (const Sample& s : samples) {
    for (auto layout : {Writer::Layout::compact, Writer::Layout::pretty}) {
      const std::string first = write_with(s, layout);
      auto back = read_record<Sample>(first);
      ASSERT_TRUE(back) << back.error().text() << "\n" << first;
      EXPECT_EQ(*back, s);
      EXPECT_EQ(write_with(*back, layout), first);
    }
  }
  EXPECT_EQ(write_pretty(minimal).back(), '}');
}

TEST(JsonRecord, OptionalDefaultedAndMissingKeys) {
  const std::string base =
      R"("text":"t","small":1,"count":2,"bytes":3,"delta":-4,"offset":5,"seconds":3,"level":1,"on":false,)"
      R"("at":"2024-05-01T10:00:00Z","app":"zoom","tracks":[],"spans":[],"window":[0,1],"headers":{},"wire":"1")";
  auto read = read_record<Sample>("{" + base + "}");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->surface, std::nullopt);
  EXPECT_EQ(read->title, std::nullopt);
  EXPECT_TRUE(read->extra);  // its default
  EXPECT_TRUE(read->flagged.empty());
  EXPECT_EQ(read->seconds, 3.0);
  EXPECT_NE(write_compact(*read).find(R"("seconds":3.0,"level":1.0)"), std::string::npos);
  EXPECT_NE(write_compact(*read).find(R"("surface":null,"title":null)"), std::string::npos);
  EXPECT_EQ(read->wire, (Wire{"1", "1"}));

  auto nulls = read_record<Sample>("{" + base + R"(,"surface":null,"title":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *read);

  struct Case {
    std::string extra;
    std::string error;
  };
  const Case refused[] = {
      {R"(,"extra":null)", "invalid type: null, expected a boolean"},
      {R"(,"flagged":null)", "invalid type: null, expected a sequence"},
      {R"(,"surface":"Desktop")", "unknown variant `Desktop`, expected `desktop` or `browser`"},
      {R"(,"surface":1)", "expected value"},
      {R"(,"surface":{"desktop":null,"browser":null})", "invalid value: map, expected map with a single key"},
      {R"(,"on":true)", "duplicate field `on`"},
  };
  for (const auto& c : refused) {
    auto got = read_record<Sample>("{" + base + c.extra + "}");
    ASSERT_FALSE(got) << c.extra;
    EXPECT_EQ(got.error().message, c.error) << c.extra;
  }
  auto in_object = read_record<Sample>("{" + base + R"(,"surface":{"browser":null}})");
  ASSERT_TRUE(in_object);
  EXPECT_EQ(in_object->surface, Surface::browser);
  auto no_app = read_record<Sample>(R"({"text":"t"})");
  EXPECT_EQ(no_app.error().message, "missing field `small`");
}

TEST(JsonRecord, ArrayFormTakesDefaultsOnlyAtTheEnd) {
  const std::string values =
      R"("t",1,2,3,-4,5,0.5,1,true,"2024-05-01T10:00:00Z","zoom",null,"x",["mic"],[[0,1]],[0,1],{},{"mac":"1","windows":"2"})";
  auto short_form = read_record<Sample>("[" + values + "]");
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_TRUE(short_form->extra);
  EXPECT_EQ(short_form->spans, (std::vector<Span>{{0, 1}}));
  auto full = read_record<Sample>("[" + values + R"(,[9],false])");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->extra);
  EXPECT_EQ(full->flagged, std::vector<std::uint32_t>{9});
  EXPECT_EQ(read_record<Sample>("[" + values + R"(,[9],false,1])").error().message, "trailing characters");
  // An optional key is not exempt from the length.
  EXPECT_EQ(
      read_record<Sample>(R"(["t",1,2,3,-4,5,0.5,1,true,"2024-05-01T10:00:00Z","zoom"])").error().message,
      "invalid length 11, expected struct Sample with 20 elements");
}

TEST(JsonRecord, KeysLeftOutWhenAbsentHaveThreeStates) {
  const UtcTime t{sys_days{year{2025} / 3 / 1}};
  struct Case {
    Update update;
    std::string_view text;
  };
  const Case cases[] = {
      {Update{}, "{}"},
      {Update{RecordMode::ask, {}, {}, 0}, R"({"recordMode":"ask"})"},
      {Update{{}, std::optional<UtcTime>{}, {}, 0}, R"({"pausedUntil":null})"},
      {Update{{}, std::optional<UtcTime>{t}, {}, 0}, R"({"pausedUntil":"2025-03-01T00:00:00Z"})"},
      {Update{{}, {}, false, 0}, R"({"onDevice":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(c.update), c.text);
    auto back = read_record<Update>(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.update) << c.text;
    EXPECT_EQ(write_compact(*back), c.text);
  }
  // A read-only key is read but never written.
  auto with_speed = read_record<Update>(R"({"speed":7})");
  ASSERT_TRUE(with_speed);
  EXPECT_EQ(with_speed->speed, 7u);
  EXPECT_EQ(write_compact(*with_speed), "{}");
  // A null in a left-out optional flag reads as absent.
  EXPECT_EQ(read_record<Update>(R"({"onDevice":null})").value().on_device, std::nullopt);
}

TEST(JsonRecord, TaggedFormsWriteTheTagFirstAndReadItAnywhere) {
  EXPECT_EQ(write_compact(Change{testing::ModeChange{RecordMode::ask}}), R"({"kind":"mode","mode":"ask"})");
  EXPECT_EQ(write_compact(Change{testing::NoChange{}}), R"({"kind":"none"})");
  EXPECT_EQ(write_pretty(Change{testing::AppChange{"x", true}}),
            "{\n  \"kind\": \"app\",\n  \"appId\": \"x\",\n  \"on\": true\n}");

  struct Case {
    std::string input;
    std::string result;  // the compact text read, or the failure message
  };
  const Case cases[] = {
      {R"({"mode":"manual","x":1,"kind":"mode"})", R"({"kind":"mode","mode":"manual"})"},
      {R"({"kind":"mode","mode":{"auto":null}})", R"({"kind":"mode","mode":"auto"})"},
      {R"({"kind":"mode","mode":{"auto":{}}})", R"({"kind":"mode","mode":"auto"})"},
      {R"({"kind":"none","mode":5})", R"({"kind":"none"})"},
      {R"({"kind":"mode","mode":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"kind":"mode","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":"mode","mode":"Ask"})", "unknown variant `Ask`, expected one of `auto`, `ask`, `manual`"},
      {R"({"kind":"app","appId":"x","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"app","on":true})", "missing field `appId`"},
      {R"({"kind":"app","appId":"x","appId":"y","on":true})", "duplicate field `appId`"},
      {R"({"mode":"ask"})", "missing field `kind`"},
      {R"({"kind":"mode","kind":"mode","mode":"ask"})", "duplicate field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"other"})", "unknown variant `other`, expected one of `mode`, `app`, `none`"},
      {R"(null)", "invalid type: null, expected internally tagged enum Change"},
      {R"("mode")", "invalid type: string \"mode\", expected internally tagged enum Change"},
      {R"(["mode","ask"])", "invalid type: sequence, expected internally tagged enum Change"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.input);
    ASSERT_TRUE(value) << c.input;
    auto got = read_record<Change>(*value);
    EXPECT_EQ(got ? write_compact(*got) : got.error().text(), c.result) << c.input;
  }
  // From text the failure has the position of the tagged value.
  auto positioned = read_record<Change>(R"( {"kind":"app"})");
  ASSERT_FALSE(positioned);
  EXPECT_EQ(positioned.error().text(), "missing field `appId` at line 1 column 15");
}

TEST(JsonRecord, ReadingAParsedValueDropsThePosition) {
  auto value = parse_value(R"({"fromMs":1,"toMs":"x"})");
  ASSERT_TRUE(value);
  auto got = read_record<Span>(*value);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().has_position());
  EXPECT_EQ(got.error().text(), "invalid type: string \"x\", expected u64");
  auto twice = parse_value(R"({"fromMs":1,"toMs":2,"toMs":2})");
  EXPECT_EQ(read_record<Span>(*twice).error().text(), "duplicate field `toMs`");
  auto ok = parse_value(R"({"toMs":2.5e0,"fromMs":1})");
  EXPECT_EQ(read_record<Span>(*ok).error().text(), "invalid type: floating point `2.5`, expected u64");
}

}  // namespace
}  // namespace velmor::formats
