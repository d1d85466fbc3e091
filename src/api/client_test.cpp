#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "api/testing/wire_server.h"
#include "tools/devserver/devserver.h"

namespace velmor::api::client {
namespace {

using devserver::DevServer;
using devserver::Fault;
using http::Method;
using testing::WireServer;

// The session's part: hands out tokens, counts refreshes, and can be told to fail them.
class FakeTokens : public AccessTokenSource {
 public:
  explicit FakeTokens(std::string token, std::string user = "u1")
      : token_(std::move(token)), user_(std::move(user)) {}

  Result<std::string, ApiError> access_token() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  Result<std::string, ApiError> access_token_for(const std::string& user_id) override {
    std::lock_guard lock(mutex_);
    if (user_id != user_) return tl::unexpected(local_error("other_account", "another account is signed in"));
    return token_;
  }
  Result<void, ApiError> refresh_access_token(const std::string& rejected) override {
    std::lock_guard lock(mutex_);
    rejected_.push_back(rejected);
    if (refresh_error_) return tl::unexpected(*refresh_error_);
    token_ = next_token_;
    return {};
  }

  std::mutex mutex_;
  std::string token_;
  std::string user_;
  std::string next_token_;
  std::optional<ApiError> refresh_error_;
  std::vector<std::string> rejected_;
};

std::filesystem::path temp_dir(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("velmor-api-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

endpoints::Url base_of(const std::string& address) {
  return endpoints::Url::parse(address)->with_segments({"api", "device", "v1"});
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    server_ = std::make_unique<DevServer>(devserver::Options{dir_ / "server"});
    ASSERT_EQ(server_->start(), std::nullopt);
    auto tokens = server_->sign_in("u1");
    tokens_ = std::make_shared<FakeTokens>(tokens.access_token);
    Options options;
    client_ = ApiClient::create(base_of(server_->address()), "1.4.2", tokens_, options);
  }
  void TearDown() override {
    client_.reset();  // closes its kept-alive connections, so the server stops at once
    server_->stop();
    std::filesystem::remove_all(dir_);
  }

  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_->received()) n += r.path.find(path) != std::string::npos;
    return n;
  }

  std::string make_meeting() {
    auto answer = client_->send(
        Method::post, {"meetings"}, {},
        R"({"clientMeetingId":"c-1","startedAt":"2026-01-01T00:00:00Z","tracks":["mic"],"private":false})",
        false);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
    return nlohmann::json::parse(answer.value_or("{\"meetingId\":\"\"}"))["meetingId"];
  }

