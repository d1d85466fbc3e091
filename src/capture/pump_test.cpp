#include "capture/pump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "capture/testing/collect_sink.h"
#include "util/sync.h"

namespace velmor::capture {
namespace {

using testing::CollectSink;

struct PumpFixture {
  explicit PumpFixture(std::uint64_t now_ms = 50'000, std::size_t capacity = pump::kRingSamples)
      : clock(std::make_shared<ManualClock>(now_ms)) {
    slot = std::make_shared<SinkSlot>(sink.sink());
    pump = std::move(*pump::start_pump(Track::mic, slot, delivery, clock, capacity));
  }
  // Stops the pump: everything in the rings is delivered first.
  std::vector<AudioChunk> finish() {
    pump.reset();
    return sink.chunks();
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<DeliveryRecord> delivery = std::make_shared<DeliveryRecord>();
  CollectSink sink;
  std::shared_ptr<SinkSlot> slot;
  std::unique_ptr<pump::PumpHandle> pump;
};

TEST(Pump, StereoBufferIsDatedByItsLengthAndAveraged) {
  PumpFixture f;
  pump::InputContext context(*f.pump, 2, 48000);
  std::vector<float> frames;
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(0.5f);
    frames.push_back(-0.25f);
  }
  pump::on_input<float>(context, frames.data(), frames.size());
  auto chunks = f.finish();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].captured_at_ms, 49'980u);  // 1000 × 1000 ÷ 48000 = 20 ms
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].track, Track::mic);
  ASSERT_EQ(chunks[0].samples.size(), 1000u);
  EXPECT_FLOAT_EQ(chunks[0].samples[0], 0.125f);
}

template <class S>
std::vector<float> mix(std::uint16_t channels, const std::vector<S>& samples) {
  PumpFixture f;
  pump::InputContext context(*f.pump, channels, 48000);
  pump::on_input<S>(context, samples.data(), samples.size());
  std::vector<float> out;
  for (auto& chunk : f.finish()) out.insert(out.end(), chunk.samples.begin(), chunk.samples.end());
  return out;
}

TEST(Pump, EveryFormatMixesToMono) {
  // One frame each: mono passes, stereo averages, more channels keep the first.
  EXPECT_EQ(mix<std::int8_t>(1, {64}), std::vector<float>{0.5f});
  EXPECT_EQ(mix<std::int8_t>(2, {-128, 64}), std::vector<float>{-0.25f});
  EXPECT_EQ(mix<std::int16_t>(1, {-32768}), std::vector<float>{-1.0f});
  EXPECT_EQ(mix<std::int16_t>(2, {16384, 0}), std::vector<float>{0.25f});
  EXPECT_EQ(mix<std::int32_t>(1, {std::numeric_limits<std::int32_t>::min()}), std::vector<float>{-1.0f});
  EXPECT_EQ(mix<std::int32_t>(2, {1 << 30, 1 << 30}), std::vector<float>{0.5f});
  EXPECT_EQ(mix<float>(1, {0.75f}), std::vector<float>{0.75f});
  EXPECT_EQ(mix<float>(6, {0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, -0.2f, 1, 1, 1, 1, 1}),
            (std::vector<float>{0.1f, -0.2f}));
  // A trailing partial frame is ignored; no channels, or less than a frame, gives nothing.
  EXPECT_EQ(mix<float>(2, {0.2f, 0.4f, 0.9f}).size(), 1u);
  EXPECT_TRUE(mix<float>(0, {0.2f}).empty());
  EXPECT_TRUE(mix<float>(3, {0.2f, 0.1f}).empty());
}

