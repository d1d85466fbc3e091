#include <gio/gio.h>

#include <cstring>

#include "platform/tray.h"

namespace velmor::platform {
namespace {

// The portal answers 1 for dark, 2 for light, 0 for no preference. No preference is the
// desktop's stock look, which is light: only an explicit dark choice is dark.
std::optional<bool> portal_light() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "ReadOne",
                                  g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 800, nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return std::nullopt;
  std::optional<bool> light;
  GVariant* inner = nullptr;
  g_variant_get(answer, "(v)", &inner);
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(inner);
    if (scheme == 0 || scheme == 2) light = true;
    if (scheme == 1) light = false;
  }
  if (inner) g_variant_unref(inner);
  g_variant_unref(answer);
  return light;
}

// The interface settings, made once and kept for the run: the look is read every few seconds,
// and a settings object made for each read set up and tore down its watch on the settings
// store each time, waking the store and the bus thread for nothing. Null when this desktop
// has no such key.
GSettings* interface_settings() {
  static GSettings* const settings = []() -> GSettings* {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return nullptr;
    const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_key) return nullptr;
    return g_settings_new("org.gnome.desktop.interface");
  }();
  return settings;
}

std::optional<bool> gnome_light() {
  GSettings* settings = interface_settings();
  if (!settings) return std::nullopt;
  // "default" is the stock light look; only "prefer-dark" asks for dark.
  gchar* value = g_settings_get_string(settings, "color-scheme");
  std::optional<bool> light;
  if (value) light = std::strcmp(value, "prefer-dark") != 0;
  g_free(value);
  return light;
}

}  // namespace

bool light_taskbar() {
  if (auto light = portal_light()) return *light;
  if (auto light = gnome_light()) return *light;
  return false;
}

}  // namespace velmor::platform
