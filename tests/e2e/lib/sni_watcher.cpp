#include "tests/e2e/lib/sni_watcher.h"

#include <cstring>
#include <thread>

namespace velmor::e2e {

SniWatcher::~SniWatcher() { stop(); }

void SniWatcher::stop() {
  if (!bus_) return;
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  object_ = 0;
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  bus_ = nullptr;
}

void SniWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer data) {
  auto* self = static_cast<SniWatcher*>(data);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    self->item_service_ = service ? service : "";
    self->item_sender_ = sender ? sender : "";
    ++self->registrations_;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* SniWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

bool SniWatcher::start(const std::string& address) {
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus_) return false;
  static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      </interface></node>)";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  GVariant* owned = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!owned) return false;
  g_variant_unref(owned);
  return object_ != 0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool SniWatcher::activate() const {
  if (!bus_ || item_sender_.empty()) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus_, item_sender_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
      g_variant_new("(ii)", 1200, 790), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

bool activating_until(SniWatcher& watcher, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  auto last = std::chrono::steady_clock::now() - every;
  return wait_for(
      [&] {
        if (done()) return true;
        if (std::chrono::steady_clock::now() - last >= every && watcher.activate()) {
          last = std::chrono::steady_clock::now();
        }
        return false;
      },
      timeout);
}

}  // namespace velmor::e2e
