#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "api/client.h"
#include "tools/devserver/devserver.h"
#include "util/atomic_file.h"

namespace velmor::api::client {
namespace {

using devserver::DevServer;
using devserver::Fault;

class Tokens : public AccessTokenSource {
 public:
  Result<std::string, ApiError> access_token() override { return token; }
  Result<std::string, ApiError> access_token_for(const std::string& user_id) override {
    if (user_id != user) return tl::unexpected(local_error("other_account", "another account is signed in"));
    return token;
  }
  Result<void, ApiError> refresh_access_token(const std::string&) override { return {}; }
  std::string token;
  std::string user = "u1";
};

std::string sha256_b64(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    dir_ = std::filesystem::temp_directory_path() / ("velmor-ops-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    server_ = std::make_unique<DevServer>(devserver::Options{.data_dir = dir_ / "server"});
    ASSERT_EQ(server_->start(), std::nullopt);
    tokens_->token = server_->sign_in("u1").access_token;
    client_ = ApiClient::create(
        endpoints::Url::parse(server_->address())->with_segments({"api", "device", "v1"}), "1.4.2", tokens_);
  }
  void TearDown() override {
    client_.reset();
    server_->stop();
    std::filesystem::remove_all(dir_);
  }

  formats::CreateMeetingRequest meeting_request() {
    formats::CreateMeetingRequest request;
    request.client_meeting_id = "6f1c1b8e-3c55-4d1e-9a55-0c1d2e3f4a5b";
    request.started_at = UtcTime{std::chrono::milliseconds(1767225600250)};
    request.window_title = "Weekly sync";
    request.tracks = {formats::Track::mic, formats::Track::call};
    request.app_version = "1.4.2";
    request.os.version = "6.1.0";
    return request;
  }

  std::filesystem::path dir_;
  std::unique_ptr<DevServer> server_;
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  std::shared_ptr<ApiClient> client_;
};

TEST_F(Operations, AMeetingTravelsFromCreateToFinish) {
  auto created = client_->create_meeting(meeting_request());
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = created->meeting_id;
  std::ifstream kept(dir_ / "server" / "meetings" / id / "create.json");
  EXPECT_THAT(
      std::string(std::istreambuf_iterator<char>(kept), {}),
      ::testing::StartsWith(
          R"({"clientMeetingId":"6f1c1b8e-3c55-4d1e-9a55-0c1d2e3f4a5b","startedAt":"2026-01-01T00:00:00.250Z")"));

  const std::string bytes = "OggS" + std::string(2000, '\x01');
  const auto piece = dir_ / "mic-1.ogg";
  std::ofstream(piece, std::ios::binary) << bytes;
  auto link =
      client_->piece_upload_link(id, {formats::Track::mic, 1, bytes.size(), sha256_b64(bytes), 0, 600000});
  ASSERT_TRUE(link) << link.error().message;
  const UniqueFd file(::open(piece.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_TRUE(client_->upload_piece(*link, file.get()));

  auto confirmed = client_->confirm_piece(id, {formats::Track::mic, 1});
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_TRUE(confirmed->confirmed);
  EXPECT_THAT(confirmed->received.mic, ::testing::ElementsAre(1u));
  auto again = client_->confirm_piece(id, {formats::Track::mic, 1});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ApiErrorCode::piece_confirmed);
  auto path = server_->received().back().path;
  EXPECT_EQ(path, "/api/device/v1/meetings/" + id + "/pieces/confirm");

  const auto sent_before = server_->received().size();
  auto refused = client_->mark_private(id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::invalid);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "a device can only mark a meeting private");
  EXPECT_EQ(server_->received().size(), sent_before);
  ASSERT_TRUE(client_->mark_private(id, true));
  EXPECT_EQ(server_->received().back().body, R"({"private":true})");

  formats::DeviceTranscriptRequest transcript;
  transcript.track = formats::Track::call;
  auto put = client_->put_transcript(id, formats::Track::call, transcript);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(server_->received().back().path, "/api/device/v1/meetings/" + id + "/transcripts/call");
  ASSERT_TRUE(client_->delete_transcripts(id));

  formats::FinishRequest finish;
  finish.pieces = {1, 0};
  auto finished = client_->finish_meeting(id, finish);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_TRUE(finished->missing.mic.empty());

  auto recent = client_->recent_meetings(5);
  ASSERT_TRUE(recent) << recent.error().message;
  ASSERT_EQ(recent->items.size(), 1u);
  EXPECT_EQ(server_->received().back().query, "limit=5");
  ASSERT_TRUE(client_->recent_meetings(0));
  EXPECT_EQ(server_->received().back().query, "limit=0");
}

TEST_F(Operations, BodiesAreReadOnlyWhereThereIsARecord) {
  // Discard ignores what the server says; settings must be a record.
  server_->add_fault(Fault{.kind = Fault::Kind::answer,
                           .path = "/discard",
                           .status = 200,
                           .body = "not json",
                           .content_type = "text/plain"});
  auto created = client_->create_meeting(meeting_request());
  ASSERT_TRUE(created);
  EXPECT_TRUE(client_->discard_meeting(created->meeting_id));
  server_->add_fault(Fault{.kind = Fault::Kind::answer, .path = "/settings", .status = 204});
  auto empty = client_->get_settings();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code_text(), "bad_answer");
  EXPECT_EQ(empty.error().status, 200);
  server_->add_fault(Fault{.kind = Fault::Kind::answer, .path = "/revoke", .status = 200, .body = "[1,2"});
  EXPECT_TRUE(client_->revoke());

