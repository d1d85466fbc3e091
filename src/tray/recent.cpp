#include "tray/recent.h"

#include "util/log.h"

namespace velmor::tray::recent {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::tray::recent"};
}  // namespace

bool read_due(std::optional<std::uint64_t> began_ms, std::uint64_t now_ms, bool woken) {
  if (!began_ms) return true;
  const std::uint64_t since = now_ms > *began_ms ? now_ms - *began_ms : 0;
  return since >= (woken ? kWokenLimitMs : kTimedLimitMs);
}

void check(runtime::RecentState& state, const ReaderPorts& ports, bool woken) {
  auto wake_sender = [&ports] {
    if (ports.snapshot_wake) ports.snapshot_wake->notify();
  };
  if (!ports.someone_signed_in || !ports.someone_signed_in()) {
    // What the last account's read left is not shown to nobody; once emptied, nothing to do.
    if (state.loaded()) {
      state.reset();
      wake_sender();
    }
    return;
  }
  if (!read_due(state.pending(), state.clock().mono_ms(), woken)) return;
  // Stamped before the request, so a failed read also waits out the limits.
  state.set_pending(state.clock().mono_ms());
  if (!ports.api) return;
  auto answer = ports.api->recent_meetings(kLimit);
  if (answer) {
    state.apply_read(answer->items, state.clock().now());
  } else {
    log::debug(kLog, "the recent meetings could not be read: {}", answer.error().code_text());
  }
  wake_sender();
}

void refresh_loop(std::stop_token stop, runtime::RecentState& state, const ReaderPorts& ports,
                  std::chrono::milliseconds period) {
  while (!stop.stop_requested()) {
    const bool woken = state.wake().wait_for(stop, period);
    if (stop.stop_requested()) break;
    check(state, ports, woken);
  }
}

}  // namespace velmor::tray::recent
