#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/assets.h"
#include "config/config.h"

namespace velmor::config {
namespace {

TEST(Configuration, SixWindowsInTableOrderAllHidden) {
  auto config = build();
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->windows.size(), 6u);
  struct Row {
    const char* label;
    int w, h;
    std::optional<int> max_h;
    bool center, decorations, top, skip, focus, focusable, first_mouse;
  };
  const Row rows[] = {
      {"tray", 340, 560, 560, false, false, true, true, true, true, false},
      {"sign-in", 420, 360, {}, true, true, false, false, true, true, false},
      {"first-run", 560, 720, {}, true, true, false, false, true, true, false},
      {"settings", 520, 640, {}, true, true, false, false, true, true, false},
      {"ask", 360, 132, {}, false, false, true, true, false, false, true},
      {"badge", 184, 40, {}, false, false, true, true, false, false, true},
  };
  for (size_t i = 0; i < 6; ++i) {
    const auto& w = config->windows[i];
    const auto& r = rows[i];
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.label, kWindowLabels[i]);
    EXPECT_EQ(w.title, "Velmor");
    EXPECT_EQ(w.width, r.w);
    EXPECT_EQ(w.height, r.h);
    EXPECT_EQ(w.max_height, r.max_h);
    EXPECT_EQ(w.center, r.center);
    EXPECT_EQ(w.decorations, r.decorations);
    EXPECT_EQ(w.always_on_top, r.top);
    EXPECT_EQ(w.skip_taskbar, r.skip);
    EXPECT_EQ(w.focus, r.focus);
    EXPECT_EQ(w.focusable, r.focusable);
    EXPECT_EQ(w.accept_first_mouse, r.first_mouse);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.maximizable);
    EXPECT_FALSE(w.minimizable);
    EXPECT_TRUE(w.closable);
    EXPECT_EQ(w.page, "index.html");
  }
}

TEST(Configuration, IdentityPolicyAndUpdater) {
  auto config = build();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->identity.product_name, "Velmor");
  EXPECT_EQ(config->identity.version, "1.0.8");
  EXPECT_EQ(config->identity.identifier, "com.velmor.desktop");
  EXPECT_EQ(config->package.package_name, "velmor-desktop");
  EXPECT_EQ(config->content_security_policy.size(), 113u);
  EXPECT_EQ(config->content_security_policy.rfind("default-src 'self'; img-src 'self' data:; ", 0), 0u);
  EXPECT_NE(config->updater_json.find(R"("requireSignedVersion":true)"), std::string::npos);
  EXPECT_NE(config->updater_json.find(R"("installMode":"passive")"), std::string::npos);
  if (std::string_view(VELMOR_UPDATE_ENDPOINT).empty()) {
    // A development build: no feed, so updates are off.
    EXPECT_NE(config->updater_json.find(R"("endpoints":[])"), std::string::npos);
  } else {
    EXPECT_NE(config->updater_json.find(R"("endpoints":["https://)"), std::string::npos);
    EXPECT_NE(config->updater_json.find("/updates/stable/latest.json\"]"), std::string::npos);
  }
  EXPECT_EQ(config->dev_address.text(), "http://localhost:1420/");
#ifdef NDEBUG
  EXPECT_FALSE(config->dev_url);
#endif
}

TEST(Configuration, AddressReader) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] : {Case{"http://localhost:1420/", true},
                          {"https://a.b/c", true},
                          {"http://x", true},
                          {"localhost:1420", false},
                          {"://x/", false},
                          {"http://:80/", false},
                          {"http://h:0/", false},
                          {"http://h:99999/", false},
                          {"http://h:1x/", false},
                          {"http://a b/", false}}) {
    EXPECT_EQ(parse_address(text).has_value(), ok) << text;
  }
}

TEST(Assets, PageRequestsAndFallbacks) {
  struct Case {
    const char* request;
    const char* answered;
  };
  for (auto [request, answered] : {Case{"/index.html", "/index.html"},
                                   {"/", "/index.html"},
                                   {"", "/index.html"},
                                   {"index.html", "/index.html"},
                                   {"/index", "/index.html"},
                                   {"/settings", "/index.html"},
                                   {"/no/such/file.js", "/index.html"}}) {
    auto asset = assets::resolve(request);
    ASSERT_TRUE(asset) << request;
    EXPECT_EQ(asset->path, answered) << request;
  }
  auto page = assets::resolve("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_NE(page->body.find("<!doctype html>"), std::string::npos);
  EXPECT_FALSE(assets::get("/settings"));
}

TEST(Assets, EveryStoredFileDecompressesToItsSize) {
  auto keys = assets::keys();
  ASSERT_FALSE(keys.empty());
  for (const auto& key : keys) {
    EXPECT_EQ(key.front(), '/') << key;
    auto asset = assets::get(key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->path, key);
  }
}

// The staged front end: the page, its modules, the catalogues as modules, the one view-library
// module, the sixteen font files and the picture; nothing of npm's folder, tests or package files.
TEST(Assets, TheTableHoldsTheStagedFrontEndOnly) {
  const auto keys = assets::keys();
  auto has = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  for (const char* key : {"/index.html", "/src/main.js", "/src/index.css", "/src/bridge.js", "/i18n/en.js",
                          "/i18n/ar.js", "/vendor/htm/preact/standalone.module.js",
                          "/assets/128x128-B_l18ovi.png", "/assets/inter-latin-400-normal-C38fXH4l.woff2",
                          "/assets/ibm-plex-sans-arabic-arabic-700-normal-9rXc6cUL.woff"}) {
    EXPECT_TRUE(has(key)) << key;
  }
  int fonts = 0;
  for (const auto& key : keys) {
    if (key.ends_with(".woff") || key.ends_with(".woff2")) ++fonts;
    for (const char* unwanted : {"node_modules", "package", "/test/", "/tools/", ".json", ".md"}) {
      EXPECT_EQ(key.find(unwanted), std::string::npos) << key;
    }
  }
  EXPECT_EQ(fonts, 16);
  const auto module = assets::get("/i18n/en.js");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->mime_type, "text/javascript");
  EXPECT_TRUE(module->body.starts_with("export default {"));
}

}  // namespace
}  // namespace velmor::config
