#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/tray.h"

namespace velmor::platform {
namespace {

// The GNOME setting in a memory backend, with no session bus (so no portal) in the way.
TEST(LightTaskbar, FollowsTheGnomeColourSchemeWhereOnlyPreferDarkIsDark) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmor-test-bus", 1);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema || !g_settings_schema_has_key(schema, "color-scheme")) {
    if (schema) g_settings_schema_unref(schema);
    GTEST_SKIP() << "the GNOME interface schema is not installed";
  }
  g_settings_schema_unref(schema);

  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  struct Case {
    const char* scheme;
    bool light;
  };
  for (auto [scheme, light] : {Case{"default", true}, {"prefer-light", true}, {"prefer-dark", false}}) {
    ASSERT_TRUE(g_settings_set_string(settings, "color-scheme", scheme)) << scheme;
    EXPECT_EQ(light_taskbar(), light) << scheme;
  }
  g_object_unref(settings);
}

}  // namespace
}  // namespace velmor::platform
