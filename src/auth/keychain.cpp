#include "auth/keychain.h"

#include "util/log.h"

namespace velmor::auth::keychain {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::auth::keychain"};
}

SecretStore::SecretStore(std::shared_ptr<platform::Credentials> credentials)
    : credentials_(std::move(credentials)) {}

std::optional<std::string> SecretStore::read(const std::string& entry) {
  auto value = read_or_failure(entry);
  if (!value) return std::nullopt;
  return *value;
}

Result<std::optional<std::string>, std::string> SecretStore::read_or_failure(const std::string& entry) {
  auto value = credentials_->read(kService, entry);
  // A locked keychain is read again every few seconds: one line when it stops answering and one
  // when it answers again, not one for every read in between.
  if (!value) {
    if (!read_failing_.exchange(true)) log::warn(kLog, "the keychain could not be read: {}", value.error());
  } else if (read_failing_.exchange(false)) {
    log::info(kLog, "the keychain can be read again");
  }
  return value;
}

void SecretStore::ask_to_unlock() { credentials_->ask_to_unlock(); }

std::shared_ptr<void> SecretStore::watch(std::function<void()> changed) {
  return credentials_->watch(std::move(changed));
}

Result<void, std::string> SecretStore::write(const std::string& entry, const std::string& value) {
  return credentials_->write(kService, entry, value);
}

void SecretStore::remove(const std::string& entry) {
  if (auto removed = credentials_->remove(kService, entry); !removed) {
    log::warn(kLog, "the keychain item could not be deleted: {}", removed.error());
  }
}

std::size_t SecretStore::remove_others(std::string_view prefix, const std::string& keep) {
  auto names = credentials_->accounts(kService);
  if (!names) {
    log::warn(kLog, "the keychain could not be read: {}", names.error());
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(prefix) || name == keep) continue;
    if (auto gone = credentials_->remove(kService, name); !gone) {
      log::warn(kLog, "the keychain item could not be deleted: {}", gone.error());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace velmor::auth::keychain
