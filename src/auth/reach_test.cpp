#include "auth/reach.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing/test_certificate.h"
#include "api/testing/wire_server.h"
#include "tools/devserver/devserver.h"
#include "util/testing/log_lines.h"

namespace velmor::auth::reach {
namespace {

using devserver::Fault;

constexpr std::string_view kReachLog = "velmor_desktop_lib::auth::reach";

endpoints::Url url(const std::string& text) { return *endpoints::Url::parse(text); }

TEST(HealthUrl, DropsQueryAndFragment) {
  EXPECT_EQ(health_url(url("https://app.example.test/?x=1#f")).text(), "https://app.example.test/api/health");
  EXPECT_EQ(health_url(url("https://app.example.test/web?x=1")).text(),
            "https://app.example.test/web/api/health");
}

TEST(ParseHealth, OnlyAnExactHealthyAnswer) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    bool want;
  };
  for (const auto& c : {Case{200, R"({"ok":true,"release":"2026.1"})", true},
                        {200, R"( {"release":"","extra":[1],"ok":true} )", true},
                        {200, R"({"ok":true})", false},
                        {200, R"({"ok":"true","release":"r"})", false},
                        {200, R"({"ok":1,"release":"r"})", false},
                        {200, R"({"ok":true,"release":5})", false},
                        {200, R"({"ok":false,"release":"r"})", false},
                        {200, R"([true])", false},
                        {200, "<html>", false},
                        {201, R"({"ok":true,"release":"r"})", false},
                        {301, R"({"ok":true,"release":"r"})", false}}) {
    EXPECT_EQ(parse_health(c.status, c.body), c.want) << c.status << " " << c.body;
  }
}

class ReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmor-reach-" + std::to_string(::getpid()));
    server_ = std::make_unique<devserver::DevServer>(devserver::Options{dir_});
    ASSERT_EQ(server_->start(), std::nullopt);
  }
  void TearDown() override {
    server_->stop();
    std::filesystem::remove_all(dir_);
  }
  Fault health(Fault fault) {
    fault.path = "/api/health";
    return fault;
  }

  std::filesystem::path dir_;
  std::unique_ptr<devserver::DevServer> server_;
  velmor::testing::LogLines log_;
};

TEST_F(ReachTest, HealthyServerAnswersTrueWithOnlyAnAcceptHeader) {
  EXPECT_TRUE(check(http_client(std::chrono::seconds(6)), url(server_->address() + "?from=tray")));
  auto got = server_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/health");
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[0].headers.find("accept")->second, "application/json");
  for (const char* name : {"authorization", "x-device-time", "x-app-version", "user-agent"})
    EXPECT_EQ(got[0].headers.count(name), 0u) << name;
  EXPECT_TRUE(log_.lines(kReachLog).empty());
}

TEST_F(ReachTest, AnswerSizeLimits) {
  const auto client = http_client(std::chrono::seconds(6));
  // Announced too long, body never sent: refused at the head, long before the limit.
  server_->add_fault(
      health(Fault{.kind = Fault::Kind::answer, .status = 200, .body = "{", .announce = 5000}));
  // (The log line below tells a refusal at the head from a read that ran out of time.)
  EXPECT_FALSE(check(client, url(server_->address())));

  const std::string healthy = R"({"ok":true,"release":"r"})";
  server_->add_fault(health(Fault{.kind = Fault::Kind::answer,
                                  .status = 200,
                                  .body = healthy + std::string(4097 - healthy.size(), ' '),
                                  .chunked = true}));
  EXPECT_FALSE(check(client, url(server_->address())));

  server_->add_fault(health(Fault{.kind = Fault::Kind::answer,
                                  .status = 200,
                                  .body = healthy + std::string(4096 - healthy.size(), ' '),
                                  .chunked = true}));
  EXPECT_TRUE(check(client, url(server_->address())));

  EXPECT_THAT(log_.lines(kReachLog),
              ::testing::ElementsAre("the server's health answer is too long to be Velmor's (200)",
                                     "the server's health answer is too long to be Velmor's (200)"));
}

TEST_F(ReachTest, FailuresAreFalseWithOneLine) {
  const auto client = http_client(std::chrono::milliseconds(600));
  server_->add_fault(health(
      Fault{.kind = Fault::Kind::redirect, .status = 301, .location = server_->address() + "api/health"}));
  EXPECT_FALSE(check(client, url(server_->address())));
  server_->add_fault(
      health(Fault{.kind = Fault::Kind::answer, .status = 201, .body = R"({"ok":true,"release":"r"})"}));
  EXPECT_FALSE(check(client, url(server_->address())));
  server_->add_fault(
      health(Fault{.kind = Fault::Kind::slow, .body = R"({"ok":true,"release":"r"})", .delay_ms = 200}));
  EXPECT_FALSE(check(client, url(server_->address())));
  EXPECT_EQ(server_->received().size(), 3u);  // the redirect was not followed

  api::testing::WireServer silent("", /*never_answer=*/true);
  EXPECT_FALSE(check(client, url(silent.url())));
  EXPECT_FALSE(check(client, url("http://127.0.0.1:1/")));
  EXPECT_THAT(log_.lines(kReachLog),
              ::testing::ElementsAre("the server did not answer as Velmor's health (301)",
                                     "the server did not answer as Velmor's health (201)",
                                     "the server's health answer could not be read (200)",
                                     "the server's health could not be read: timed out",
                                     "the server's health could not be read: no answer"));
}

// A certificate that is not accepted is named in the log, not taken for a server that is down:
// one nobody here trusts, and a trusted one made out to another name.
TEST(ReachCertificate, ARefusedCertificateIsNamedInTheLog) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmor-reach-tls-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto cert = api::testing::make_test_certificate(dir);
  ASSERT_FALSE(cert.cert.empty());
  devserver::DevServer server(api::testing::https_server_options(dir / "server", cert));
  ASSERT_EQ(server.start(), std::nullopt);
  velmor::testing::LogLines log;
  EXPECT_FALSE(check(http_client(std::chrono::seconds(6)), url(server.address())));
  EXPECT_FALSE(check(http_client(std::chrono::seconds(6), cert.cert.string()),
                     url("https://localhost:" + std::to_string(server.port()) + "/")));
  EXPECT_TRUE(check(http_client(std::chrono::seconds(6), cert.cert.string()), url(server.address())));
  EXPECT_THAT(log.lines(kReachLog),
              ::testing::ElementsAre(
                  "the server's health could not be read: the server's certificate could not be verified",
                  "the server's health could not be read: the server's certificate could not be verified"));
  server.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::auth::reach
