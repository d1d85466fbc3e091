// The HTTP layer against a loopback peer that drops a kept connection when the next request
// arrives on it, and over HTTPS against the development server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/http.h"
#include "api/testing/test_certificate.h"
#include "api/testing/wire_server.h"
#include "tools/devserver/devserver.h"

namespace velmor::api::http {
namespace {

using testing::WireServer;

// A request that died on a reused connection fails and goes out no second time: the server may
// have acted on it, and only the caller knows whether it may be sent again.
TEST(Http, ARequestOnAConnectionThatDiedIsNotSentAgain) {
  struct Case {
    const char* name;
    Method method;
    std::optional<std::string_view> body;
  };
  for (const auto& c : {Case{"post", Method::post, R"({"n":1})"}, Case{"put", Method::put, "piece bytes"},
                        Case{"get", Method::get, std::nullopt}}) {
    WireServer wire("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, true);
    Client client;
    Request request;
    request.method = c.method;
    request.url = wire.url("/v1/meetings");
    request.body = c.body;
    request.timeout = std::chrono::seconds(10);

    const Exchange first = client.perform(request);
    ASSERT_TRUE(first.complete) << c.name << ": " << first.failure;
    EXPECT_EQ(first.status, 200) << c.name;

    const Exchange second = client.perform(request);
    EXPECT_FALSE(second.complete) << c.name;
    EXPECT_FALSE(second.head_received) << c.name;
    EXPECT_FALSE(second.failure.empty()) << c.name;
    EXPECT_EQ(wire.requests().size(), 2u) << c.name << ": the dropped request went out again";
  }
}

// Every TLS connection of the program trusts one store read once from its bundle: a client of
// its own (and so a connection of its own) for each request here, and the bundle read again only
// once its file changed. A bundle that cannot be read fails as libcurl's own reading failed, and
// the system's store, which does not hold the test certificate, refuses the server.
TEST(Http, TlsConnectionsShareOneTrustStoreReadOnce) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmor-http-trust-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto cert = testing::make_test_certificate(dir);
  ASSERT_FALSE(cert.cert.empty());
  devserver::DevServer server(testing::https_server_options(dir / "server", cert));
  ASSERT_EQ(server.start(), std::nullopt);
  Request health;
  health.url = server.address() + "api/health";
  auto get = [&](const std::string& ca_file) {
    return Client(ClientOptions{.ca_file = ca_file}).perform(health);
  };

  const std::uint64_t before = trust_stores_built();
  for (int i = 0; i < 3; ++i) {
    const Exchange answer = get(cert.cert.string());
    ASSERT_TRUE(answer.complete) << "request " << i << ": " << answer.failure;
    EXPECT_EQ(answer.status, 200) << "request " << i;
  }
  EXPECT_EQ(trust_stores_built() - before, 1u);

  std::filesystem::last_write_time(cert.cert,
                                   std::filesystem::last_write_time(cert.cert) + std::chrono::seconds(2));
  const Exchange changed = get(cert.cert.string());
  EXPECT_EQ(changed.status, 200) << changed.failure;
  EXPECT_EQ(trust_stores_built() - before, 2u);

  const Exchange missing = get((dir / "no-such-bundle.pem").string());
  EXPECT_FALSE(missing.complete);
  EXPECT_EQ(missing.failure, curl_easy_strerror(CURLE_SSL_CACERT_BADFILE));

  EXPECT_FALSE(missing.certificate_failed);

  const Exchange untrusted = get("");
  EXPECT_FALSE(untrusted.complete);
  EXPECT_EQ(untrusted.failure, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_TRUE(untrusted.certificate_failed);

  // Trusted, but made out to another name than the one asked for.
  Request by_name = health;
  by_name.url = "https://localhost:" + std::to_string(server.port()) + "/api/health";
  const Exchange wrong_name = Client(ClientOptions{.ca_file = cert.cert.string()}).perform(by_name);
  EXPECT_FALSE(wrong_name.complete);
  EXPECT_TRUE(wrong_name.certificate_failed) << wrong_name.failure;
  EXPECT_FALSE(Client().perform(Request{.url = "http://127.0.0.1:1/"}).certificate_failed);
  server.stop();
  std::filesystem::remove_all(dir);
}

// A kept HTTPS connection the server closed while it was idle is not used again: the request goes
// out once, on a new connection, and gets its answer. (The server's close comes as a TLS alert
// before the end of the stream, which libcurl alone takes for a live connection.)
TEST(Http, AnIdleConnectionTheServerClosedIsNotReused) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmor-http-idle-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto cert = testing::make_test_certificate(dir);
  ASSERT_FALSE(cert.cert.empty());
  devserver::DevServer server(testing::https_server_options(dir / "server", cert));
  ASSERT_EQ(server.start(), std::nullopt);
  Client client(ClientOptions{.ca_file = cert.cert.string()});
  Request request;
  request.method = Method::post;
  request.url = server.address() + "__devserver/sign-in";
  request.headers = {"Content-Type: application/json"};
  request.body = R"({"userId":"u1"})";

  ASSERT_EQ(client.perform(request).status, 200);
  // The devserver lets a connection idle for two seconds before it closes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3'000));
  server.clear_received();
  const Exchange again = client.perform(request);
  EXPECT_TRUE(again.complete) << again.failure;
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(server.received().size(), 1u);
  server.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::api::http
