#include "auth/keychain.h"

#include "util/log.h"

namespace velmor::auth::keychain {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::auth::keychain"};
}

SecretStore::SecretStore(std::shared_ptr<platform::Credentials> credentials)
    : credentials_(std::move(credentials)) {}

std::optional<std::string> SecretStore::read(const std::string& entry) {
  auto value = credentials_->read(kService, entry);
  if (!value) {
    log::warn(kLog, "the keychain could not be read: {}", value.error());
    return std::nullopt;
  }
  return *value;
}

Result<void, std::string> SecretStore::write(const std::string& entry, const std::string& value) {
  return credentials_->write(kService, entry, value);
}

void SecretStore::remove(const std::string& entry) {
  if (auto removed = credentials_->remove(kService, entry); !removed) {
    log::warn(kLog, "the keychain item could not be deleted: {}", removed.error());
  }
}

}  // namespace velmor::auth::keychain
