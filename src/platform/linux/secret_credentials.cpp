// The Secret Service through libsecret. Each entry is one password item whose attributes are the
// service and the entry name, so a lookup finds exactly the item a write made.
//
// Every call opens the service afresh: a service that was restarted (the session bus starts it
// again after it died) has forgotten the sessions and objects of the one before.
#include <libsecret/secret.h>

#include <atomic>

#include "platform/credentials.h"
#include "util/log.h"

namespace velmor::platform {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::auth::keychain"};
constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.velmor.desktop.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* o) : p(o) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p != nullptr) g_object_unref(p);
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

Result<SecretService*, std::string> open_service(bool with_session) {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, with_session ? SECRET_SERVICE_OPEN_SESSION : SECRET_SERVICE_NONE, nullptr,
      &error);
  if (error != nullptr) {
    if (service != nullptr) g_object_unref(service);
    return unexpected(take_message(error));
  }
  if (service == nullptr) return unexpected(std::string("the secret service did not answer"));
  return service;
}

GHashTable* attributes_of(const std::string& service, const std::string& account) {
  return secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

// The unlock request runs on the main loop, where its prompt's answer arrives.
std::atomic<bool> g_unlock_asked{false};

void on_unlocked(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_finish(SECRET_SERVICE(source), result, &unlocked, &error);
  g_list_free_full(unlocked, g_object_unref);
  g_object_unref(source);
  g_unlock_asked.store(false);
  if (error != nullptr) {
    log::warn(kLog, "the keychain could not be unlocked: {}", take_message(error));
  } else if (count == 0) {
    log::info(kLog, "the keychain was left locked");
  } else {
    log::info(kLog, "the keychain was unlocked");
  }
}

void on_default_collection(GObject*, GAsyncResult* result, gpointer data) {
  auto* service = static_cast<SecretService*>(data);
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(result, &error);
  if (error != nullptr || collection == nullptr || !secret_collection_get_locked(collection)) {
    if (error != nullptr) log::warn(kLog, "the keychain could not be unlocked: {}", take_message(error));
    if (collection != nullptr) g_object_unref(collection);
    g_object_unref(service);
    g_unlock_asked.store(false);
    return;
  }
  GList* objects = g_list_append(nullptr, collection);
  secret_service_unlock(service, objects, nullptr, on_unlocked, nullptr);
  g_list_free(objects);
  g_object_unref(collection);
}

void on_service_for_unlock(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(result, &error);
  if (error != nullptr || service == nullptr) {
    log::warn(kLog, "the keychain could not be unlocked: {}", take_message(error));
    if (service != nullptr) g_object_unref(service);
    g_unlock_asked.store(false);
    return;
  }
  secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                              on_default_collection, service);
}

gboolean start_unlock(gpointer) {
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, on_service_for_unlock,
                      nullptr);
  return G_SOURCE_REMOVE;
}

using Changed = std::function<void()>;

void on_store_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     gpointer data) {
  const auto& changed = *static_cast<std::shared_ptr<Changed>*>(data);
  if (*changed) (*changed)();
}

void drop_changed(gpointer data) { delete static_cast<std::shared_ptr<Changed>*>(data); }

struct Watch {
  GDBusConnection* bus = nullptr;
  guint service_signals = 0;
  guint owner_changes = 0;
  ~Watch() {
    if (service_signals != 0) g_dbus_connection_signal_unsubscribe(bus, service_signals);
    if (owner_changes != 0) g_dbus_connection_signal_unsubscribe(bus, owner_changes);
    if (bus != nullptr) g_object_unref(bus);
  }
};

