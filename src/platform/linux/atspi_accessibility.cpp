#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"

// AT-SPI 2 spoken over a D-Bus connection of the reader's own to the accessibility bus. The
// program's own windows are served by GTK's bridge through the shared AT-SPI library on the main
// loop; keeping the reader off that library leaves the two threads nothing in common.
namespace velmor::platform {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr int kCallTimeoutMs = 2'000;

struct ConnectionCloser {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::shared_ptr<GDBusConnection>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Result<Variant, std::string> call(GDBusConnection* connection, const std::string& bus_name,
                                  const std::string& path, const char* interface, const char* method,
                                  GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, bus_name.c_str(), path.c_str(), interface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!reply) return unexpected(error_text(error));
  return Variant(reply);
}

struct Ref {
  std::string bus_name;
  std::string path;
};

std::vector<Ref> children_of(GDBusConnection* connection, const Ref& ref) {
  std::vector<Ref> out;
  auto reply = call(connection, ref.bus_name, ref.path, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
  g_variant_iter_free(iter);
  return out;
}

std::optional<std::string> string_property(GDBusConnection* connection, const Ref& ref,
                                           const char* property) {
  auto reply = call(connection, ref.bus_name, ref.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kAccessible, property), "(v)");
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

bool showing(GDBusConnection* connection, const Ref& ref) {
  auto reply = call(connection, ref.bus_name, ref.path, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(au)", &iter);
  std::vector<guint32> words;
  guint32 word = 0;
  while (g_variant_iter_loop(iter, "u", &word)) words.push_back(word);
  g_variant_iter_free(iter);
  const unsigned bit = ATSPI_STATE_SHOWING;
  return bit / 32 < words.size() && (words[bit / 32] & (1u << (bit % 32))) != 0;
}

class AtspiElement final : public AccessibleElement {
 public:
  AtspiElement(Connection connection, Ref ref) : connection_(std::move(connection)), ref_(std::move(ref)) {}

  std::optional<std::string> name() override {
    if (!name_) name_ = current_name();
    return *name_;
  }
  std::optional<std::string> description() override {
    if (!description_) description_ = current_description();
    return *description_;
  }
  Result<AccessibleRole, std::string> role() override {
    auto reply =
        TRY(call(connection_.get(), ref_.bus_name, ref_.path, kAccessible, "GetRole", nullptr, "(u)"));
    guint32 role = 0;
    g_variant_get(reply.get(), "(u)", &role);
    switch (role) {
      case ATSPI_ROLE_PUSH_BUTTON:
        return AccessibleRole::push_button;
      case ATSPI_ROLE_CHECK_BOX:
        return AccessibleRole::check_box;
      case ATSPI_ROLE_TOGGLE_BUTTON:
        return AccessibleRole::toggle_button;
      case ATSPI_ROLE_MENU_ITEM:
      case ATSPI_ROLE_CHECK_MENU_ITEM:
      case ATSPI_ROLE_RADIO_MENU_ITEM:
      case ATSPI_ROLE_TEAROFF_MENU_ITEM:
        return AccessibleRole::menu_item;
      default:
        return AccessibleRole::other;
    }
  }
  std::vector<std::unique_ptr<AccessibleElement>> children() override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    for (auto& child : children_of(connection_.get(), ref_)) {
      out.push_back(std::make_unique<AtspiElement>(connection_, std::move(child)));
    }
    return out;
  }
  std::optional<std::string> current_name() override {
    return string_property(connection_.get(), ref_, "Name");
  }
  std::optional<std::string> current_description() override {
    return string_property(connection_.get(), ref_, "Description");
  }

 private:
  Connection connection_;
  Ref ref_;
  std::optional<std::optional<std::string>> name_;
  std::optional<std::optional<std::string>> description_;
};

Result<std::string, std::string> bus_address() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address)
    return std::string(address);
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) return unexpected("the session bus could not be reached: " + error_text(error));
  auto reply = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  g_object_unref(session);
  if (!reply) return unexpected("the accessibility bus could not be found: " + reply.error());
  const gchar* address = nullptr;
  g_variant_get(reply->get(), "(&s)", &address);
  return std::string(address);
}

class AtspiAccessibility final : public Accessibility {
 public:
  Result<void, std::string> connect() override {
    const auto address = TRY(bus_address());
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return unexpected("the accessibility bus could not be reached: " + error_text(error));
    connection_ = Connection(connection, ConnectionCloser{});
    owners_.clear();
    return {};
  }

  std::vector<std::unique_ptr<AccessibleElement>> windows(std::uint32_t pid) override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    if (!connection_) return out;
    const Ref desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    for (const auto& app : children_of(connection_.get(), desktop)) {
      const auto app_pid = owner_of(app.bus_name);
      if (!app_pid || *app_pid != pid) continue;
      for (auto& window : children_of(connection_.get(), app)) {
        if (showing(connection_.get(), window))
          out.push_back(std::make_unique<AtspiElement>(connection_, window));
      }
    }
    return out;
  }

 private:
  // The process behind an application's bus name. A search while the call app's control is not
  // found runs every few seconds over every application on the bus; a unique bus name is never
  // given to another connection while the bus runs, so each is asked for once.
  std::optional<guint32> owner_of(const std::string& bus_name) {
    if (auto known = owners_.find(bus_name); known != owners_.end()) return known->second;
    auto owner =
        call(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!owner) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(owner->get(), "(u)", &pid);
    if (bus_name.starts_with(':')) owners_.emplace(bus_name, pid);
    return pid;
  }

  Connection connection_;
  std::map<std::string, guint32> owners_;  // unique bus name -> process, for this connection
};

}  // namespace

std::unique_ptr<Accessibility> atspi_accessibility() { return std::make_unique<AtspiAccessibility>(); }

}  // namespace velmor::platform
