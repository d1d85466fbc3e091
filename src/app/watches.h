#pragma once
#include <memory>

#include "power/power.h"
#include "runtime/handle.h"
#include "session/ports.h"
#include "util/clock.h"
#include "util/thread_pool.h"

// The set-up's start functions for the mute reader and the sleep and wake watch, on the desktop's
// own services.
namespace velmor::app {

// For ControllerInputs::mute_readers: each recorded call's mute button, read over AT-SPI.
std::shared_ptr<session::MuteReaderFactory> mute_readers(std::shared_ptr<const Clock> clock);

// Run once the recording controller runs; keep the answer for the program's life. A computer
// without logind logs that once and records on without it. `pool` is the pool for blocking work
// and must outlive the answer.
std::unique_ptr<power::PowerWatch> watch_power(std::shared_ptr<runtime::RuntimeHandle> handle,
                                               std::shared_ptr<ThreadPool> pool,
                                               std::shared_ptr<const Clock> clock);

}  // namespace velmor::app
