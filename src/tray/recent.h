#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "api/device_api.h"
#include "runtime/recent.h"
#include "util/sync.h"

// The reader of the account's recent meetings: about once a minute while someone is signed in,
// and at most every 10 s when the popover opens.
namespace velmor::tray::recent {

inline constexpr std::uint8_t kLimit = 5;
inline constexpr std::chrono::milliseconds kCheckEvery{5'000};
inline constexpr std::uint64_t kTimedLimitMs = 60'000;
inline constexpr std::uint64_t kWokenLimitMs = 10'000;

// Whether a check reads: never read yet, or the last read began at least the limit ago (60 s for
// a timed check, 10 s after a wake notice).
bool read_due(std::optional<std::uint64_t> began_ms, std::uint64_t now_ms, bool woken);

struct ReaderPorts {
  // A session, or an account remembered from one.
  std::function<bool()> someone_signed_in;
  std::shared_ptr<api::DeviceApi> api;
  // The snapshot sender's notice.
  Notify* snapshot_wake = nullptr;
};

// One check after a wait; `woken` when the wait ended on the state's wake notice.
void check(runtime::RecentState& state, const ReaderPorts& ports, bool woken);

// Runs the checks until `stop`; each waits for the wake notice or `period`, whichever is first.
void refresh_loop(std::stop_token stop, runtime::RecentState& state, const ReaderPorts& ports,
                  std::chrono::milliseconds period = kCheckEvery);

}  // namespace velmor::tray::recent
