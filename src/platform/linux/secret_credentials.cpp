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
  Result<std::optional<std::string>, std::string> read(const std::string& service,
                                                       const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return unexpected(take_message(error));
    }
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> value(secret);
    secret_password_free(secret);
    return value;
  }

  Result<void, std::string> write(const std::string& service, const std::string& account,
                                  const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &error, "service",
                                                       service.c_str(), "account", account.c_str(), nullptr);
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
};

}  // namespace

std::shared_ptr<Credentials> secret_service_credentials() { return std::make_shared<SecretCredentials>(); }

}  // namespace velmor::platform