  std::filesystem::path dir_;
  std::unique_ptr<DevServer> server_;
  std::shared_ptr<FakeTokens> tokens_;
  std::shared_ptr<ApiClient> client_;
};

// Exactly the API's headers go out, in order, beside HTTP's own framing (Host, Content-Length);
// the device time has three fractional digits whatever the clock's ticks are.
TEST(RequestCore, ExactlyTheApiHeadersGoOutInOrder) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    UtcTime now;
    bool with_body;
    std::string_view device_time;
  };
  const Case cases[] = {
      {UtcTime{milliseconds(1741079702431)}, true, "2025-03-04T09:15:02.431Z"},
      {UtcTime{milliseconds(1741079702431)} + UtcTicks(9'999), false, "2025-03-04T09:15:02.431Z"},
      {UtcTime{milliseconds(1741079702000)}, true, "2025-03-04T09:15:02.000Z"},
      {UtcTime{microseconds(1741079702000'001)}, false, "2025-03-04T09:15:02.000Z"},
      {UtcTime{milliseconds(1741079702999)} + UtcTicks(1), true, "2025-03-04T09:15:02.999Z"},
  };
  for (const auto& c : cases) {
    WireServer wire("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    Options options;
    options.clock = std::make_shared<ManualClock>(0, c.now);
    auto tokens = std::make_shared<FakeTokens>("tok-1");
    auto client = ApiClient::create(base_of(wire.url()), " 1.4.2\n", tokens, options);
    const std::optional<std::string> body =
        c.with_body ? std::optional<std::string>(R"({"n":1})") : std::nullopt;
    auto sent = client->send(Method::post, {"meetings", "a/b?c", "pieces", "confirm"}, {}, body, false);
    ASSERT_TRUE(sent) << c.device_time << ": " << sent.error().message;
    EXPECT_EQ(wire.request_line(), "POST /api/device/v1/meetings/a%2Fb%3Fc/pieces/confirm HTTP/1.1");
    std::vector<std::string> ours;
    for (const auto& line : wire.header_lines()) {
      const std::string name = line.substr(0, line.find(':'));
      if (name == "Host" || name == "Content-Length") continue;
      ours.push_back(line);
    }
    std::vector<std::string> want = {"Authorization: Bearer tok-1",
                                     "x-device-time: " + std::string(c.device_time), "x-app-version: 1.4.2"};
    if (c.with_body) want.push_back("Content-Type: application/json");
    EXPECT_EQ(ours, want) << c.device_time;
  }
}

TEST(RequestCore, DeviceTimeHasExactlyThreeDigits) {
  EXPECT_EQ(device_time_text(UtcTime{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(device_time_text(UtcTime{} - UtcTicks(1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(device_time_text(UtcTime{UtcTicks(1'234'567)}), "1970-01-01T00:00:00.123Z");
}

TEST(RequestCore, VersionTextDecidesTheVersionHeader) {
  EXPECT_EQ(app_version_value("  1.4.2 "), "1.4.2");
  EXPECT_EQ(app_version_value("1.4\n.2"), std::nullopt);
  EXPECT_EQ(app_version_value("1.4\x7f"), std::nullopt);
  EXPECT_EQ(app_version_value("1.4\t\xc3\xa9"), "1.4\t\xc3\xa9");

  WireServer wire("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  auto client = ApiClient::create(base_of(wire.url()), "1.4\r\nX-Evil: 1", std::make_shared<FakeTokens>("t"));
  ASSERT_TRUE(client->send(Method::get, {"settings"}, {}, std::nullopt, true));
  for (const auto& line : wire.header_lines()) {
    EXPECT_EQ(line.find("x-app-version"), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;  // anonymous
    EXPECT_EQ(line.find("Content-Type"), std::string::npos) << line;   // no body
  }
  EXPECT_EQ(wire.request_line(), "GET /api/device/v1/settings HTTP/1.1");
}

TEST_F(ClientTest, ExpiredTokenIsRefreshedAndRetriedOnce) {
  const std::string first = tokens_->token_;
  tokens_->next_token_ = server_->sign_in("u1").access_token;
  server_->add_fault(Fault{.kind = Fault::Kind::token_expired, .path = "/settings"});
  ASSERT_TRUE(client_->send(Method::get, {"settings"}, {}, std::nullopt, false));
  EXPECT_THAT(tokens_->rejected_, ::testing::ElementsAre(first));
  EXPECT_EQ(count("/settings"), 2u);
  auto sent = server_->received();
  EXPECT_EQ(sent.back().headers.find("authorization")->second, "Bearer " + tokens_->next_token_);
}

// A server that lost its access tokens (it was started again) answers 401 unauthenticated to a
// token the refresh credential can still replace: one refresh, one more try, and the caller never
// sees the 401. A server that still refuses after the refresh is answered as it said.
TEST_F(ClientTest, AnUnknownTokenIsRefreshedAndRetriedOnce) {
  const std::string first = tokens_->token_;
  tokens_->next_token_ = server_->sign_in("u1").access_token;
  server_->add_fault(
      Fault{.kind = Fault::Kind::error, .path = "/settings", .status = 401, .code = "unauthenticated"});
  ASSERT_TRUE(client_->send(Method::get, {"settings"}, {}, std::nullopt, false));
  EXPECT_THAT(tokens_->rejected_, ::testing::ElementsAre(first));
  EXPECT_EQ(count("/settings"), 2u);

  server_->add_fault(Fault{
      .kind = Fault::Kind::error, .path = "/settings", .times = 2, .status = 401, .code = "unauthenticated"});
  auto refused = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::unauthenticated);
  EXPECT_EQ(tokens_->rejected_.size(), 2u);
  EXPECT_EQ(count("/settings"), 4u);

  // The refresh is what fails: its answer is the caller's, with no second request.
  tokens_->refresh_error_ = ApiError{"ended", ApiErrorCode::invalid_grant, std::nullopt, 401};
  server_->add_fault(
      Fault{.kind = Fault::Kind::error, .path = "/settings", .status = 401, .code = "unauthenticated"});
  auto ended = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, ApiErrorCode::invalid_grant);
  EXPECT_EQ(count("/settings"), 5u);

  // Other codes of a 401 are the server's last word on this request.
  tokens_->refresh_error_.reset();
  server_->add_fault(
      Fault{.kind = Fault::Kind::error, .path = "/settings", .status = 401, .code = "device_revoked"});
  auto revoked = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code, ApiErrorCode::device_revoked);
  EXPECT_EQ(tokens_->rejected_.size(), 3u);
}

TEST_F(ClientTest, SecondExpiryIsReturnedAsItIs) {
  tokens_->next_token_ = "still-bad";
  server_->add_fault(Fault{.kind = Fault::Kind::token_expired, .path = "/settings", .times = 2});
  auto answer = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ApiErrorCode::token_expired);
  EXPECT_EQ(tokens_->rejected_.size(), 1u);
  EXPECT_EQ(count("/settings"), 2u);
}

TEST_F(ClientTest, AnonymousRequestsAndFailedRefreshesAreNotRetried) {
  server_->add_fault(Fault{.kind = Fault::Kind::token_expired, .path = "/token"});
  auto anonymous = client_->send(Method::post, {"token"}, {}, "{}", true);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().code, ApiErrorCode::token_expired);
  EXPECT_TRUE(tokens_->rejected_.empty());
  EXPECT_EQ(count("/token"), 1u);

  tokens_->refresh_error_ = ApiError{"signed out", ApiErrorCode::invalid_grant, std::nullopt, 400};
  server_->add_fault(Fault{.kind = Fault::Kind::token_expired, .path = "/settings"});
  auto refused = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::invalid_grant);
  EXPECT_EQ(count("/settings"), 1u);

  // A code that only looks like the expiry is another code and is not retried.
  server_->add_fault(
      Fault{.kind = Fault::Kind::error, .path = "/settings", .status = 401, .code = "Token_Expired"});
  auto other = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ApiErrorCode::other_code("Token_Expired"));
  EXPECT_EQ(tokens_->rejected_.size(), 1u);
}

TEST_F(ClientTest, ErrorAnswersMapToCodes) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"invalid_grant"})", "unauthenticated", "HTTP 401"},
      {418, "<html>teapot</html>", "http_418", "HTTP 418"},
      {503, "", "unavailable", "HTTP 503"},
      {502, "", "unavailable", "HTTP 502"},
      {504, "", "unavailable", "HTTP 504"},
      {501, "", "http_501", "HTTP 501"},
      {500, "[]", "internal", "HTTP 500"},
      {404, R"({"error":{"message":"x"}})", "not_found", "HTTP 404"},
      {429, R"({"error":{"code":5}})", "rate_limited", "HTTP 429"},
      {409, R"({"error":{"code":"conflict"}})", "conflict", ""},
      {400, R"({"error":{"code":"some_new_code","message":"new"}})", "some_new_code", "new"},
      {301, "", "http_301", "HTTP 301"},
  };
  // A 401 is refreshed and tried once more with the same token: both answers are the case's.
  tokens_->next_token_ = tokens_->token_;
  for (const auto& c : cases) {
    server_->add_fault(Fault{.kind = Fault::Kind::error,
                             .path = "/settings",
                             .times = c.status == 401 ? 2 : 1,
                             .status = c.status,
                             .body = c.body});
    auto answer = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error().code_text(), c.code) << c.status << " " << c.body;
    EXPECT_EQ(answer.error().message, c.message) << c.status << " " << c.body;
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_FALSE(answer.error().details.has_value());
  }
}

TEST(ParseErrorBody, KeepsDetailsUnlessNull) {
  auto with = parse_error_body(
      429, R"({"error":{"code":"rate_limited","message":"slow down","details":{"retryAfter":7.5}}})");
  EXPECT_EQ(with.code, ApiErrorCode::rate_limited);
  EXPECT_EQ(with.message, "slow down");
  ASSERT_TRUE(with.details.has_value());
  ASSERT_NE(with.details->find("retryAfter"), nullptr);
  EXPECT_EQ(with.details->find("retryAfter")->as_number().f, 7.5);
  EXPECT_FALSE(
      parse_error_body(429, R"({"error":{"code":"rate_limited","details":null}})").details.has_value());
  EXPECT_EQ(parse_error_body(400, R"({"error":{"code":"x","message":3}})").message, "");
}

TEST_F(ClientTest, ServerWaitReachesTheCallerThroughDetails) {
  server_->add_fault(Fault{.kind = Fault::Kind::error,
                           .path = "/settings",
                           .status = 429,
                           .code = "rate_limited",
                           .retry_after = 12});
  auto answer = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ApiErrorCode::rate_limited);
  ASSERT_TRUE(answer.error().details.has_value());
  EXPECT_EQ(answer.error().details->find("retryAfter")->as_number().f, 12.0);
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  server_->add_fault(Fault{.kind = Fault::Kind::redirect,
                           .path = "/settings",
                           .status = 307,
                           .location = server_->address() + "api/device/v1/elsewhere"});
  auto answer = client_->send(Method::put, {"settings"}, {}, R"({"recordMode":"ask"})", false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code_text(), "http_307");
  EXPECT_EQ(count("/elsewhere"), 0u);
}

