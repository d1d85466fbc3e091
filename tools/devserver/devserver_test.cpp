// The devserver keeps the refresh credentials it issued across restarts, as hashes in a 0600 file,
// and the meetings it was sent, with their pieces.
#include "tools/devserver/devserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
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

// A development profile's last meetings are still listed after a restart, with what was uploaded.
TEST_F(DevServerRefresh, MeetingsAndTheirPiecesOutliveARestart) {
  const std::string api = "/api/device/v1/meetings";
  const std::string piece = std::string(100, 'p');
  const nlohmann::json link_ask = {{"track", "mic"},        {"n", 1},
                                   {"bytes", piece.size()}, {"sha256", ""},
                                   {"startOffsetMs", 0},    {"durationMs", 1000}};
  std::string id;
  {
    DevServer server(options());
    ASSERT_EQ(server.start(), std::nullopt);
    const httplib::Headers auth{{"Authorization", "Bearer " + server.sign_in("dev-user").access_token}};
    httplib::Client client("127.0.0.1", server.port());
    auto created = client.Post(api, auth,
                               R"({"clientMeetingId":"c-1","startedAt":"2026-12-17T07:00:00.000Z",)"
                               R"("tracks":["mic","call"],"private":false,"windowTitle":"Weekly"})",
                               "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    id = nlohmann::json::parse(created->body)["meetingId"];

    // One piece uploaded to its link and confirmed, then the finish.
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    char sha[64];
    sodium_bin2base64(sha, sizeof sha, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    auto ask = link_ask;
    ask["sha256"] = sha;
    auto link = client.Post(api + "/" + id + "/pieces/upload-url", auth, ask.dump(), "application/json");
    ASSERT_TRUE(link);
    ASSERT_EQ(link->status, 200) << link->body;
    const auto answer = nlohmann::json::parse(link->body);
    const std::string url = answer["url"];
    httplib::Headers put_headers;
    for (const auto& [name, value] : answer["headers"].items()) {
      if (name != "content-length") put_headers.emplace(name, value.get<std::string>());
    }
    auto put = client.Put(url.substr(url.find("/upload/")), put_headers, piece, "audio/ogg");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;
    auto confirmed =
        client.Post(api + "/" + id + "/pieces/confirm", auth, R"({"track":"mic","n":1})", "application/json");
    ASSERT_TRUE(confirmed);
    ASSERT_EQ(confirmed->status, 200) << confirmed->body;
    auto finished =
        client.Post(api + "/" + id + "/finish", auth, R"({"pieces":{"mic":1,"call":0}})", "application/json");
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->status, 200) << finished->body;
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "meetings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  DevServer server(options());
  ASSERT_EQ(server.start(), std::nullopt);
  const httplib::Headers auth{{"Authorization", "Bearer " + server.sign_in("dev-user").access_token}};
  httplib::Client client("127.0.0.1", server.port());
  auto recent = client.Get(api + "/recent?limit=5", auth);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->status, 200) << recent->body;
  const auto items = nlohmann::json::parse(recent->body)["items"];
  ASSERT_EQ(items.size(), 1u) << recent->body;
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_EQ(items[0]["title"], "Weekly");
  EXPECT_EQ(items[0]["status"], "processing");
  auto again =
      client.Post(api + "/" + id + "/pieces/confirm", auth, R"({"track":"mic","n":1})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_NE(again->body.find("piece_confirmed"), std::string::npos) << again->body;
  // Someone else's list stays empty.
  const httplib::Headers other{{"Authorization", "Bearer " + server.sign_in("someone-else").access_token}};
  auto theirs = client.Get(api + "/recent?limit=5", other);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(nlohmann::json::parse(theirs->body)["items"].size(), 0u);
}

}  // namespace
}  // namespace velmor::devserver
