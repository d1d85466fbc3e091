#include "power/power.h"

#include <exception>
#include <utility>

#include "queue/queue.h"
#include "runtime/handle.h"
#include "util/log.h"

namespace velmor::power {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::power"};
constexpr log::Target kLogindLog{"velmor_desktop_lib::power::logind"};

// The outcome of one step on the pool: nothing, or why it failed.
using StepOutcome = std::optional<std::string>;

}  // namespace

std::string text_of(const PowerEvent& event) {
  if (const auto* sleep = std::get_if<WillSleep>(&event))
    return "WillSleep { at_ms: " + std::to_string(sleep->at_ms) + " }";
  return "DidWake";
}

void send_event(PowerChannel& channel, PowerEvent event) {
  const std::string text = text_of(event);
  if (channel.try_send(std::move(event))) return;
  log::warn(kLog, "power: {} not delivered: {}", text,
            channel.closed() ? "channel closed" : "no available capacity");
}

Step step_for(const PowerEvent& event) {
  if (const auto* sleep = std::get_if<WillSleep>(&event))
    return {session::event::WillSleep{sleep->at_ms}, false, false};
  return {session::event::DidWake{}, true, true};
}

void apply_event(const Step& step, PowerSink& sink, std::chrono::milliseconds barrier_wait) {
  if (step.wake_queue) sink.wake_queue();
  if (step.notify_update) sink.notify_update_wake();
  const bool sleeping = std::holds_alternative<session::event::WillSleep>(step.event);
  sink.send(step.event);
  if (sleeping && !sink.barrier(barrier_wait)) {
    log::warn(kLog, "power: the recording controller did not finish before the sleep in time");
  }
  sink.snapshot_changed();
}

void sink_task(PowerChannel& channel, PowerSink& sink, ThreadPool& pool,
               std::chrono::milliseconds barrier_wait) {
  while (auto event = channel.recv()) {
    const std::string text = text_of(*event);
    log::info(kLog, "power: {}", text);
    const Step step = step_for(*event);
    Reply<StepOutcome> done;
    const bool submitted = pool.submit([&sink, step, done, barrier_wait] {
      try {
        apply_event(step, sink, barrier_wait);
        done.set(std::nullopt);
      } catch (const std::exception& e) {
        done.set(std::string(e.what()));
      } catch (...) {
        done.set(std::string("unknown error"));
      }
    });
    StepOutcome outcome = submitted ? std::optional<std::string>() : std::optional<std::string>("cancelled");
    if (submitted) {
      // The job always answers; waiting without end keeps the events strictly in order.
      std::optional<StepOutcome> answer;
      while (!answer) answer = done.wait_for(std::chrono::hours(1));
      outcome = *answer;
    }
    // The pieces are closed (or the controller ran out of time): the sleep may go on.
    if (auto* sleep = std::get_if<WillSleep>(&*event); sleep && sleep->delay) sleep->delay->release();
    if (outcome) {
      log::error(kLog, "power: handling {} failed, the power pump stops: {}", text, *outcome);
      return;
    }
  }
}

void SenderSlot::deliver(PowerEvent event) {
  std::lock_guard lock(mutex_);
  if (channel_) send_event(*channel_, std::move(event));
}

void SenderSlot::close() {
  std::lock_guard lock(mutex_);
  if (channel_) channel_->close();
  channel_.reset();
}

platform::PowerCallback notice_callback(std::shared_ptr<SenderSlot> slot,
                                        std::shared_ptr<const Clock> clock) {
  return [slot = std::move(slot), clock = std::move(clock)](bool going_to_sleep,
                                                            std::unique_ptr<platform::SleepDelay> delay) {
    if (going_to_sleep) {
      slot->deliver(WillSleep{clock->mono_ms(), std::shared_ptr<platform::SleepDelay>(std::move(delay))});
    } else {
      slot->deliver(DidWake{});
    }
  };
}

PowerWatch::PowerWatch(std::unique_ptr<platform::PowerNotices> notices, std::shared_ptr<SenderSlot> slot,
                       NamedThread pump)
    : notices_(std::move(notices)), slot_(std::move(slot)), pump_(std::move(pump)) {}

PowerWatch::~PowerWatch() {
  // No notice is being delivered once the registration is gone; then the pump drains and ends.
  notices_.reset();
  slot_->close();
  pump_.join_for(NamedThread::kDefaultJoinTimeout);
}

std::unique_ptr<PowerWatch> watch(std::shared_ptr<PowerSink> sink, std::shared_ptr<ThreadPool> pool,
                                  std::shared_ptr<const Clock> clock, const NoticesOpener& register_notices) {
  auto channel = std::make_shared<PowerChannel>(kChannelSlots);
  auto slot = std::make_shared<SenderSlot>(channel);
  auto failed = [slot](const std::string& error) {
    log::error(kLogindLog, "power: could not register for sleep and wake: {}", error);
    slot->close();
  };
  auto notices = register_notices(notice_callback(slot, std::move(clock)), failed);
  NamedThread pump("power-pump", [channel, sink = std::move(sink), pool = std::move(pool)](std::stop_token) {
    sink_task(*channel, *sink, *pool);
  });
  return std::make_unique<PowerWatch>(std::move(notices), std::move(slot), std::move(pump));
}

namespace {

class RuntimeSink final : public PowerSink {
 public:
  explicit RuntimeSink(std::shared_ptr<runtime::RuntimeHandle> handle) : handle_(std::move(handle)) {}
  void wake_queue() override {
    if (const auto& queue = handle_->upload_queue()) queue->wake_all();
  }
  void notify_update_wake() override { handle_->update_link().notify_wake(); }
  void send(session::SessionEvent event) override {
    runtime::send_command(*handle_, runtime::command::Event{std::move(event)});
  }
  bool barrier(std::chrono::milliseconds wait) override {
    return runtime::ask_with_reply(*handle_, std::chrono::steady_clock::now() + wait);
  }
  void snapshot_changed() override { handle_->changed().notify(); }

 private:
  std::shared_ptr<runtime::RuntimeHandle> handle_;
};

}  // namespace

std::shared_ptr<PowerSink> runtime_sink(std::shared_ptr<runtime::RuntimeHandle> handle) {
  return std::make_shared<RuntimeSink>(std::move(handle));
}

}  // namespace velmor::power
