#include "runtime/account.h"

#include <mutex>

#include "settings/prefs.h"
#include "util/log.h"

namespace velmor::runtime::account {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::runtime::account"};

bool is_arabic_locale(const std::string& locale) {
  return locale.size() >= 2 && (locale[0] == 'a' || locale[0] == 'A') &&
         (locale[1] == 'r' || locale[1] == 'R');
}
}  // namespace

AccountStore::AccountStore(std::optional<std::filesystem::path> prefs_file,
                           std::shared_ptr<const Clock> clock, std::optional<formats::StoredAccount> initial)
    : prefs_file_(std::move(prefs_file)), clock_(std::move(clock)), account_(std::move(initial)) {}

std::optional<formats::StoredAccount> AccountStore::current() const {
  std::lock_guard lock(mutex_);
  return account_;
}

void AccountStore::remember(std::optional<formats::StoredAccount> account) {
  {
    std::lock_guard lock(mutex_);
    account_ = account;
  }
  // The store's own lock is released first: the prefs lock is a leaf taken around file work.
  if (!prefs_file_) return;
  auto written = settings::prefs::update(*prefs_file_, *clock_,
                                         [&](formats::LocalPrefs& prefs) { prefs.last_account = account; });
  if (!written) log::warn(kLog, "the signed-in account could not be remembered: {}", written.error());
}

void AccountStore::forget() {
  {
    std::lock_guard lock(mutex_);
    if (!account_) return;
  }
  remember(std::nullopt);
}

std::shared_ptr<AccountStore> load_store(const std::filesystem::path& prefs_file,
                                         std::shared_ptr<const Clock> clock) {
  std::optional<formats::StoredAccount> initial;
  if (auto prefs = settings::prefs::load_or_default(prefs_file, *clock)) initial = prefs->last_account;
  return std::make_shared<AccountStore>(prefs_file, std::move(clock), std::move(initial));
}

formats::StoredAccount stored_from(const AccountInfo& info) {
  return {info.user_id.value_or(""),
          info.name,
          info.email,
          info.language == formats::Language::ar ? "ar" : "en",
          info.workspace_id,
          info.workspace_name,
          info.role,
          info.device_id};
}

AccountInfo info_from(const formats::StoredAccount& stored) {
  return {
      stored.user_id,        stored.name,
      stored.email,          stored.workspace_id,
      stored.workspace_name, stored.role,
      stored.device_id,      is_arabic_locale(stored.locale) ? formats::Language::ar : formats::Language::en};
}

void sync_from_session(AccountStore& store, const std::optional<AccountInfo>& signed_in, bool sign_in_ended) {
  if (signed_in) {
    auto wanted = stored_from(*signed_in);
    if (store.current() != wanted) store.remember(std::move(wanted));
  } else if (sign_in_ended) {
    store.forget();
  }
}

std::optional<AccountInfo> info(const AccountStore& store, const std::optional<AccountInfo>& signed_in) {
  if (signed_in) return signed_in;
  if (auto remembered = store.current()) return info_from(*remembered);
  return std::nullopt;
}

}  // namespace velmor::runtime::account
