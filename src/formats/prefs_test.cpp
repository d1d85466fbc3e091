#include "formats/prefs.h"

#include <gtest/gtest.h>

namespace velmor::formats {
namespace {

TEST(LocalPrefsRecord, AppearanceTakesAnyValue) {
  struct Case {
    const char* json;
    Appearance want;
  };
  for (auto [json, want] : {Case{R"({"appearance": "dark"})", Appearance::dark},
                            {R"({"appearance": "light"})", Appearance::light},
                            {R"({"appearance": "Dark"})", Appearance::system},
                            {R"({"appearance": 5})", Appearance::system},
                            {R"({"appearance": null})", Appearance::system},
                            {R"({"appearance": {"a": [1]}})", Appearance::system},
                            {R"({})", Appearance::system}}) {
    auto prefs = read_record<LocalPrefs>(std::string_view(json));
    ASSERT_TRUE(prefs) << json << ": " << prefs.error().text();
    EXPECT_EQ(prefs->appearance.value, want) << json;
  }
  EXPECT_FALSE(read_record<LocalPrefs>(std::string_view(R"({"appearance": [1,})")));
}

TEST(LocalPrefsRecord, RefusesWhatItsKindsDoNotAllow) {
  for (const char* json : {R"({"startAtSignIn": null})", R"({"seenApps": null})", R"({"badgePosition": [10]})",
                           R"({"badgePosition": [10, 20, 30]})", R"({"badgePosition": [10.5, 20]})",
                           R"({"badgePosition": [1, 2147483648]})", R"({"seenApps": [{"appId": "zoom"}]})",
                           R"({"lastAccount": {"userId": "u", "name": "n", "locale": "en", "workspaceId": "w",
                               "workspaceName": "W", "role": "owner", "deviceId": "d"}})",
                           R"({"installId": "a", "installId": "b"})"}) {
    EXPECT_FALSE(read_record<LocalPrefs>(std::string_view(json))) << json;
  }
  auto missing = read_record<LocalPrefs>(std::string_view(R"({"seenApps": [{"appId": "zoom"}]})"));
  EXPECT_EQ(missing.error().message, "missing field `name`");
}

TEST(LocalPrefsRecord, ReadsNegativePositionsAndArrayForm) {
  auto prefs = read_record<LocalPrefs>(std::string_view(R"({"badgePosition": [-1280, 40]})"));
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->badge_position, (std::array<std::int32_t, 2>{-1280, 40}));
  auto array_form = read_record<LocalPrefs>(std::string_view(R"(["id", "mic-1", false])"));
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->install_id, "id");
  EXPECT_EQ(array_form->mic_device_id, "mic-1");
  EXPECT_FALSE(array_form->start_at_sign_in);
  EXPECT_EQ(array_form->appearance.value, Appearance::system);
}

TEST(LocalPrefsRecord, WritesEveryKeyInOrderAndRoundTrips) {
  LocalPrefs prefs;
  prefs.install_id = "0f0e0d0c-0000-4000-8000-000000000000";
  prefs.badge_position = std::array<std::int32_t, 2>{-5, 7};
  prefs.seen_apps = {{"zoom", "Zoom"}};
  prefs.last_account = StoredAccount{"u1", "Lina", "lina@example.com", "ar", "w1", "Team", "owner", "d1"};
  prefs.appearance.value = Appearance::dark;
  CachedSettings cached;
  cached.user_id = "u1";
  cached.settings.record_mode = RecordMode::ask;
  cached.settings.server_time = UtcTime(std::chrono::seconds(1'741'943'702));
  prefs.last_settings = cached;
  const std::string text = write_pretty(prefs);
  EXPECT_TRUE(text.starts_with("{\n  \"installId\": \"0f0e0d0c-0000-4000-8000-000000000000\",\n  \"micDeviceId\": null,\n")) << text;
  EXPECT_NE(text.find("\"badgePosition\": [\n    -5,\n    7\n  ]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"lastSettings\": {\n    \"userId\": \"u1\",\n    \"settings\": {"), std::string::npos)
      << text;
  auto back = read_record<LocalPrefs>(std::string_view(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, prefs);
  EXPECT_EQ(write_pretty(*back), text);
}

}  // namespace
}  // namespace velmor::formats
