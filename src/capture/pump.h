#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "capture/records.h"
#include "capture/ring.h"
#include "util/clock.h"
#include "util/result.h"

namespace velmor::capture {

// What a source run has offered to its hand-over: written by the input's thread, read by the
// status and the silence probe.
struct DeliveryRecord {
  std::optional<std::uint64_t> last_offer() const {
    const auto value = last_offer_plus_one.load(std::memory_order_relaxed);
    if (value == 0) return std::nullopt;
    return value - 1;
  }
  void set_last_offer(std::uint64_t now_ms) {
    last_offer_plus_one.store(now_ms + 1, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> last_offer_plus_one{0};  // 0 before the first offer
  std::atomic<bool> heard_sound{false};
};

// Where a track's chunks go. The sink is called only with `lock` held; closing is final.
struct SinkSlot {
  explicit SinkSlot(ChunkSink sink_in) : sink(std::move(sink_in)) {}

  std::mutex lock;
  ChunkSink sink;
  std::atomic<bool> closed{false};
};

}  // namespace velmor::capture

namespace velmor::capture::pump {

inline constexpr std::size_t kRingSamples = 480'000;  // 10 s of 48 kHz mono
inline constexpr std::size_t kRingHeaders = 4096;
inline constexpr std::size_t kScratchFrames = 16384;
// The pump wakes when a buffer or the stop arrives; this only bounds a sleep nothing ended.
inline constexpr std::chrono::milliseconds kLongestSleep{1000};

struct Header {
  std::uint64_t captured_at_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t count = 0;
};

// Wakes the pump thread when there is something to drain. The producer's side is one atomic
// exchange, plus one wake of the word only while the pump sleeps: it never blocks, locks or allocates.
class PumpWake {
 public:
  // Producer or stopper, after publishing what the pump should see.
  void notify();
  // Pump thread: sleeps until notify(), `limit`, or at once when `ready()` already holds.
  template <class Ready>
  void wait(Ready ready, std::chrono::milliseconds limit) {
    // Both sides exchange the word, so whichever comes second sees what the first published.
    sleeping_.exchange(1);
    if (!ready()) sleep(limit);
    sleeping_.store(0);
  }

 private:
  void sleep(std::chrono::milliseconds limit);
  std::atomic<std::uint32_t> sleeping_{0};
};

struct Rings {
  explicit Rings(std::size_t capacity) : samples(capacity), headers(kRingHeaders) {}
  SpscRing<float> samples;
  SpscRing<Header> headers;
  PumpWake wake;
};

// The producer's end of one hand-over. Dropping it stops the pump: what the rings still hold is
// delivered (or dropped by a closed slot) before the pump thread ends.
class PumpHandle {
 public:
  PumpHandle(std::shared_ptr<Rings> rings, std::shared_ptr<DeliveryRecord> delivery,
             std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  PumpHandle(const PumpHandle&) = delete;
  PumpHandle& operator=(const PumpHandle&) = delete;
  ~PumpHandle();

  // Producer side: queues one mono buffer. True when it was queued or was empty, false when the
  // rings had no room for it whole (it is then dropped). Never blocks or allocates.
  bool push_chunk(std::span<const float> samples, std::uint32_t sample_rate, std::uint64_t captured_at_ms);

  // Producer side: the buffers pushed while a batch lives wake the pump once, when it ends. A
  // reader that pushes a burst of packets one by one otherwise wakes the pump for the first, and
  // the pump, draining while the rest still come, sleeps and wakes again for them.
  class Batch {
   public:
    explicit Batch(PumpHandle& pump) : pump_(pump) { pump_.batching_ = true; }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
      pump_.batching_ = false;
      pump_.rings_->wake.notify();
    }

   private:
    PumpHandle& pump_;
  };

  const Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<Rings> rings_;
  std::shared_ptr<DeliveryRecord> delivery_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  bool batching_ = false;  // the producer's own: no other thread reads it
};

// Starts the pump thread "velmor-pump-mic" or "velmor-pump-call" delivering into `slot`.
// `longest_sleep` bounds a pump's sleep between wake-ups; tests pass a long one.
Result<std::unique_ptr<PumpHandle>, CaptureError> start_pump(
    Track track, std::shared_ptr<SinkSlot> slot, std::shared_ptr<DeliveryRecord> delivery,
    std::shared_ptr<Clock> clock, std::size_t capacity = kRingSamples,
    std::chrono::milliseconds longest_sleep = kLongestSleep);

inline bool push_chunk(PumpHandle& pump, std::span<const float> samples, std::uint32_t sample_rate,
                       std::uint64_t captured_at_ms) {
  return pump.push_chunk(samples, sample_rate, captured_at_ms);
}

// Delivers one chunk into a slot: dropped when the slot is closed, else handed to its sink.
void deliver(SinkSlot& slot, AudioChunk chunk);

// Closes the slot; returns once no delivery runs in it any more, or after `limit` with a warning.
void wait_delivery(SinkSlot& slot, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// One drain of the rings: joins adjacent buffers into chunks and hands each to `emit`.
void drain(Rings& rings, Track track, const std::function<void(AudioChunk)>& emit);

// The state of a microphone data callback: built once per stream, touched only by the audio
// library's thread.
struct InputContext {
  InputContext(PumpHandle& pump_in, std::uint16_t channels_in, std::uint32_t sample_rate_in)
      : pump(&pump_in), scratch(kScratchFrames), channels(channels_in), sample_rate(sample_rate_in) {}

  PumpHandle* pump;
  std::vector<float> scratch;
  std::uint16_t channels;
  std::uint32_t sample_rate;
};

inline float to_float(std::int8_t value) { return static_cast<float>(value) * (1.0f / 128.0f); }
inline float to_float(std::int16_t value) { return static_cast<float>(value) * (1.0f / 32768.0f); }
inline float to_float(std::int32_t value) {
  return static_cast<float>(static_cast<double>(value) / 2147483648.0);
}
inline float to_float(float value) { return value; }

// The microphone data callback for one buffer of interleaved samples of type S.
template <class S>
void on_input(InputContext& context, const S* samples, std::size_t count) {
  const std::size_t channels = context.channels;
  if (channels == 0 || count < channels) return;
  const std::uint64_t now = context.pump->clock().mono_ms();
  const std::size_t frames = count / channels;
  const std::uint64_t rate = context.sample_rate == 0 ? 1 : context.sample_rate;
  const std::uint64_t duration = static_cast<std::uint64_t>(frames) * 1000 / rate;
  const std::uint64_t t0 = duration > now ? 0 : now - duration;
  for (std::size_t first = 0; first < frames; first += kScratchFrames) {
    const std::size_t block = std::min(kScratchFrames, frames - first);
    float* out = context.scratch.data();
    const S* in = samples + first * channels;
    for (std::size_t f = 0; f < block; ++f, in += channels) {
      if (channels == 2) {
        out[f] = (to_float(in[0]) + to_float(in[1])) * 0.5f;
      } else {
        out[f] = to_float(in[0]);
      }
    }
    context.pump->push_chunk(std::span<const float>(out, block), context.sample_rate,
                             t0 + static_cast<std::uint64_t>(first) * 1000 / rate);
  }
}

}  // namespace velmor::capture::pump
