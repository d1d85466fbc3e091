#include "capture/source.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/log.h"
#include "util/testing/log_lines.h"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;

TEST(Status, ReadsTheCurrentRecords) {
  ManualClock clock(5'000);
  DeliveryRecord delivery;
  SourceHealth health;
  EXPECT_EQ(read_status(clock, delivery, health), SourceStatus{});
  delivery.set_last_offer(4'200);
  delivery.heard_sound = true;
  health.restart_count = 2;
  health.lost = true;
  EXPECT_EQ(read_status(clock, delivery, health), (SourceStatus{800, 2, true, true, {}}));
  delivery.set_last_offer(6'000);  // a time after now reads as 0
  EXPECT_EQ(read_status(clock, delivery, health).since_last_delivery_ms, 0u);
}

TEST(DeliveryVerdict, SixtySecondsOfPlaybackWithOnlyZerosIsSilence) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> playing_since;  // none: nothing plays
    std::uint64_t now;
    bool delivered;
    bool heard;
    bool judge_without_delivery;
    bool want_silent;
  };
  const Case cases[] = {
      {"nothing plays", std::nullopt, 100'000, true, false, true, false},
      {"59999 ms of playback", 1'000, 60'999, true, false, true, false},
      {"60000 ms with only zeros", 1'000, 61'000, true, false, true, true},
      {"60000 ms and no delivery at all", 1'000, 61'000, false, false, true, true},
      {"no delivery when it must wait for one", 1'000, 61'000, false, false, false, false},
      {"one non-zero sample", 1'000, 61'000, true, true, true, false},
  };
  for (const auto& c : cases) {
    auto delivery = std::make_shared<DeliveryRecord>();
    if (c.delivered) delivery->set_last_offer(500);
    delivery->heard_sound = c.heard;
    DeliveryVerdict verdict(delivery, c.judge_without_delivery);
    if (c.playing_since) {
      verdict.note_playing(true, *c.playing_since);
      verdict.note_playing(true, *c.playing_since + 10);  // a later scan keeps the stretch's start
    } else {
      verdict.note_playing(false, 0);
    }
    EXPECT_EQ(verdict.silent(c.now), c.want_silent) << c.name;
    EXPECT_EQ(verdict.settle(c.now), c.want_silent ? DeliveryVerdict::kFailed : DeliveryVerdict::kFine)
        << c.name;
    // Once settled the answer no longer changes.
    delivery->heard_sound = !delivery->heard_sound;
    verdict.note_playing(false, c.now);
    EXPECT_EQ(verdict.silent(c.now + 100'000), c.want_silent) << c.name;
  }
}

TEST(DeliveryVerdict, AStretchWithoutPlaybackStartsOver) {
  auto delivery = std::make_shared<DeliveryRecord>();
  DeliveryVerdict verdict(delivery);
  verdict.note_playing(true, 0);
  verdict.note_playing(false, 30'000);
  verdict.note_playing(true, 40'000);
  EXPECT_EQ(verdict.active_since(), 40'000u);
  EXPECT_FALSE(verdict.silent(99'999));
  EXPECT_TRUE(verdict.silent(100'000));
}

TEST(StopWorker, JoinsAWorkerThatEndsAndLeavesOneThatDoesNot) {
  auto make = [](std::chrono::milliseconds linger, std::shared_ptr<std::atomic<bool>> done) {
    WorkerHandle handle{std::make_shared<EndSignal>(),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<RestartGate>(RestartPolicy{}),
                        {},
                        std::make_shared<Notify>()};
    handle.gate->arm();
    // The worker sleeps between passes until its wake: the stop must end that sleep.
    handle.thread = std::thread([end = handle.end, stop = handle.stop, wake = handle.wake, linger, done] {
      EndGuard guard(end);
      while (!stop->load()) wake->wait_for(std::stop_token{}, std::chrono::hours(1));
      std::this_thread::sleep_for(linger);
      *done = true;
    });
    return handle;
  };
  auto quick_done = std::make_shared<std::atomic<bool>>(false);
  auto quick = make(0ms, quick_done);
  auto gate = quick.gate;
  EXPECT_TRUE(stop_worker(std::move(quick), 1000ms));
  EXPECT_TRUE(*quick_done);
  EXPECT_EQ(gate->state(), RestartGate::State::stopped);

  // A worker that lingers far longer than any test: stop_worker can only answer by leaving it.
  auto slow_done = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(stop_worker(make(1'000ms, slow_done), 50ms));
  while (!*slow_done) std::this_thread::sleep_for(5ms);  // let the left-behind thread finish
  std::this_thread::sleep_for(5ms);
}

TEST(ReleaseAudioObjects, AnExceptionIsLoggedAndSwallowed) {
  velmor::testing::LogLines errors(log::Level::error);
  worker::release_audio_objects("microphone", [] { throw std::runtime_error("device gone"); });
  bool ran = false;
  worker::release_audio_objects("call loopback", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(errors.lines(), std::vector<std::string>{"microphone: releasing the audio objects panicked"});
}

}  // namespace
}  // namespace velmor::capture
