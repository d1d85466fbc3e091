#include "tests/e2e/lib/keyring.h"

#include <gio/gio.h>

#include <cstring>

namespace velmor::e2e {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

std::string take(GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

struct Bus {
  GDBusConnection* bus = nullptr;
  std::string why;
  Bus() {
    GError* error = nullptr;
    // A connection of its own: a Secret Service session lives as long as its connection.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      why = take(error);
      return;
    }
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) why = take(error);
  }
  ~Bus() {
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 std::string* failed) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, kBusName, path, interface, method, args, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (!answer) *failed = take(error);
    return answer;
  }
};

}  // namespace

std::string lock_keyring() {
  Bus bus;
  if (!bus.bus) return bus.why;
  std::string why;
  const gchar* paths[] = {kLogin};
  GVariant* answer = bus.call(kServicePath, "org.freedesktop.Secret.Service", "Lock",
                              g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), &why);
  if (answer) g_variant_unref(answer);
  return why;
}

std::string unlock_keyring(const std::string& password) {
  Bus bus;
  if (!bus.bus) return bus.why;
  std::string why;
  GVariant* opened = bus.call(kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")), &why);
  if (!opened) return why;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GVariant* answer =
      bus.call(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
               "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret), &why);
  if (answer) g_variant_unref(answer);
  g_variant_unref(output);
  g_variant_unref(opened);
  return why;
}

std::optional<bool> keyring_locked() {
  Bus bus;
  if (!bus.bus) return std::nullopt;
  std::string why;
  GVariant* answer = bus.call(kLogin, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), &why);
  if (!answer) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  const bool locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  return locked;
}

}  // namespace velmor::e2e
