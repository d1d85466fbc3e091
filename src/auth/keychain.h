#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.h"
#include "util/result.h"

// The program's entries in the user's credential store, all under the application's service name.
namespace velmor::auth::keychain {

inline constexpr const char* kService = "com.velmor.desktop";

class SecretStore {
 public:
  explicit SecretStore(std::shared_ptr<platform::Credentials> credentials);

  // None when the entry does not exist; a failure to read is logged and also gives none.
  std::optional<std::string> read(const std::string& entry);
  // The same read with its failure kept apart: a locked or absent store may well hold the entry,
  // which is not the same as having none. The failure is logged.
  Result<std::optional<std::string>, std::string> read_or_failure(const std::string& entry);
  // Creates or replaces the entry; a failure answers its text.
  Result<void, std::string> write(const std::string& entry, const std::string& value);
  // A missing entry is no failure; any other failure is logged.
  void remove(const std::string& entry);
  // Removes every entry whose name begins with `prefix`, except `keep`; answers how many went.
  // A store that cannot be listed is logged and removes nothing.
  std::size_t remove_others(std::string_view prefix, const std::string& keep);
  // The desktop's unlock prompt; its outcome arrives through watch.
  void ask_to_unlock();
  // `changed` runs whenever the store may read differently, until the answer is released.
  std::shared_ptr<void> watch(std::function<void()> changed);

 private:
  std::shared_ptr<platform::Credentials> credentials_;
  // The last read failed: its Warn is written, the next one is not until a read has worked.
  std::atomic<bool> read_failing_{false};
};

}  // namespace velmor::auth::keychain
