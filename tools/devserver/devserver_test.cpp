// The devserver keeps the refresh credentials it issued across restarts, as hashes in a 0600 file.
#include "tools/devserver/devserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace velmor::devserver {
namespace {

namespace fs = std::filesystem;

class DevServerRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmor-devserver-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The token endpoint's status and answer for a refresh with `token`.
  static std::pair<int, nlohmann::json> refresh(DevServer& server, const std::string& token) {
    httplib::Client client("127.0.0.1", server.port());
    const nlohmann::json ask = {
        {"grant_type", "refresh_token"}, {"refresh_token", token}, {"installId", "i-1"}};
    auto answer = client.Post("/api/device/v1/token", ask.dump(), "application/json");
    if (!answer) return {0, {}};
    return {answer->status, nlohmann::json::parse(answer->body, nullptr, false)};
  }

  std::string file_text() const {
    std::ifstream in(dir_ / "refresh-tokens.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Options options() const {
    Options options;
    options.data_dir = dir_;
    return options;
  }

  fs::path dir_;
};

TEST_F(DevServerRefresh, AnIssuedCredentialOutlivesARestartAndIsGoodOnce) {
  std::string issued;
  {
    DevServer server(options());
    ASSERT_EQ(server.start(), std::nullopt);
    issued = server.sign_in("dev-user").refresh_token;
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "refresh-tokens.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(file_text().find(issued), std::string::npos) << "the credential itself is on disk";

  std::string rotated;
  {
    DevServer server(options());
    ASSERT_EQ(server.start(), std::nullopt);
    auto [status, body] = refresh(server, issued);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["user"]["id"], "dev-user");
    rotated = body["refreshToken"];
    EXPECT_EQ(refresh(server, issued).first, 400) << "a used credential is good again";
  }
  // The rotated credential is the one kept; the used one stays gone after a restart too.
  DevServer server(options());
  ASSERT_EQ(server.start(), std::nullopt);
  EXPECT_EQ(refresh(server, issued).first, 400);
  EXPECT_EQ(refresh(server, rotated).first, 200);
}

TEST_F(DevServerRefresh, ASignOutOutlivesARestart) {
  Tokens issued;
  {
    DevServer server(options());
    ASSERT_EQ(server.start(), std::nullopt);
    issued = server.sign_in("dev-user");
    httplib::Client client("127.0.0.1", server.port());
    auto revoked = client.Post("/api/device/v1/revoke", {{"Authorization", "Bearer " + issued.access_token}},
                               "", "application/json");
    ASSERT_TRUE(revoked);
    ASSERT_EQ(revoked->status, 204);
  }
  DevServer server(options());
  ASSERT_EQ(server.start(), std::nullopt);
  EXPECT_EQ(refresh(server, issued.refresh_token).first, 400);
}

TEST_F(DevServerRefresh, AnUnreadableFileStartsWithNoCredentials) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "refresh-tokens.json") << "{not json";
  DevServer server(options());
  ASSERT_EQ(server.start(), std::nullopt);
  EXPECT_EQ(refresh(server, "rt-anything").first, 400);
  const auto issued = server.sign_in("dev-user").refresh_token;
  EXPECT_EQ(refresh(server, issued).first, 200);
}

// A test sets the account's settings, also those the device may not change, and they stay.
TEST_F(DevServerRefresh, ATestSetsTheAccountsSettingsThroughARestart) {
  {
    DevServer server(options());
    ASSERT_EQ(server.start(), std::nullopt);
    httplib::Client client("127.0.0.1", server.port());
    auto set = client.Put("/__devserver/settings",
                          R"({"deviceTranscription":true,"expectedLanguages":["en"]})", "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 204);
    auto refused = client.Put("/__devserver/settings", "[1]", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
  DevServer server(options());
  ASSERT_EQ(server.start(), std::nullopt);
  const auto token = server.sign_in("dev-user").access_token;
  httplib::Client client("127.0.0.1", server.port());
  auto read = client.Get("/api/device/v1/settings", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, 200);
  const auto settings = nlohmann::json::parse(read->body);
  EXPECT_EQ(settings["deviceTranscription"], true);
  EXPECT_EQ(settings["expectedLanguages"], nlohmann::json::array({"en"}));
  EXPECT_EQ(settings["recordMode"], "auto");
}

}  // namespace
}  // namespace velmor::devserver