TEST(Pump, LargeBuffersGoInBlocksWithAdvancingTimes) {
  PumpFixture f(100'000);
  pump::InputContext context(*f.pump, 1, 16000);
  std::vector<std::int16_t> samples(40'000, 100);  // 2.5 s at 16 kHz
  pump::on_input<std::int16_t>(context, samples.data(), samples.size());
  auto chunks = f.finish();
  // 2500 ms before now, then blocks of 16384 frames (1024 ms) merge only while under 500 ms.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].captured_at_ms, 97'500u);
  EXPECT_EQ(chunks[1].captured_at_ms, 97'500u + 16384u * 1000 / 16000);
  EXPECT_EQ(chunks[2].captured_at_ms, 97'500u + 32768u * 1000 / 16000);
  EXPECT_EQ(chunks[2].samples.size(), 40'000u - 32768u);
}

TEST(Pump, DrainJoinsAdjacentBuffersUpToHalfASecond) {
  struct Case {
    const char* name;
    std::vector<pump::Header> headers;
    std::vector<std::size_t> want_lengths;
  };
  auto ten_ms = [](std::uint64_t at, std::uint32_t rate = 48000) {
    return pump::Header{at, rate, rate / 100};
  };
  std::vector<pump::Header> fifty;
  for (std::uint64_t i = 0; i < 60; ++i) fifty.push_back(ten_ms(1000 + i * 10));
  const std::vector<Case> cases = {
      {"sixty buffers of 10 ms", fifty, {480 * 50, 480 * 10}},
      {"within 2 ms merges", {ten_ms(0), ten_ms(12), ten_ms(20)}, {1440}},
      {"a gap of 3 ms splits", {ten_ms(0), ten_ms(13)}, {480, 480}},
      {"a new rate splits", {ten_ms(0), ten_ms(10, 16000)}, {480, 160}},
      {"an empty header is dropped", {pump::Header{0, 48000, 0}, ten_ms(0)}, {480}},
  };
  for (const auto& c : cases) {
    pump::Rings rings(pump::kRingSamples);
    for (const auto& h : c.headers) {
      std::vector<float> samples(h.count, 0.1f);
      rings.samples.push_all(samples.data(), samples.size());
      rings.headers.push(h);
    }
    std::vector<std::size_t> lengths;
    pump::drain(rings, Track::call, [&](AudioChunk chunk) { lengths.push_back(chunk.samples.size()); });
    EXPECT_EQ(lengths, c.want_lengths) << c.name;
  }
  pump::Rings empty(16);
  int delivered = 0;
  pump::drain(empty, Track::call, [&](AudioChunk) { ++delivered; });
  EXPECT_EQ(delivered, 0);
}

TEST(Pump, FullRingDropsWholeBuffersAndStillCountsTheOffer) {
  auto clock = std::make_shared<ManualClock>(7);
  auto delivery = std::make_shared<DeliveryRecord>();
  std::mutex gate;
  gate.lock();  // the sink blocks, so the pump cannot drain meanwhile
  Notify in_sink;
  CollectSink collected;
  auto slot = std::make_shared<SinkSlot>([&, inner = collected.sink()](AudioChunk chunk) {
    in_sink.notify();
    std::lock_guard hold(gate);
    inner(std::move(chunk));
  });
  auto pump = std::move(*pump::start_pump(Track::call, slot, delivery, clock, 1000));
  std::vector<float> zeros(600, 0.0f);
  EXPECT_TRUE(pump->push_chunk(zeros, 48000, 1));
  ASSERT_TRUE(in_sink.wait_for({}, std::chrono::seconds(60)));  // the pump took it and blocks in the sink
  EXPECT_TRUE(pump->push_chunk(zeros, 48000, 2));
  clock->set_mono_ms(9);
  EXPECT_FALSE(pump->push_chunk(zeros, 48000, 3));  // 1200 > 1000: nothing of it enters
  EXPECT_EQ(delivery->last_offer(), 9u);
  EXPECT_FALSE(delivery->heard_sound.load());
  EXPECT_TRUE(pump->push_chunk({}, 48000, 4));
  gate.unlock();
  ASSERT_TRUE(collected.wait_samples(1200, std::chrono::seconds(60)));  // both drained
  std::vector<float> sound(100, 0.0f);
  sound[50] = std::nanf("");
  EXPECT_TRUE(pump->push_chunk(sound, 48000, 5));  // room again after the drain
  EXPECT_TRUE(delivery->heard_sound.load());
  pump.reset();
  EXPECT_EQ(collected.sample_count(), 1300u);
}

TEST(Pump, ClosedSlotDropsEverythingAndStopDeliversWhatIsLeft) {
  PumpFixture f;
  std::vector<float> samples(480, 0.5f);
  f.pump->push_chunk(samples, 48000, 10);
  f.pump->push_chunk(samples, 48000, 20);
  // Pushed before the stop: still delivered, in one chunk or two as the pump woke.
  std::size_t delivered = 0;
  for (const auto& chunk : f.finish()) delivered += chunk.samples.size();
  EXPECT_EQ(delivered, 960u);

  PumpFixture closed;
  pump::wait_delivery(*closed.slot);
  closed.pump->push_chunk(samples, 48000, 10);
  EXPECT_TRUE(closed.finish().empty());
}

TEST(Pump, WakesOnEachBufferAndOnTheStopNotOnItsClock) {
  // A pump that slept out its bound would hang this test: only a push or the stop wakes it.
  auto clock = std::make_shared<ManualClock>(0);
  CollectSink sink;
  auto slot = std::make_shared<SinkSlot>(sink.sink());
  auto pump = std::move(*pump::start_pump(Track::call, slot, std::make_shared<DeliveryRecord>(), clock,
                                          pump::kRingSamples, std::chrono::hours(1)));
  std::vector<float> samples(480, 0.25f);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    // Far apart in time, so each is its own chunk, and pushed only once the pump has gone to sleep
    // again after the previous one.
    pump->push_chunk(samples, 48000, i * 1000);
    ASSERT_TRUE(sink.wait_samples(480 * i, std::chrono::seconds(60))) << "buffer " << i;
  }
  pump.reset();  // joins a pump asleep for an hour
  EXPECT_EQ(sink.chunks().size(), 3u);
}

TEST(Pump, BuffersOfOneBatchWakeThePumpOnceAtItsEnd) {
  auto clock = std::make_shared<ManualClock>(0);
  CollectSink sink;
  auto slot = std::make_shared<SinkSlot>(sink.sink());
  auto pump = std::move(*pump::start_pump(Track::call, slot, std::make_shared<DeliveryRecord>(), clock,
                                          pump::kRingSamples, std::chrono::hours(1)));
  std::vector<float> packet(960, 0.25f);  // 20 ms at 48 kHz
  // A first buffer, delivered, and a pause: the pump is asleep again when the batch begins (an
  // awake pump takes whatever it finds, batch or not).
  pump->push_chunk(packet, 48000, 0);
  ASSERT_TRUE(sink.wait_samples(960, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    const pump::PumpHandle::Batch batch(*pump);
    pump->push_chunk(packet, 48000, 1000);
    // Woken by this first packet, the pump would deliver it alone while the others still come.
    EXPECT_FALSE(sink.wait_samples(2 * 960, std::chrono::milliseconds(200)));
    for (std::uint64_t i = 1; i < 8; ++i) pump->push_chunk(packet, 48000, 1000 + i * 20);
  }
  ASSERT_TRUE(sink.wait_samples(9 * 960, std::chrono::seconds(60)));
  const auto chunks = sink.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].captured_at_ms, 1000u);
  EXPECT_EQ(chunks[1].samples.size(), 8u * 960);
  pump.reset();
}

TEST(Pump, WaitDeliveryGivesUpOnADeliveryThatHangs) {
  std::mutex hold;
  hold.lock();
  std::atomic<bool> entered{false};
  SinkSlot slot([&](AudioChunk) {
    entered = true;
    std::lock_guard wait(hold);
  });
  std::thread delivering([&] { pump::deliver(slot, AudioChunk{{0.1f}, 0, 48000, Track::mic}); });
  while (!entered) std::this_thread::yield();
  const auto started = std::chrono::steady_clock::now();
  pump::wait_delivery(slot, std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  hold.unlock();
  delivering.join();
  int calls = 0;
  slot.sink = [&](AudioChunk) { ++calls; };
  pump::deliver(slot, AudioChunk{{0.1f}, 0, 48000, Track::mic});
  EXPECT_EQ(calls, 0);
}

TEST(Pump, AnExceptionInTheSinkEndsOnlyThatPump) {
  auto clock = std::make_shared<ManualClock>(0);
  Notify thrown;
  auto slot = std::make_shared<SinkSlot>([&](AudioChunk) {
    thrown.notify();
    throw std::runtime_error("sink broke");
  });
  auto pump =
      std::move(*pump::start_pump(Track::call, slot, std::make_shared<DeliveryRecord>(), clock, 1000));
  std::vector<float> samples(10, 0.1f);
  pump->push_chunk(samples, 48000, 0);
  ASSERT_TRUE(thrown.wait_for({}, std::chrono::seconds(60)));
  pump.reset();  // joins the thread the exception ended
  SUCCEED();
}

}  // namespace
}  // namespace velmor::capture