class SecretCredentials final : public Credentials {
 public:
  // A locked item, or none found while the default collection is locked (a restarted service may
  // not list what a locked collection holds), is a failure: the entry may well be there.
  // Values go in and out with their length, so a secret holding a NUL byte comes back whole
  // instead of cut short at it.
  Result<std::optional<std::string>, std::string> read(const std::string& service,
                                                       const std::string& account) override {
    GObjectPtr<SecretService> secrets(TRY(open_service(true)));
    GHashTable* attributes = attributes_of(service, account);
    GError* error = nullptr;
    ItemList found;
    found.items = secret_service_search_sync(
        secrets.p, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) return unexpected(take_message(error));
    bool locked = false;
    for (GList* at = found.items; at != nullptr; at = at->next) {
      auto* item = SECRET_ITEM(at->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::optional<std::string> out(std::string(bytes, length));
      secret_value_unref(value);
      return out;
    }
    if (locked) return unexpected(std::string("the keyring that holds it is locked"));
    if (found.items != nullptr)
      return unexpected(std::string("the secret service did not hand out the secret"));
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        secrets.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) return unexpected(take_message(error));
    if (collection.p != nullptr && secret_collection_get_locked(collection.p))
      return unexpected(std::string("the keyring is locked"));
    return std::optional<std::string>();
  }

  Result<void, std::string> write(const std::string& service, const std::string& account,
                                  const std::string& secret) override {
    GObjectPtr<SecretService> secrets(TRY(open_service(true)));
    GHashTable* attributes = attributes_of(service, account);
    GError* error = nullptr;
    const std::string label = service + " " + account;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean stored = secret_service_store_sync(
        secrets.p, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (error != nullptr) return unexpected(take_message(error));
    if (!stored) return unexpected(std::string("the secret service did not store the item"));
    return {};
  }

  Result<void, std::string> remove(const std::string& service, const std::string& account) override {
    GObjectPtr<SecretService> secrets(TRY(open_service(false)));
    GHashTable* attributes = attributes_of(service, account);
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    secret_service_clear_sync(secrets.p, schema(), attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) return unexpected(take_message(error));
    return {};
  }

  Result<std::vector<std::string>, std::string> accounts(const std::string& service) override {
    GObjectPtr<SecretService> secrets(TRY(open_service(false)));
    GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), nullptr);
    GError* error = nullptr;
    // The attributes come without unlocking anything and without any secret.
    ItemList found;
    found.items =
        secret_service_search_sync(secrets.p, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) return unexpected(take_message(error));
    std::vector<std::string> names;
    for (GList* at = found.items; at != nullptr; at = at->next) {
      GHashTable* item_attributes = secret_item_get_attributes(SECRET_ITEM(at->data));
      if (item_attributes == nullptr) continue;
      if (const auto* name = static_cast<const gchar*>(g_hash_table_lookup(item_attributes, "account")))
        names.emplace_back(name);
      g_hash_table_unref(item_attributes);
    }
    return names;
  }

  // One request at a time: a second prompt over the first would only be in the user's way.
  void ask_to_unlock() override {
    if (g_unlock_asked.exchange(true)) return;
    g_main_context_invoke(nullptr, start_unlock, nullptr);
  }

  // The service's own signals (a collection unlocked, locked, created or deleted) and the bus's word
  // that the service came or went. They are delivered on the main loop.
  std::shared_ptr<void> watch(std::function<void()> changed) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      log::warn(kLog, "the keychain cannot be watched: {}", take_message(error));
      return nullptr;
    }
    auto watch = std::make_shared<Watch>();
    watch->bus = bus;
    auto shared = std::make_shared<Changed>(std::move(changed));
    watch->service_signals = g_dbus_connection_signal_subscribe(
        bus, kBusName, "org.freedesktop.Secret.Service", nullptr, kServicePath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_store_signal, new std::shared_ptr<Changed>(shared), drop_changed);
    watch->owner_changes = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kBusName, G_DBUS_SIGNAL_FLAGS_NONE, on_store_signal, new std::shared_ptr<Changed>(shared),
        drop_changed);
    return watch;
  }
};

}  // namespace

std::shared_ptr<Credentials> secret_service_credentials() { return std::make_shared<SecretCredentials>(); }

}  // namespace velmor::platform
