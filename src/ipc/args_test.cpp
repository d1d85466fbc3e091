#include "ipc/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::ipc {
namespace {

const CommandSpec& command(std::string_view name) {
  const CommandSpec* found = find_command(name);
  EXPECT_NE(found, nullptr) << name;
  return *found;
}

TEST(CommandTable, HoldsTheFortyEightNamesOnce) {
  ASSERT_EQ(commands().size(), 48u);
  for (std::size_t i = 0; i < commands().size(); ++i) {
    EXPECT_EQ(find_command(commands()[i].name), &commands()[i]) << commands()[i].name;
  }
  for (const char* name : {"quit ", "Quit", "get-snapshot", " quit", "", "get_snapshot\n"}) {
    EXPECT_EQ(find_command(name), nullptr) << "[" << name << "]";
  }
  EXPECT_EQ(command("fit_tray").run, RunMode::now);
  EXPECT_EQ(command("sign_in_start").run, RunMode::task);
  EXPECT_EQ(command("get_snapshot").run, RunMode::task_and_pool);
}

TEST(Args, ReadsEachArgumentByItsTableType) {
  struct Case {
    std::string command;
    Payload payload;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"answer_ask", std::string(R"({"record":true})"), ""},
      {"answer_ask", std::string("{}"),
       "invalid args `record` for command `answer_ask`: command answer_ask missing required key record"},
      {"answer_ask", std::string(R"({"record":null})"),
       "invalid args `record` for command `answer_ask`: invalid type: null, expected a boolean"},
      {"answer_ask", std::string(R"({"record":"true"})"),
       "invalid args `record` for command `answer_ask`: invalid type: string \"true\", expected a boolean"},
      {"answer_ask", RawBytes{{1, 2, 3}},
       "invalid args `record` for command `answer_ask`: command answer_ask expected a value for key record "
       "but the "
       "IPC call used a bytes payload"},
      {"fit_tray", std::string(R"({"height":"300"})"),
       "invalid args `height` for command `fit_tray`: invalid type: string \"300\", expected f64"},
      {"open_website", std::string(R"({"path":5})"),
       "invalid args `path` for command `open_website`: invalid type: integer `5`, expected a string"},
      {"open_website", std::string(R"({"path":null})"),
       "invalid args `path` for command `open_website`: invalid type: null, expected a string"},
      {"set_mic_device", std::string(R"({"deviceId":false})"),
       "invalid args `deviceId` for command `set_mic_device`: invalid type: boolean `false`, expected a "
       "string"},
      {"choose_processing", std::string(R"({"choice":"cloud"})"),
       "invalid args `choice` for command `choose_processing`: unknown variant `cloud`, expected `server` or "
       "`device`"},
      {"change_setting", std::string("{}"),
       "invalid args `change` for command `change_setting`: command change_setting missing required key "
       "change"},
      // A command without front-end arguments never looks at the payload.
      {"quit", RawBytes{{0xff}}, ""},
      {"quit", std::string("not json"), ""},
  };
  for (const auto& c : cases) {
    auto args = Args::read(command(c.command), c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(args) << c.command << ": " << (args ? "" : args.error());
    } else {
      ASSERT_FALSE(args) << c.command << " " << c.error;
      EXPECT_EQ(args.error(), c.error);
    }
  }
}

TEST(Args, GivesTheValuesRead) {
  auto fit = Args::read(command("fit_tray"), std::string(R"({"height":300,"extra":"ignored"})"));
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->number("height"), 300.0);
  EXPECT_EQ(Args::read(command("fit_tray"), std::string(R"({"height":-2.5e1})")).value().number("height"),
            -25.0);

  // Left out and null are the same for a string-or-null argument.
  for (const char* payload : {"{}", R"({"deviceId":null})"}) {
    auto mic = Args::read(command("set_mic_device"), std::string(payload));
    ASSERT_TRUE(mic) << payload;
    EXPECT_EQ(mic->string_or_null("deviceId"), std::nullopt) << payload;
  }
  EXPECT_EQ(Args::read(command("pick_english_model"), std::string(R"({"path":"/m/ggml.bin"})"))
                .value()
                .string_or_null("path"),
            "/m/ggml.bin");
  EXPECT_EQ(Args::read(command("choose_processing"), std::string(R"({"choice":"device"})"))
                .value()
                .choice("choice"),
            formats::Choice::device);
  EXPECT_EQ(Args::read(command("choose_processing"), std::string(R"({"choice":{"server":null}})"))
                .value()
                .choice("choice"),
            formats::Choice::server);
  EXPECT_FALSE(Args::read(command("answer_ask"), std::string("[true]")));  // no object, so no key
}

}  // namespace
}  // namespace velmor::ipc
