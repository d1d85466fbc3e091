#include "power/power.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/fake/fake_power.h"
#include "util/testing/log_lines.h"

namespace velmor::power {
namespace {

using velmor::testing::LogLines;

// Notes every call in order; `fail_on_send` makes the step throw, as a failing blocking step would.
class RecordingSink final : public PowerSink {
 public:
  void wake_queue() override { note("wake queue"); }
  void notify_update_wake() override { note("update wake"); }
  void send(session::SessionEvent event) override {
    if (fail_on_send) throw std::runtime_error("the journal is locked");
    note(std::string("send ") + session::name_of(event));
  }
  bool barrier(std::chrono::milliseconds) override {
    note("barrier");
    return true;
  }
  void snapshot_changed() override { note("snapshot"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool fail_on_send = false;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(Power, EventsAndTheirSteps) {
  EXPECT_EQ(text_of(WillSleep{12'345, nullptr}), "WillSleep { at_ms: 12345 }");
  EXPECT_EQ(text_of(DidWake{}), "DidWake");
  const Step sleep = step_for(WillSleep{12'345, nullptr});
  EXPECT_EQ(sleep.event, session::SessionEvent(session::event::WillSleep{12'345}));
  EXPECT_FALSE(sleep.wake_queue);
  EXPECT_FALSE(sleep.notify_update);
  const Step wake = step_for(DidWake{});
  EXPECT_EQ(wake.event, session::SessionEvent(session::event::DidWake{}));
  EXPECT_TRUE(wake.wake_queue);
  EXPECT_TRUE(wake.notify_update);
}

TEST(Power, WakeReachesTheQueueAndTheUpdateBeforeTheController) {
  RecordingSink wake;
  apply_event(step_for(DidWake{}), wake);
  EXPECT_EQ(wake.calls(),
            (std::vector<std::string>{"wake queue", "update wake", "send DidWake", "snapshot"}));
  RecordingSink sleep;
  apply_event(step_for(WillSleep{5, nullptr}), sleep);
  EXPECT_EQ(sleep.calls(), (std::vector<std::string>{"send WillSleep", "barrier", "snapshot"}))
      << "before a sleep the controller is waited for, and neither the queue nor the update is woken";
}

TEST(Power, TheNinthEventWhileEightWaitIsDropped) {
  LogLines logs;
  PowerChannel channel(kChannelSlots);
  for (std::uint64_t i = 0; i < 8; ++i) send_event(channel, WillSleep{i, nullptr});
  send_event(channel, WillSleep{8, nullptr});
  EXPECT_EQ(channel.size(), 8u);
  channel.close();
  send_event(channel, DidWake{});
  EXPECT_EQ(logs.lines("velmor_desktop_lib::power"),
            (std::vector<std::string>{"power: WillSleep { at_ms: 8 } not delivered: no available capacity",
                                      "power: DidWake not delivered: channel closed"}));
}

TEST(Power, PumpHandlesWhatIsLeftAtExitAndStopsOnAFailedStep) {
  {
    LogLines logs;
    ThreadPool pool("power-test", 1);
    PowerChannel channel(kChannelSlots);
    auto releases = std::make_shared<std::atomic<int>>(0);
    send_event(channel, WillSleep{7, std::make_shared<platform::fake::FakeSleepDelay>(releases)});
    send_event(channel, DidWake{});
    channel.close();
    RecordingSink sink;
    sink_task(channel, sink, pool);
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"send WillSleep", "barrier", "snapshot", "wake queue",
                                                      "update wake", "send DidWake", "snapshot"}));
    EXPECT_EQ(releases->load(), 1) << "the delay is released once the controller has answered";
    EXPECT_EQ(logs.lines("velmor_desktop_lib::power"),
              (std::vector<std::string>{"power: WillSleep { at_ms: 7 }", "power: DidWake"}));
  }
  {
    LogLines logs;
    ThreadPool pool("power-test", 1);
    PowerChannel channel(kChannelSlots);
    send_event(channel, DidWake{});
    send_event(channel, DidWake{});
    RecordingSink sink;
    sink.fail_on_send = true;
    sink_task(channel, sink, pool);  // returns although the channel is still open
    EXPECT_EQ(channel.size(), 1u) << "the second event is never handled";
    EXPECT_EQ(logs.count("power: handling DidWake failed, the power pump stops: the journal is locked"), 1);
  }
}

TEST(Power, WatchWithAFakeRegistration) {
  LogLines logs;
  auto pool = std::make_shared<ThreadPool>("power-test", 1);
  auto clock = std::make_shared<ManualClock>(123'456);
  auto sink = std::make_shared<RecordingSink>();
  platform::fake::FakePowerSystem system;
  auto watch_power =
      watch(sink, pool, clock, [&](platform::PowerCallback on_notice, platform::PowerFailure failed) {
        return platform::fake::fake_power_notices(system, std::move(on_notice), failed);
      });
  ASSERT_TRUE(system.registered);
  system.sleep();
  system.wake();
  while (sink->calls().size() < 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(system.releases->load(), 1);
  watch_power.reset();
  EXPECT_FALSE(system.registered);
  EXPECT_EQ(logs.count("power: WillSleep { at_ms: 123456 }"), 1);

  platform::fake::FakePowerSystem refusing;
  refusing.refuse = "Failed to connect to bus: No such file or directory";
  auto none = watch(sink, pool, clock, [&](platform::PowerCallback on_notice, platform::PowerFailure failed) {
    return platform::fake::fake_power_notices(refusing, std::move(on_notice), failed);
  });
  none.reset();  // the pump ended at once: the channel was closed by the failure
  EXPECT_EQ(
      logs.count("power: could not register for sleep and wake: Failed to connect to bus: No such file or "
                 "directory"),
      1);
}

}  // namespace
}  // namespace velmor::power