TEST_F(ClientTest, NoUsableAnswerIsNetwork) {
  server_->add_fault(Fault{.kind = Fault::Kind::drop, .path = "/settings", .status = 200});
  auto dropped = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, ApiErrorCode::network);
  EXPECT_EQ(dropped.error().status, 0);

  server_->add_fault(
      Fault{.kind = Fault::Kind::slow, .path = "/settings", .body = "{\"ok\":1}", .delay_ms = 200});
  auto impatient = ApiClient::create(client_->base(), "1", tokens_,
                                     Options{.request_timeout = std::chrono::milliseconds(300)});
  auto slow = impatient->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, ApiErrorCode::network);
  EXPECT_EQ(slow.error().message.find("127.0.0.1"), std::string::npos) << slow.error().message;

  impatient.reset();

  auto nobody = ApiClient::create(base_of("http://127.0.0.1:1/"), "1", tokens_);
  auto refused = nobody->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::network);
}

// Each request tells the shared reach whether the server answered: a refusal is an answer; no
// connection, a time-out and a gateway without its server are not.
TEST_F(ClientTest, EveryRequestTellsWhetherTheServerAnswered) {
  auto reach = std::make_shared<ServerReach>();
  auto client = ApiClient::create(client_->base(), "1", tokens_,
                                  Options{.request_timeout = std::chrono::milliseconds(300), .reach = reach});
  struct Case {
    const char* what;
    std::optional<Fault> fault;
    bool unreachable;
  };
  const Case cases[] = {
      {"answered", std::nullopt, false},
      {"dropped", Fault{.kind = Fault::Kind::drop, .path = "/settings", .status = 200}, true},
      {"refused with 404",
       Fault{.kind = Fault::Kind::error, .path = "/settings", .status = 404, .code = "not_found"}, false},
      {"timed out",
       Fault{.kind = Fault::Kind::slow, .path = "/settings", .body = "{\"ok\":1}", .delay_ms = 200}, true},
      {"a gateway without its server", Fault{.kind = Fault::Kind::error, .path = "/settings", .status = 502},
       true},
      {"overloaded, but there",
       Fault{.kind = Fault::Kind::error, .path = "/settings", .status = 503, .code = "unavailable"}, false},
  };
  for (const auto& c : cases) {
    if (c.fault) server_->add_fault(*c.fault);
    (void)client->send(Method::get, {"settings"}, {}, std::nullopt, false);
    EXPECT_EQ(reach->unreachable(), c.unreachable) << c.what;
  }
  auto nobody = ApiClient::create(base_of("http://127.0.0.1:1/"), "1", tokens_, Options{.reach = reach});
  (void)client->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(reach->unreachable());
  (void)nobody->send(Method::get, {"settings"}, {}, std::nullopt, false);
  EXPECT_TRUE(reach->unreachable());
}

