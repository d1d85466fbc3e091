#include "formats/enums.h"

#include <gtest/gtest.h>

#include "formats/device_api.h"

namespace velmor::formats {
namespace {

template <class E>
std::string read_text(std::string_view json) {
  auto got = read_record<E>(json);
  return got ? std::string(enum_text(*got)) : got.error().message;
}

TEST(Enums, TextsInDeclarationOrder) {
  EXPECT_EQ(enum_text(Trigger::auto_), "auto");
  EXPECT_EQ(enum_text(CallApp::in_person), "in_person");
  EXPECT_EQ(enum_text(ModelFormat::core_ml), "core_ml");
  EXPECT_EQ(enum_texts<SendState>().size(), 7u);
  EXPECT_EQ(enum_from_text<MeetingStep>("deliver"), MeetingStep::deliver);
  EXPECT_EQ(enum_from_text<Platform>("macos"), std::nullopt);
  EXPECT_EQ(enum_from_text<OsKind>("mac"), std::nullopt);
  EXPECT_EQ(write_compact(std::vector<PermissionState>{PermissionState::not_determined}),
            R"(["not_determined"])");
  EXPECT_EQ(ui_language_text(false), "en");
  EXPECT_EQ(ui_language_text(true), "ar");
}

TEST(Enums, RecordReaderAcceptsExactTextsOnly) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case tracks[] = {
      {R"("mic")", "mic"},
      {R"("call")", "call"},
      {R"({"mic":null})", "mic"},
      {R"("Mic")", "unknown variant `Mic`, expected `mic` or `call`"},
      {R"(" mic")", "unknown variant ` mic`, expected `mic` or `call`"},
      {R"("MIC")", "unknown variant `MIC`, expected `mic` or `call`"},
      {R"({"mic":null,"call":null})", "invalid value: map, expected map with a single key"},
      {R"({"mic":1})", "invalid type: integer `1`, expected unit"},
      {R"(0)", "expected value"},
      {R"(null)", "expected value"},
  };
  for (const auto& c : tracks) EXPECT_EQ(read_text<Track>(c.json), c.want) << c.json;
  EXPECT_EQ(read_text<CallApp>(R"("Teams")"),
            "unknown variant `Teams`, expected one of `teams`, `zoom`, `webex`, `meet`, `slack`, `other`, "
            "`in_person`, "
            "`unknown`");
  EXPECT_EQ(read_text<Language>(R"("de")"), "unknown variant `de`, expected `ar` or `en`");
  for (const char* ok : {R"("needs_review")", R"("failed")"})
    EXPECT_TRUE(read_record<MeetingStatus>(ok)) << ok;
  for (const char* ok : {R"("clean")", R"("notes")", R"("deliver")"})
    EXPECT_TRUE(read_record<MeetingStep>(ok)) << ok;
  for (const char* ok : {R"("filed")", R"("failed")", R"("skipped")"})
    EXPECT_TRUE(read_record<SendState>(ok)) << ok;
  EXPECT_EQ(read_text<IgnoreReason>(R"("late")"), "late");
}

TEST(Enums, CommandArgumentIsAStringOrAOneKeyMap) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("device")", "device"},
      {R"({"device":null})", "device"},
      {R"("Device")", "unknown variant `Device`, expected `server` or `device`"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["device"])", "invalid type: sequence, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"device":null,"server":null})", "invalid value: map, expected map with a single key"},
      {R"({"device":{}})", "invalid type: map, expected unit"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.json);
    ASSERT_TRUE(value) << c.json;
    auto got = read_enum_argument<Choice>(*value);
    EXPECT_EQ(got ? std::string(enum_text(*got)) : got.error().text(), c.want) << c.json;
  }
}

TEST(Enums, WireReadsBothFormsAndWritesThePair) {
  struct Case {
    std::string json;
    std::string want;  // the written pair or the failure text
  };
  const Case cases[] = {
      {R"({"mac":"1.2.0","windows":"1.3.0"})", R"({"mac":"1.2.0","windows":"1.3.0"})"},
      {R"({"windows":"1.3.0","linux":"9","mac":"1.2.0"})", R"({"mac":"1.2.0","windows":"1.3.0"})"},
      {R"("1.4.0")", R"({"mac":"1.4.0","windows":"1.4.0"})"},
      {R"("")", R"({"mac":"","windows":""})"},
      {R"({"windows":"1.3.0"})", "data did not match any variant of untagged enum Wire at line 1 column 19"},
      {R"({"mac":"1","mac":"2","windows":"3"})",
       "data did not match any variant of untagged enum Wire at line 1 column 35"},
      {R"({"mac":1,"windows":"3"})",
       "data did not match any variant of untagged enum Wire at line 1 column 23"},
      {R"(["1.2.0","1.3.0"])", "data did not match any variant of untagged enum Wire at line 1 column 17"},
      {R"(null)", "data did not match any variant of untagged enum Wire at line 1 column 4"},
      {R"(5)", "data did not match any variant of untagged enum Wire at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = read_record<Wire>(c.json);
    EXPECT_EQ(got ? write_compact(*got) : got.error().text(), c.want) << c.json;
  }
  EXPECT_EQ(write_pretty(Wire{"a", "b"}), "{\n  \"mac\": \"a\",\n  \"windows\": \"b\"\n}");
  EXPECT_EQ(write_compact(wire_tree(Wire{"a", "b"})), R"({"mac":"a","windows":"b"})");
}

}  // namespace
}  // namespace velmor::formats
