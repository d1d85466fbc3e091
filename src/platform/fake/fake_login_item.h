#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_item.h"

// A login item in memory that notes every switch and can be told to fail.
namespace velmor::platform::fake {

class FakeLoginItem final : public LoginItem {
 public:
  Result<bool, std::string> is_on() override {
    std::lock_guard lock(mutex_);
    if (fail_read) return unexpected(*fail_read);
    return on;
  }
  Result<void, std::string> turn_on(const std::string& program) override {
    std::lock_guard lock(mutex_);
    calls.push_back("on " + program);
    if (fail_switch) return unexpected(*fail_switch);
    on = true;
    points_to = program;
    return {};
  }
  Result<void, std::string> turn_off() override {
    std::lock_guard lock(mutex_);
    calls.push_back("off");
    if (fail_switch) return unexpected(*fail_switch);
    on = false;
    points_to.reset();
    return {};
  }

  // Set before the code under test runs.
  bool on = false;
  std::optional<std::string> points_to;
  std::optional<std::string> fail_read;
  std::optional<std::string> fail_switch;
  std::vector<std::string> calls;

 private:
  std::mutex mutex_;
};

}  // namespace velmor::platform::fake
