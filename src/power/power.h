#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/power.h"
#include "session/events.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread.h"
#include "util/thread_pool.h"

namespace velmor::runtime {
class RuntimeHandle;
}

// Sleep and wake: the system's notices go over a small channel to one pump, which ends a running
// recording before the computer sleeps and makes waiting uploads due at once after it wakes.
namespace velmor::power {

struct WillSleep {
  std::uint64_t at_ms = 0;  // Clock::mono_ms when the notice came
  // Released once the controller has closed the pieces, so the sleep waits for them.
  std::shared_ptr<platform::SleepDelay> delay;
};
struct DidWake {};
using PowerEvent = std::variant<WillSleep, DidWake>;

// "WillSleep { at_ms: 12345 }", "DidWake".
std::string text_of(const PowerEvent& event);

inline constexpr std::size_t kChannelSlots = 8;
using PowerChannel = Channel<PowerEvent>;

// The non-blocking hand-over from the notices' thread; a notice that finds no room is lost.
void send_event(PowerChannel& channel, PowerEvent event);

// What one event's work needs of the recording side.
class PowerSink {
 public:
  virtual ~PowerSink() = default;
  virtual void wake_queue() = 0;
  virtual void notify_update_wake() = 0;
  virtual void send(session::SessionEvent event) = 0;
  // Waits until the controller has handled everything sent before; false when it did not in time.
  virtual bool barrier(std::chrono::milliseconds wait) = 0;
  virtual void snapshot_changed() = 0;
};

struct Step {
  session::SessionEvent event;
  bool wake_queue = false;
  bool notify_update = false;
};

Step step_for(const PowerEvent& event);

// Stays below logind's own limit of 5 s for a delay lock.
inline constexpr std::chrono::milliseconds kSleepBarrier{3'000};

// One event's work, in order: the queue, the update check, the controller, the snapshot. Before a
// sleep it waits for the controller, so the pieces are on disk when the delay is released.
void apply_event(const Step& step, PowerSink& sink, std::chrono::milliseconds barrier_wait = kSleepBarrier);

// The pump: handles the events one after the other on the blocking pool until the channel is
// closed and empty, or until a step fails.
void sink_task(PowerChannel& channel, PowerSink& sink, ThreadPool& pool,
               std::chrono::milliseconds barrier_wait = kSleepBarrier);

// The channel's sending end as the notices' callback holds it; taking it out closes the channel.
class SenderSlot {
 public:
  explicit SenderSlot(std::shared_ptr<PowerChannel> channel) : channel_(std::move(channel)) {}
  void deliver(PowerEvent event);
  void close();

 private:
  std::mutex mutex_;
  std::shared_ptr<PowerChannel> channel_;
};

// The notices' callback: reads the clock and hands the event over without waiting.
platform::PowerCallback notice_callback(std::shared_ptr<SenderSlot> slot, std::shared_ptr<const Clock> clock);

// The running sleep and wake watch: the registration with the system and the pump. Dropping it
// unregisters; the pump handles what is still in the channel and ends.
class PowerWatch {
 public:
  PowerWatch(std::unique_ptr<platform::PowerNotices> notices, std::shared_ptr<SenderSlot> slot,
             NamedThread pump);
  ~PowerWatch();
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

 private:
  std::unique_ptr<platform::PowerNotices> notices_;
  std::shared_ptr<SenderSlot> slot_;
  NamedThread pump_;
};

// Registers through `register_notices` (handed the callback and the failure handler) and starts
// the pump, which starts even when the registration fails.
using NoticesOpener =
    std::function<std::unique_ptr<platform::PowerNotices>(platform::PowerCallback, platform::PowerFailure)>;
std::unique_ptr<PowerWatch> watch(std::shared_ptr<PowerSink> sink, std::shared_ptr<ThreadPool> pool,
                                  std::shared_ptr<const Clock> clock, const NoticesOpener& register_notices);

// The recording runtime as the pump's sink.
std::shared_ptr<PowerSink> runtime_sink(std::shared_ptr<runtime::RuntimeHandle> handle);

}  // namespace velmor::power
