// The HTTP layer against a loopback peer that drops a kept connection when the next request
// arrives on it.
#include <gtest/gtest.h>

#include "api/http.h"
#include "api/testing/wire_server.h"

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

}  // namespace
}  // namespace velmor::api::http
