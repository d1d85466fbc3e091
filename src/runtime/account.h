#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "formats/enums.h"
#include "formats/prefs.h"
#include "util/clock.h"
#include "util/leaf_lock.h"

// The remembered account: the last signed-in account, kept in prefs.json ("lastAccount"), which
// the runtime shows and attributes new recordings to while nobody is signed in.
namespace velmor::runtime::account {

struct AccountInfo {
  std::optional<std::string> user_id;
  std::string name;
  std::string email;
  std::string workspace_id;
  std::string workspace_name;
  std::string role;
  std::string device_id;
  formats::Language language = formats::Language::en;
  bool operator==(const AccountInfo&) const = default;
};

class AccountStore {
 public:
  // Without a prefs file the store lives in memory only.
  AccountStore(std::optional<std::filesystem::path> prefs_file, std::shared_ptr<const Clock> clock,
               std::optional<formats::StoredAccount> initial);

  std::optional<formats::StoredAccount> current() const;
  void remember(std::optional<formats::StoredAccount> account);
  void forget();

 private:
  const std::optional<std::filesystem::path> prefs_file_;
  const std::shared_ptr<const Clock> clock_;
  mutable CheckedMutex mutex_;
  std::optional<formats::StoredAccount> account_;
};

// Starts with prefs.json's lastAccount; an unreadable file starts it empty, without a message.
std::shared_ptr<AccountStore> load_store(const std::filesystem::path& prefs_file,
                                         std::shared_ptr<const Clock> clock);

inline std::optional<formats::StoredAccount> current(const AccountStore& store) { return store.current(); }
inline void remember(AccountStore& store, std::optional<formats::StoredAccount> account) {
  store.remember(std::move(account));
}
inline void forget(AccountStore& store) { store.forget(); }

// Remembers the signed-in account when it differs from the remembered one; forgets it when
// nobody is signed in because the sign-in was ended (not when the user signed out).
void sync_from_session(AccountStore& store, const std::optional<AccountInfo>& signed_in, bool sign_in_ended);

// The signed-in account, else the remembered one, else none.
std::optional<AccountInfo> info(const AccountStore& store, const std::optional<AccountInfo>& signed_in);

formats::StoredAccount stored_from(const AccountInfo& info);
AccountInfo info_from(const formats::StoredAccount& stored);

}  // namespace velmor::runtime::account
