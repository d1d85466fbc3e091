#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace velmor::platform {

// The user's secret store. Implementations may block; call them off the main thread.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // None when the entry does not exist. A store that is locked, or not there at all, is a failure:
  // it may well hold the entry.
  virtual Result<std::optional<std::string>, std::string> read(const std::string& service,
                                                               const std::string& account) = 0;
  // Creates or replaces the entry.
  virtual Result<void, std::string> write(const std::string& service, const std::string& account,
                                          const std::string& secret) = 0;
  // A missing entry is no failure.
  virtual Result<void, std::string> remove(const std::string& service, const std::string& account) = 0;
  // The names of the entries stored under `service`, locked ones included; no secret is read.
  virtual Result<std::vector<std::string>, std::string> accounts(const std::string& service) = 0;

  // Asks the store to unlock itself, which shows the desktop's own unlock prompt. Answers at once;
  // what the user does there arrives through watch.
  virtual void ask_to_unlock() {}
  // Calls `changed`, on any thread, whenever the store may read differently now: a collection was
  // unlocked, locked, added or removed, or the service itself came or went. Until the answer is
  // released; a store that cannot be watched answers nothing.
  virtual std::shared_ptr<void> watch(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

// The desktop's Secret Service (libsecret). There is no plain-file fallback: without a running
// Secret Service every call fails and callers keep what they need in memory.
std::shared_ptr<Credentials> secret_service_credentials();

}  // namespace velmor::platform