  // A link answer that does not read is reported without the values it held.
  server_->add_fault(
      Fault{.kind = Fault::Kind::answer,
            .path = "/upload-url",
            .status = 200,
            .body = R"({"url":"https://s.test/?sig=SECRET","method":"POST","headers":{},"key":"k",)"
                    R"("expiresAt":"2026-01-01T00:00:00Z","serverTime":"2026-01-01T00:00:00Z"})"});
  auto link = client_->piece_upload_link(created->meeting_id,
                                         {formats::Track::mic, 1, 3, std::string(44, 'A'), 0, 1});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code_text(), "bad_answer");
  EXPECT_EQ(link.error().message.find("SECRET"), std::string::npos) << link.error().message;
  EXPECT_EQ(link.error().message.find("POST"), std::string::npos) << link.error().message;
}

TEST_F(Operations, SettingsAndAPinnedCopy) {
  auto settings = client_->get_settings();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->record_mode, formats::RecordMode::auto_);
  formats::SettingsUpdate update;
  update.record_mode = formats::RecordMode::ask;
  auto changed = client_->put_settings(update);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->record_mode, formats::RecordMode::ask);
  EXPECT_EQ(server_->received().back().body, R"({"recordMode":"ask"})");

  auto other = client_->for_account("u2");
  ASSERT_TRUE(other.has_value());
  const auto before = server_->received().size();
  auto refused = (*other)->get_settings();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code_text(), "other_account");
  EXPECT_EQ(server_->received().size(), before);
  EXPECT_TRUE((*client_->for_account("u1"))->get_settings());
}

TEST_F(Operations, CopiesRunConcurrentlyOnSharedConnections) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto api = t % 2 == 0 ? std::shared_ptr<DeviceApi>(client_) : *client_->for_account("u1");
      for (int i = 0; i < 5; ++i) good += api->get_settings().has_value();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 30);
}

TEST_F(Operations, BrowserSignInCodeIsExchangedWithItsVerifier) {
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-abc";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char challenge[64];
  sodium_bin2base64(challenge, sizeof challenge, digest, sizeof digest,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  const std::string redirect = "http://127.0.0.1:45999/callback";

  httplib::Client browser("127.0.0.1", server_->port());
  auto page = browser.Get(
      "/device/link?state=st&code_challenge=" + std::string(challenge) +
      "&code_challenge_method=S256&redirect_uri=" + httplib::detail::encode_query_param(redirect) +
      "&device_name=Desk&platform=windows");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_THAT(page->body, ::testing::HasSubstr("Approve"));
  auto approved = browser.Post(
      "/device/link/approve",
      httplib::Params{
          {"state", "st"}, {"code_challenge", challenge}, {"redirect_uri", redirect}, {"answer", "approve"}});
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->status, 302);
  std::smatch m;
  const std::string location = approved->get_header_value("Location");
  ASSERT_TRUE(std::regex_search(location, m, std::regex("code=([^&]+)"))) << location;
  EXPECT_THAT(location, ::testing::StartsWith(redirect + "?state=st"));

  formats::TokenCodeRequest request;
  request.code = m[1];
  request.code_verifier = "wrong-verifier";
  request.redirect_uri = redirect;
  request.device.name = "Desk";
  // A code is good once; a wrong verifier spends it.
  auto wrong = client_->exchange_code(request);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ApiErrorCode::invalid_grant);

  approved = browser.Post(
      "/device/link/approve",
      httplib::Params{
          {"state", "st"}, {"code_challenge", challenge}, {"redirect_uri", redirect}, {"answer", "approve"}});
  const std::string second = approved->get_header_value("Location");
  ASSERT_TRUE(std::regex_search(second, m, std::regex("code=([^&]+)")));
  request.code = m[1];
  request.code_verifier = verifier;
  auto tokens = client_->exchange_code(request);
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_EQ(tokens->user.id, "dev-user");
  EXPECT_EQ(server_->received().back().headers.count("authorization"), 0u);

  formats::TokenRefreshRequest refresh;
  refresh.refresh_token = tokens->refresh_token;
  refresh.install_id = "install-1";
  auto renewed = client_->refresh_token(refresh);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_NE(renewed->access_token, tokens->access_token);
  auto reused = client_->refresh_token(refresh);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().code, ApiErrorCode::invalid_grant);
}

}  // namespace
}  // namespace velmor::api::client
