#pragma once
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>

#include "platform/socket_owners.h"

namespace velmor::platform::fake {

// Answers what the test's rule says; by default every socket is this process's user's.
class FakeSocketOwners final : public SocketOwners {
 public:
  using Rule = std::function<std::optional<uid_t>(const TcpEnds&)>;
  FakeSocketOwners() = default;
  explicit FakeSocketOwners(Rule rule) : rule_(std::move(rule)) {}
  std::optional<uid_t> owner(const TcpEnds& ends) override {
    std::lock_guard lock(mutex_);
    ++lookups_;
    return rule_ ? rule_(ends) : std::optional<uid_t>(::geteuid());
  }
  int lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  std::mutex mutex_;
  Rule rule_;
  int lookups_ = 0;
};

}  // namespace velmor::platform::fake
