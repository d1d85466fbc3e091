#include "ipc/website.h"

#include <gtest/gtest.h>

namespace velmor::ipc {
namespace {

TEST(WebsitePageUrl, OnlyPagesOfTheWebAppOpen) {
  const auto web_app = *endpoints::Url::parse("https://app.example.com/");
  struct Case {
    std::string_view path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/settings", "https://app.example.com/settings"},
      {"/", "https://app.example.com/"},
      {"/meetings/m-1?tab=notes#top", "https://app.example.com/meetings/m-1?tab=notes#top"},
      {"", std::nullopt},
      {"settings", std::nullopt},
      {"//x", std::nullopt},
      {"//evil.example/settings", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/..", std::nullopt},
      {"/p?q=a:b", std::nullopt},
      {"/javascript:alert(1)", std::nullopt},
      // Escaped, as the address parser reads them.
      {"/a/%2e%2e/b", std::nullopt},
      {"/%2E%2e/settings", std::nullopt},
      {"/a/.%2e", std::nullopt},
      {"/%2fevil.example", std::nullopt},
      {"/a%5Cb", std::nullopt},
      {"/p?q=a%3Ab", std::nullopt},
      {"/meetings/a%20b", "https://app.example.com/meetings/a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(website_page_url(web_app, c.path), c.want) << "path " << c.path;
}

TEST(WebsitePageUrl, AWebAppUnderAPathJoinsAtItsRoot) {
  const auto web_app = *endpoints::Url::parse("http://127.0.0.1:47800/app/");
  EXPECT_EQ(website_page_url(web_app, "/settings"), "http://127.0.0.1:47800/settings");
}

}  // namespace
}  // namespace velmor::ipc
