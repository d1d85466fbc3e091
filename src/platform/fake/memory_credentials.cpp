#include "platform/fake/memory_credentials.h"

namespace velmor::platform::fake {

Result<std::optional<std::string>, std::string> MemoryCredentials::read(const std::string& service,
                                                                        const std::string& account) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return unexpected(std::string("the secret store is locked"));
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void, std::string> MemoryCredentials::write(const std::string& service, const std::string& account,
                                                   const std::string& secret) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (fail_writes_) return unexpected(std::string("the secret store refused the item"));
  entries_[{service, account}] = secret;
  return {};
}

Result<void, std::string> MemoryCredentials::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (fail_removes_) return unexpected(std::string("the secret store refused the removal"));
  entries_.erase({service, account});
  return {};
}

Result<std::vector<std::string>, std::string> MemoryCredentials::accounts(const std::string& service) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return unexpected(std::string("the secret store is locked"));
  std::vector<std::string> names;
  for (const auto& [key, value] : entries_) {
    if (key.first == service) names.push_back(key.second);
  }
  return names;
}

void MemoryCredentials::ask_to_unlock() {
  std::lock_guard lock(mutex_);
  ++unlock_asks_;
}

std::shared_ptr<void> MemoryCredentials::watch(std::function<void()> changed) {
  auto watcher = std::make_shared<std::function<void()>>(std::move(changed));
  std::lock_guard lock(mutex_);
  watchers_.push_back(watcher);
  return watcher;
}

void MemoryCredentials::fail_reads(bool on) {
  std::vector<std::shared_ptr<std::function<void()>>> told;
  {
    std::lock_guard lock(mutex_);
    if (fail_reads_ == on) return;
    fail_reads_ = on;
    for (const auto& weak : watchers_) {
      if (auto live = weak.lock()) told.push_back(std::move(live));
    }
  }
  for (const auto& changed : told) (*changed)();
}
void MemoryCredentials::fail_writes(bool on) {
  std::lock_guard lock(mutex_);
  fail_writes_ = on;
}
void MemoryCredentials::fail_removes(bool on) {
  std::lock_guard lock(mutex_);
  fail_removes_ = on;
}

std::optional<std::string> MemoryCredentials::peek(const std::string& service,
                                                   const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

int MemoryCredentials::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int MemoryCredentials::unlock_asks() const {
  std::lock_guard lock(mutex_);
  return unlock_asks_;
}

int MemoryCredentials::watchers() const {
  std::lock_guard lock(mutex_);
  int live = 0;
  for (const auto& weak : watchers_) live += weak.expired() ? 0 : 1;
  return live;
}

}  // namespace velmor::platform::fake
