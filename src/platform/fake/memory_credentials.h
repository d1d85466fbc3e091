#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials.h"

namespace velmor::platform::fake {

// A secret store in memory whose failures tests switch on and off.
class MemoryCredentials final : public Credentials {
 public:
  Result<std::optional<std::string>, std::string> read(const std::string& service,
                                                       const std::string& account) override;
  Result<void, std::string> write(const std::string& service, const std::string& account,
                                  const std::string& secret) override;
  Result<void, std::string> remove(const std::string& service, const std::string& account) override;
  Result<std::vector<std::string>, std::string> accounts(const std::string& service) override;
  void ask_to_unlock() override;
  std::shared_ptr<void> watch(std::function<void()> changed) override;

  // A failing read is a locked store: unlocking it tells every watcher.
  void fail_reads(bool on);
  void fail_writes(bool on);
  void fail_removes(bool on);
  // What the store holds, without counting as a read.
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  int writes() const;
  int unlock_asks() const;
  int watchers() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  bool fail_removes_ = false;
  int writes_ = 0;
  int unlock_asks_ = 0;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

}  // namespace velmor::platform::fake
