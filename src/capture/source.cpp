#include "capture/source.h"

#include <exception>

#include "util/log.h"

namespace velmor::capture {
namespace {
constexpr log::Target kWorkerLog{"velmor_desktop_lib::capture::worker"};
}

SourceStatus read_status(const Clock& clock, const DeliveryRecord& delivery, const SourceHealth& health) {
  const auto now = clock.mono_ms();
  SourceStatus status;
  if (auto last = delivery.last_offer()) status.since_last_delivery_ms = *last > now ? 0 : now - *last;
  status.heard_sound = delivery.heard_sound.load();
  status.restart_count = health.restart_count.load();
  status.lost = health.lost.load();
  status.outages = health.outages();
  return status;
}

void DeliveryVerdict::note_playing(bool playing, std::uint64_t now_ms) {
  if (verdict_.load() != kOpen) return;
  if (!playing) {
    active_since_plus_one_.store(0);
  } else if (active_since_plus_one_.load() == 0) {
    active_since_plus_one_.store(now_ms + 1);
  }
}

std::optional<std::uint64_t> DeliveryVerdict::active_since() const {
  const auto value = active_since_plus_one_.load();
  if (value == 0) return std::nullopt;
  return value - 1;
}

bool DeliveryVerdict::would_fail(std::uint64_t now_ms) const {
  const auto since = active_since();
  if (!since || now_ms < *since || now_ms - *since < kSilenceVerdictMs) return false;
  const bool delivered = delivery_->last_offer().has_value();
  if (!judge_without_delivery_ && !delivered) return false;
  return !delivery_->heard_sound.load();
}

std::uint8_t DeliveryVerdict::settle(std::uint64_t now_ms) {
  std::uint8_t open = kOpen;
  verdict_.compare_exchange_strong(open, would_fail(now_ms) ? kFailed : kFine);
  return verdict_.load();
}

bool DeliveryVerdict::silent(std::uint64_t now_ms) const {
  switch (verdict_.load()) {
    case kFine:
      return false;
    case kFailed:
      return true;
    default:
      return would_fail(now_ms);
  }
}

bool stop_worker(WorkerHandle handle, std::chrono::milliseconds limit) {
  handle.stop->store(true);
  if (handle.wake) handle.wake->notify();
  if (handle.gate) handle.gate->stop();
  if (handle.end->wait_for(limit)) {
    if (handle.thread.joinable()) handle.thread.join();
    return true;
  }
  if (handle.thread.joinable()) handle.thread.detach();
  return false;
}

namespace worker {

void release_audio_objects(std::string_view name, const std::function<void()>& release) {
  try {
    release();
  } catch (const std::exception& error) {
    log::error(kWorkerLog, "{}: releasing the audio objects panicked", name);
    log::debug(kWorkerLog, "{}: {}", name, error.what());
  } catch (...) {
    log::error(kWorkerLog, "{}: releasing the audio objects panicked", name);
  }
}

}  // namespace worker
}  // namespace velmor::capture
