#pragma once
#include <chrono>

#include "capture/source.h"

namespace velmor::capture::testing {

// Short delays for the sources' tests; the deadlines, which only a wedged input or loopback should
// meet, long enough for a busy machine (the tests about wedging set their own).
inline SourceTimings fast_timings() {
  using namespace std::chrono_literals;
  SourceTimings t;
  t.policy = RestartPolicy{50ms, 30ms, 200ms, 30'000ms, 5};
  t.open_deadline = 30'000ms;
  t.worker_stop = 30'000ms;
  t.slot_close = 200ms;
  t.swap_check = 100ms;
  t.swap_check_cap = 750ms;
  t.session_scan = 30ms;
  t.packet_wait = 20ms;
  return t;
}

}  // namespace velmor::capture::testing
