// The Secret Service through libsecret. Each entry is one password item whose attributes are the
// service and the entry name, so a lookup finds exactly the item a write made.
#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace velmor::platform {
namespace {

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

class SecretCredentials final : public Credentials {
 public:
  // Values go in and out with their length, so a secret holding a NUL byte comes back whole
  // instead of cut short at it.
  Result<std::optional<std::string>, std::string> read(const std::string& service,
                                                       const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return unexpected(take_message(error));
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> out(std::string(bytes, length));
    secret_value_unref(value);
    return out;
  }

  Result<void, std::string> write(const std::string& service, const std::string& account,
                                  const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return unexpected(take_message(error));
    if (!stored) return unexpected(std::string("the secret service did not store the item"));
    return {};
  }

  Result<void, std::string> remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error != nullptr) return unexpected(take_message(error));
    return {};
  }

  Result<std::vector<std::string>, std::string> accounts(const std::string& service) override {
    GError* error = nullptr;
    // The attributes come without unlocking anything and without any secret.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               service.c_str(), nullptr);
    if (error != nullptr) {
      g_list_free_full(items, g_object_unref);
      return unexpected(take_message(error));
    }
    std::vector<std::string> names;
    for (GList* at = items; at != nullptr; at = at->next) {
      GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(at->data));
      if (attributes == nullptr) continue;
      if (const auto* account = static_cast<const gchar*>(g_hash_table_lookup(attributes, "account")))
        names.emplace_back(account);
      g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return names;
  }
};

}  // namespace

std::shared_ptr<Credentials> secret_service_credentials() { return std::make_shared<SecretCredentials>(); }

}  // namespace velmor::platform
