#pragma once
#include <functional>
#include <memory>
#include <string>

// The system's notices before it sleeps and after it wakes.
namespace velmor::platform {

// Holds the sleep back while the program closes its pieces; releasing or dropping it lets the
// system go on. The system waits only so long for it.
class SleepDelay {
 public:
  virtual ~SleepDelay() = default;
  virtual void release() = 0;
};

// Called on the notices' own thread: `going_to_sleep` true with the delay held for this sleep
// (none when the system would not give one), false after the wake.
using PowerCallback = std::function<void(bool going_to_sleep, std::unique_ptr<SleepDelay> delay)>;
// Called once, on the notices' own thread, when the program cannot register for the notices.
using PowerFailure = std::function<void(const std::string& error)>;

// Delivering notices until dropped; dropping it returns after the callback's last call.
class PowerNotices {
 public:
  virtual ~PowerNotices() = default;
};

// logind's PrepareForSleep on the system bus, watched on the thread "power", which also holds
// the delay lock. Answers nothing when that thread cannot start (the failure is called first).
std::unique_ptr<PowerNotices> logind_power_notices(PowerCallback on_notice, PowerFailure on_failure);

}  // namespace velmor::platform