TEST_F(ClientTest, AnswersAreCappedAtEightMebibytes) {
  server_->add_fault(Fault{.kind = Fault::Kind::answer,
                           .path = "/settings",
                           .status = 200,
                           .body = "{}",
                           .announce = kMaxAnswerBytes + 1});
  auto announced = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().code_text(), "bad_answer");
  EXPECT_EQ(announced.error().status, 200);

  server_->add_fault(Fault{.kind = Fault::Kind::answer,
                           .path = "/settings",
                           .status = 200,
                           .body = std::string(kMaxAnswerBytes + 1, ' '),
                           .chunked = true});
  auto delivered = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().code_text(), "bad_answer");

  server_->add_fault(Fault{.kind = Fault::Kind::answer,
                           .path = "/settings",
                           .status = 200,
                           .body = std::string(kMaxAnswerBytes, ' '),
                           .chunked = true});
  auto at_cap = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kMaxAnswerBytes);
}

TEST_F(ClientTest, PathSegmentsThatClimbAreRefusedBeforeSending) {
  for (std::string_view id : {".", "..", ""}) {
    auto answer = client_->send(Method::post, {"meetings", id, "finish"}, {}, "{}", false);
    ASSERT_FALSE(answer) << id;
    EXPECT_EQ(answer.error().code, ApiErrorCode::invalid);
    EXPECT_EQ(answer.error().status, 0);
  }
  EXPECT_EQ(count("/meetings"), 0u);
  auto url = endpoint_url(client_->base(), {"meetings", "recent"}, {{"limit", "0"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/api/device/v1/meetings/recent");
  EXPECT_EQ(url->query(), "limit=0");
}

TEST_F(ClientTest, PinnedCopySendsNothingForAnotherAccount) {
  auto mine = client_->pinned_to("u1");
  EXPECT_TRUE(mine->send(Method::get, {"settings"}, {}, std::nullopt, false));
  auto theirs = mine->pinned_to("u2");
  auto answer = theirs->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code_text(), "other_account");
  EXPECT_EQ(answer.error().message, "another account is signed in");
  EXPECT_EQ(count("/settings"), 1u);
}

TEST_F(ClientTest, TokensThatWouldBreakTheHeaderAreNotSent) {
  tokens_->token_ = "abc\r\nX-Injected: 1";
  auto answer = client_->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ApiErrorCode::unauthenticated);
  EXPECT_EQ(count("/settings"), 0u);
}

// --- the signed upload ---

std::filesystem::path write_piece(const std::filesystem::path& dir, const std::string& bytes) {
  auto path = dir / "piece.ogg";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST_F(ClientTest, UploadSendsThePieceToItsLink) {
  const std::string id = make_meeting();
  const std::string bytes = "OggS" + std::string(1000, 'x');
  // SHA-256 of the piece in standard base64, made independently of the code under test.
  const std::string sha = [&] {
    auto piece = write_piece(dir_, bytes);
    std::string cmd = "openssl dgst -sha256 -binary '" + piece.string() + "' | base64";
    std::string out(128, '\0');
    FILE* p = ::popen(cmd.c_str(), "r");
    out.resize(std::fread(out.data(), 1, out.size(), p));
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  auto link_text = client_->send(Method::post, {"meetings", id, "pieces", "upload-url"}, {},
                                 nlohmann::json{{"track", "mic"},
                                                {"n", 1},
                                                {"bytes", bytes.size()},
                                                {"sha256", sha},
                                                {"startOffsetMs", 0},
                                                {"durationMs", 1000}}
                                     .dump(),
                                 false);
  ASSERT_TRUE(link_text) << link_text.error().message;
  auto link = nlohmann::json::parse(*link_text);
  const std::map<std::string, std::string> headers = link["headers"];
  auto piece = write_piece(dir_, bytes);
  auto uploaded = client_->upload_to_link(link["url"].get<std::string>(), headers, piece);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  std::ifstream stored(dir_ / "server" / "meetings" / id / "pieces" / "mic-1.ogg", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), bytes);
  EXPECT_EQ(server_->received().back().headers.count("authorization"), 0u);

  // Same size, other bytes: the storage refuses the digest.
  auto changed = write_piece(dir_, "OggS" + std::string(1000, 'y'));
  auto refused = client_->upload_to_link(link["url"].get<std::string>(), headers, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::checksum_mismatch);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "storage answered HTTP 400");

  // An expired link is the storage's own code.
  server_->set_links_expired(true);
  auto old = nlohmann::json::parse(*client_->send(Method::post, {"meetings", id, "pieces", "upload-url"}, {},
                                                  nlohmann::json{{"track", "mic"},
                                                                 {"n", 2},
                                                                 {"bytes", bytes.size()},
                                                                 {"sha256", sha},
                                                                 {"startOffsetMs", 0},
                                                                 {"durationMs", 1}}
                                                      .dump(),
                                                  false));
  auto expired = client_->upload_to_link(old["url"].get<std::string>(), old["headers"], piece);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, ApiErrorCode::other_code("AccessDenied"));
  EXPECT_EQ(expired.error().status, 403);
}

