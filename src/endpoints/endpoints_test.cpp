#include "endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace velmor::endpoints {
namespace {

TEST(ParseAddress, AcceptsOnlyAbsoluteHttpAndHttps) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  for (const auto& [text, want] : {
           Case{"  https://app.example.test  ", "https://app.example.test/"},
           {"\thttp://127.0.0.1:47800/\n", "http://127.0.0.1:47800/"},
           {"ftp://app.example.test/", std::nullopt},
           {"app.example.test", std::nullopt},
           {"HTTPS://app.example.test/x", "https://app.example.test/x"},
           {"", std::nullopt},
           {"https://", std::nullopt},
       }) {
    auto url = parse_address(text);
    ASSERT_EQ(url.has_value(), want.has_value()) << text;
    if (url) {
      EXPECT_EQ(url->text(), *want) << text;
    }
  }
}

TEST(ApiBase, AppendsTheThreeSegments) {
  EXPECT_EQ(api_base(*parse_address("https://app.example.test")).text(),
            "https://app.example.test/api/device/v1");
  EXPECT_EQ(api_base(*parse_address("https://app.example.test/velmor")).text(),
            "https://app.example.test/velmor/api/device/v1");
  EXPECT_EQ(default_address().text(), api_base(server_address()).text());
}

TEST(Segments, StayOneSegmentAndNeverClimb) {
  auto base = *Url::parse("https://h.test/api/device/v1");
  EXPECT_EQ(base.with_segments({"meetings", "a/b?c#d", "finish"}).text(),
            "https://h.test/api/device/v1/meetings/a%2fb%3fc%23d/finish");
  EXPECT_EQ(base.with_segments({"meetings", ".", "..", "x"}).text(),
            "https://h.test/api/device/v1/meetings/x");
  EXPECT_EQ(base.with_segments({"m", "%2e%2E", "caf\xc3\xa9 1"}).text(),
            "https://h.test/api/device/v1/m/%252e%252E/caf%c3%a9%201");
  EXPECT_EQ(base.with_segments({"meetings", "recent"}).with_query({{"limit", "5"}}).text(),
            "https://h.test/api/device/v1/meetings/recent?limit=5");
  EXPECT_EQ(base.with_query({{"a b", "c&d=e"}}).query(), "a+b=c%26d%3de");
}

TEST(Url, QueryAndFragmentCanBeDropped) {
  auto url = *Url::parse("https://h.test/app?x=1#top");
  EXPECT_EQ(url.without_query_and_fragment().with_segments({"api", "health"}).text(),
            "https://h.test/app/api/health");
}

TEST(Url, LoopbackIsAnAddressNotAName) {
  for (auto [text, want] : {std::pair{"http://127.0.0.1:8/", true},
                            {"http://127.9.0.3/", true},
                            {"http://[::1]:9/", true},
                            {"http://localhost/", false},
                            {"http://128.0.0.1/", false},
                            {"http://[::2]/", false},
                            {"http://127.0.0.1.example.test/", false}}) {
    EXPECT_EQ(Url::parse(text)->is_loopback_address(), want) << text;
  }
}

}  // namespace
}  // namespace velmor::endpoints
