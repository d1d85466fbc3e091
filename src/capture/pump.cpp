#include "capture/pump.h"

#include <cmath>
#include <exception>
#include <string>
#include <system_error>

#include "platform/wake.h"
#include "util/log.h"
#include "util/thread.h"

namespace velmor::capture::pump {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::capture::pump"};
constexpr std::uint64_t kMaxMergeMs = 500;
constexpr std::int64_t kMergeSlackMs = 2;

std::uint64_t length_ms(std::size_t samples, std::uint32_t rate) {
  return static_cast<std::uint64_t>(samples) * 1000 / (rate == 0 ? 1 : rate);
}

void run(std::shared_ptr<Rings> rings, std::shared_ptr<SinkSlot> slot,
         std::shared_ptr<std::atomic<bool>> stop, Track track, std::chrono::milliseconds longest_sleep) {
  for (;;) {
    // Read before the drain, so everything pushed before the stop still reaches the slot.
    const bool stopping = stop->load();
    drain(*rings, track, [&](AudioChunk chunk) { deliver(*slot, std::move(chunk)); });
    if (stopping) return;
    // A buffer arriving while the pump delivers is drained at once: it published before the
    // pump's exchange, or its own exchange wakes the sleep.
    rings->wake.wait([&] { return rings->headers.available() > 0 || stop->load(); }, longest_sleep);
  }
}

}  // namespace

void PumpWake::notify() {
  if (sleeping_.exchange(0) == 1) platform::wake_word(sleeping_);
}

void PumpWake::sleep(std::chrono::milliseconds limit) {
  // Returns at once when a notify already cleared the word; a spurious return only costs a pass.
  platform::wait_on_word(sleeping_, 1, limit);
}

PumpHandle::PumpHandle(std::shared_ptr<Rings> rings, std::shared_ptr<DeliveryRecord> delivery,
                       std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop,
                       std::thread thread)
    : rings_(std::move(rings)),
      delivery_(std::move(delivery)),
      clock_(std::move(clock)),
      stop_(std::move(stop)),
      thread_(std::move(thread)) {}

PumpHandle::~PumpHandle() {
  stop_->store(true);
  rings_->wake.notify();
  if (thread_.joinable()) thread_.join();
}

bool PumpHandle::push_chunk(std::span<const float> samples, std::uint32_t sample_rate,
                            std::uint64_t captured_at_ms) {
  if (samples.empty()) return true;
  delivery_->set_last_offer(clock_->mono_ms());
  if (!delivery_->heard_sound.load(std::memory_order_relaxed)) {
    for (float sample : samples) {
      if (sample != 0.0f || std::isnan(sample)) {
        delivery_->heard_sound.store(true, std::memory_order_relaxed);
        break;
      }
    }
  }
  if (!rings_->headers.has_room(1) || !rings_->samples.has_room(samples.size())) return false;
  rings_->samples.push_all(samples.data(), samples.size());
  rings_->headers.push(Header{captured_at_ms, sample_rate, static_cast<std::uint32_t>(samples.size())});
  if (!batching_) rings_->wake.notify();
  return true;
}

Result<std::unique_ptr<PumpHandle>, CaptureError> start_pump(Track track, std::shared_ptr<SinkSlot> slot,
                                                             std::shared_ptr<DeliveryRecord> delivery,
                                                             std::shared_ptr<Clock> clock,
                                                             std::size_t capacity,
                                                             std::chrono::milliseconds longest_sleep) {
  auto rings = std::make_shared<Rings>(capacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([rings, slot = std::move(slot), stop, track, longest_sleep] {
      const std::string name = "velmor-pump-" + std::string(track_name(track));
      set_current_thread_name(name);
      try {
        run(rings, slot, stop, track, longest_sleep);
      } catch (const std::exception& error) {
        log::error(kLog, "capture: the {} hand-over ended by an exception: {}", track_name(track),
                   error.what());
      } catch (...) {
        log::error(kLog, "capture: the {} hand-over ended by an exception", track_name(track));
      }
    });
  } catch (const std::system_error& error) {
    return unexpected(
        CaptureError::start_failed(std::string("no thread for the audio hand-over: ") + error.what()));
  }
  return std::make_unique<PumpHandle>(std::move(rings), std::move(delivery), std::move(clock),
                                      std::move(stop), std::move(thread));
}

void drain(Rings& rings, Track track, const std::function<void(AudioChunk)>& emit) {
  std::optional<AudioChunk> pending;
  Header header;
  while (rings.headers.pop(header)) {
    std::vector<float> samples(header.count);
    samples.resize(rings.samples.pop_into(samples.data(), header.count));
    if (samples.empty()) continue;
    if (pending && pending->sample_rate == header.sample_rate) {
      const auto pending_ms = length_ms(pending->samples.size(), pending->sample_rate);
      const auto expected = static_cast<std::int64_t>(pending->captured_at_ms + pending_ms);
      const auto offset = static_cast<std::int64_t>(header.captured_at_ms) - expected;
      if (pending_ms < kMaxMergeMs && offset >= -kMergeSlackMs && offset <= kMergeSlackMs) {
        pending->samples.insert(pending->samples.end(), samples.begin(), samples.end());
        continue;
      }
    }
    if (pending) emit(std::move(*pending));
    pending = AudioChunk{std::move(samples), header.captured_at_ms, header.sample_rate, track};
  }
  if (pending) emit(std::move(*pending));
}

void deliver(SinkSlot& slot, AudioChunk chunk) {
  std::lock_guard lock(slot.lock);
  if (slot.closed.load() || !slot.sink) return;
  slot.sink(std::move(chunk));
}

void wait_delivery(SinkSlot& slot, std::chrono::milliseconds limit) {
  slot.closed.store(true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (slot.lock.try_lock()) {
      slot.lock.unlock();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kLog, "capture: a chunk delivery did not finish within 2 s of closing the sink");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velmor::capture::pump