TEST(Upload, SendsExactlyTheLinksHeaders) {
  WireServer wire("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  auto dir = temp_dir("exact");
  auto piece = write_piece(dir, std::string(1234, 'p'));
  auto client = ApiClient::create(base_of(wire.url()), "1.4.2", std::make_shared<FakeTokens>("secret-token"));
  auto done = client->upload_to_link(
      wire.url("/bucket/key?X-Sig=abc"),
      {{"Content-Length", "+1234"}, {"x-amz-meta-track", "mic"}, {"X-Empty", ""}}, piece);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(wire.request_line(), "PUT /bucket/key?X-Sig=abc HTTP/1.1");
  EXPECT_THAT(wire.header_lines(),
              ::testing::ElementsAre("Host: 127.0.0.1:" + std::to_string(wire.port()),
                                     "Content-Length: +1234", "X-Empty:", "x-amz-meta-track: mic"));
  EXPECT_EQ(wire.requests()[0].size() - wire.requests()[0].find("\r\n\r\n") - 4, 1234u);
  std::filesystem::remove_all(dir);
}

TEST(Upload, RefusesBadLinksBeforeSending) {
  WireServer wire("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  auto dir = temp_dir("refuse");
  auto piece = write_piece(dir, std::string(1234, 'p'));
  auto client = ApiClient::create(base_of(wire.url()), "1", std::make_shared<FakeTokens>("t"));
  using Headers = std::map<std::string, std::string>;
  struct Case {
    std::string url;
    Headers headers;
    std::filesystem::path file;
    std::string code;
  };
  const std::vector<Case> cases = {
      {wire.url("/k"), {{"x-other", "1"}}, piece, "piece_size_mismatch"},
      {wire.url("/k"), {{"content-length", " 1234"}}, piece, "piece_size_mismatch"},
      {wire.url("/k"), {{"content-length", "1234 "}}, piece, "piece_size_mismatch"},
      {wire.url("/k"), {{"content-length", "+"}}, piece, "piece_size_mismatch"},
      {wire.url("/k"), {{"content-length", "1235"}}, piece, "piece_size_mismatch"},
      {wire.url("/k"), {{"content-length", "99999999999999999999999"}}, piece, "piece_size_mismatch"},
      {"not a url", {{"content-length", "1234"}}, dir / "missing.ogg", "bad_link"},
      {wire.url("/k"), {{"content-length", "1234"}}, dir / "missing.ogg", "piece_unreadable"},
      {wire.url("/k"), {{"content-length", "1234"}, {"x-meta", "a\nb"}}, piece, "bad_link"},
      {wire.url("/k"), {{"content-length", "1234"}, {"bad name", "v"}}, piece, "bad_link"},
      {wire.url("/k"), {{"Content-Length", "1234"}, {"content-length", "1234"}}, piece, "bad_link"},
      {wire.url("/k"), {{"content-length", "1234"}, {"Authorization", "Bearer x"}}, piece, "bad_link"},
      {wire.url("/k"), {{"content-length", "1234"}, {"host", "elsewhere.test"}}, piece, "bad_link"},
      {"http://storage.example.test/k", {{"content-length", "1234"}}, piece, "bad_link"},
      {"ftp://127.0.0.1/k", {{"content-length", "1234"}}, piece, "bad_link"},
  };
  for (const auto& c : cases) {
    auto answer = client->upload_to_link(c.url, c.headers, c.file);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().code_text(), c.code) << c.url << " " << c.headers.begin()->second;
    EXPECT_EQ(answer.error().status, 0);
  }
  EXPECT_TRUE(wire.requests().empty());
  std::filesystem::remove_all(dir);
}

TEST(Upload, StorageCodesMapFromTheXmlBody) {
  struct Case {
    std::string status_line;
    std::string body;
    std::string code;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"400 Bad Request", "<Error><Code>BadDigest</Code></Error>", "checksum_mismatch", 400},
      {"400 Bad Request", "<Error><Code>XAmzContentSHA256Mismatch</Code></Error>", "checksum_mismatch", 400},
      {"400 Bad Request", "<Error><Code>EntityTooLarge</Code></Error>", "too_large", 400},
      {"403 Forbidden", "<Error><Code>  SignatureDoesNotMatch \n</Code></Error>", "SignatureDoesNotMatch",
       403},
      {"403 Forbidden", "<Error><Code>baddigest</Code></Error>", "baddigest", 403},
      {"403 Forbidden", "<Error><Code></Code></Error>", "", 403},
      {"500 Internal Server Error", "", "http_500", 500},
      {"503 Slow Down", "<Code>unterminated", "http_503", 503},
  };
  auto dir = temp_dir("storage");
  auto piece = write_piece(dir, "abc");
  for (const auto& c : cases) {
    WireServer wire("HTTP/1.1 " + c.status_line + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + c.body);
    auto client = ApiClient::create(base_of(wire.url()), "1", std::make_shared<FakeTokens>("t"));
    auto answer = client->upload_to_link(wire.url("/k"), {{"content-length", "3"}}, piece);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().code_text(), c.code) << c.body;
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_EQ(answer.error().message, "storage answered HTTP " + std::to_string(c.status));
  }
  std::filesystem::remove_all(dir);
}

// --- HTTPS with a certificate made here ---

TEST(Https, ClientAndUploadTrustTheGivenCertificate) {
  auto dir = temp_dir("https");
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  DevServer server(devserver::Options{.data_dir = dir / "server", .cert_file = cert, .key_file = key});
  ASSERT_EQ(server.start(), std::nullopt);
  ASSERT_EQ(server.address().rfind("https://", 0), 0u);
  auto tokens = std::make_shared<FakeTokens>(server.sign_in("u1").access_token);

  auto untrusting = ApiClient::create(base_of(server.address()), "1", tokens);
  auto refused = untrusting->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::network);

  auto client = ApiClient::create(base_of(server.address()), "1", tokens, Options{.ca_file = cert});
  auto settings = client->send(Method::get, {"settings"}, {}, std::nullopt, false);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(nlohmann::json::parse(*settings)["recordMode"], "auto");
  client.reset();
  untrusting.reset();
  server.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::api::client
