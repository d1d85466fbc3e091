#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/power.h"

// Sleep and wake notices that a test sends itself, as the system's thread would.
namespace velmor::platform::fake {

class FakeSleepDelay final : public SleepDelay {
 public:
  explicit FakeSleepDelay(std::shared_ptr<std::atomic<int>> releases) : releases_(std::move(releases)) {}
  ~FakeSleepDelay() override { release(); }
  void release() override {
    if (!released_.exchange(true)) ++*releases_;
  }

 private:
  std::shared_ptr<std::atomic<int>> releases_;
  std::atomic<bool> released_{false};
};

// What the registration was handed; the test calls `notice` in place of the system.
struct FakePowerSystem {
  std::optional<std::string> refuse;  // the registration fails with this text
  PowerCallback notice;
  std::shared_ptr<std::atomic<int>> releases = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> registered{false};

  void sleep() { notice(true, std::make_unique<FakeSleepDelay>(releases)); }
  void wake() { notice(false, nullptr); }
};

class FakePowerNotices final : public PowerNotices {
 public:
  explicit FakePowerNotices(FakePowerSystem& system) : system_(system) { system_.registered = true; }
  ~FakePowerNotices() override { system_.registered = false; }

 private:
  FakePowerSystem& system_;
};

inline std::unique_ptr<PowerNotices> fake_power_notices(FakePowerSystem& system, PowerCallback on_notice,
                                                        const PowerFailure& on_failure) {
  if (system.refuse) {
    on_failure(*system.refuse);
    return nullptr;
  }
  system.notice = std::move(on_notice);
  return std::make_unique<FakePowerNotices>(system);
}

}  // namespace velmor::platform::fake
