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
  EXPECT_EQ(base.with_segments({"meetings", ".", "..", "x"}).text(),
            "https://h.test/api/device/v1/meetings/x");
  EXPECT_EQ(base.with_segments({"meetings", "recent"}).with_query({{"limit", "5"}}).text(),
            "https://h.test/api/device/v1/meetings/recent?limit=5");
}

// What the encoders write is what the URL holds, escapes in upper case, whatever is rebuilt after.
TEST(Segments, EscapesStayAsTheEncodersWroteThem) {
  auto base = *Url::parse("https://h.test/api/device/v1#top");
  struct Case {
    Url url;
    std::string_view want;
  };
  const Case cases[] = {
      {base.with_segments({"meetings", "a/b?c#d", "finish"}),
       "https://h.test/api/device/v1/meetings/a%2Fb%3Fc%23d/finish#top"},
      {base.with_segments({"m", "%2e%2E", "caf\xc3\xa9 1"}),
       "https://h.test/api/device/v1/m/%252e%252E/caf%C3%A9%201#top"},
      {base.with_query({{"a b", "c&d=e"}}), "https://h.test/api/device/v1?a+b=c%26d%3De#top"},
      {base.with_query({{"r", "http://127.0.0.1:4000/callback"}}).with_segments({"x"}),
       "https://h.test/api/device/v1/x?r=http%3A%2F%2F127.0.0.1%3A4000%2Fcallback#top"},
      {Url::parse("https://h.test/a%2Fb?q=%3A")->with_segments({"c"}).without_query_and_fragment(),
       "https://h.test/a%2Fb/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.text(), c.want);
  EXPECT_EQ(base.with_query({{"a b", "c&d=e"}}).query(), "a+b=c%26d%3De");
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

namespace velmor::endpoints {
namespace {

TEST(UrlJoin, ResolvesReferencesAgainstTheAddress) {
  const auto base = *Url::parse("https://app.example.com/a/b");
  EXPECT_EQ(base.join("/settings")->text(), "https://app.example.com/settings");
  EXPECT_EQ(base.join("c?x=1")->text(), "https://app.example.com/a/c?x=1");
  EXPECT_EQ(base.join("//other.example/p")->host(), "other.example");
  EXPECT_EQ(base.join("http://x.example/")->scheme(), "http");
}

}  // namespace
}  // namespace velmor::endpoints
