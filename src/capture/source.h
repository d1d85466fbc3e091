#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/pump.h"
#include "capture/restart.h"
#include "util/clock.h"
#include "util/sync.h"

// What both capture sources share: their health and status, the silence verdict of call audio,
// the worker handle with its bounded stop, and the guarded release of audio objects.
namespace velmor::capture {

// How long capture waits for things. The defaults are the program's; tests pass shorter ones.
struct SourceTimings {
  RestartPolicy policy{};
  std::chrono::milliseconds open_deadline{5000};  // an input's first answer, a start or a swap
  std::chrono::milliseconds worker_stop{5000};    // a worker's end at stop
  std::chrono::milliseconds slot_close{2000};     // a delivery still running when the sink closes
  std::chrono::milliseconds idle_wait{1000};      // a worker's longest sleep that nothing ends
  std::chrono::milliseconds swap_check{2000};     // microphone: first interval of the fallback checks
  std::chrono::milliseconds swap_check_cap{15000};
  std::chrono::milliseconds session_scan{1000};  // call audio: the playback-session scan
  std::chrono::milliseconds packet_wait{250};    // call audio: the reader's longest wait
};

class SourceHealth {
 public:
  std::optional<std::string> device_name() const {
    std::lock_guard lock(mutex_);
    return device_name_;
  }
  void set_device_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    device_name_ = std::move(name);
  }

  // The worker let a broken input go at `at_ms`: the track records nothing until input_back.
  void input_gone(std::uint64_t at_ms) {
    std::lock_guard lock(mutex_);
    if (outages_.empty() || outages_.back().to_ms) outages_.push_back({at_ms, std::nullopt});
  }
  void input_back(std::uint64_t at_ms) {
    std::lock_guard lock(mutex_);
    if (!outages_.empty() && !outages_.back().to_ms)
      outages_.back().to_ms = std::max(at_ms, outages_.back().from_ms);
  }
  std::vector<InputOutage> outages() const {
    std::lock_guard lock(mutex_);
    return outages_;
  }

  std::atomic<std::uint32_t> restart_count{0};
  std::atomic<bool> lost{false};
  std::atomic<bool> on_fallback{false};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> device_name_;
  std::vector<InputOutage> outages_;
};

struct SourceStatus {
  std::optional<std::uint64_t> since_last_delivery_ms;
  std::uint32_t restart_count = 0;
  bool heard_sound = false;
  bool lost = false;
  std::vector<InputOutage> outages;  // of this run, in order

  bool operator==(const SourceStatus&) const = default;
};

SourceStatus read_status(const Clock& clock, const DeliveryRecord& delivery, const SourceHealth& health);

inline constexpr std::uint64_t kSilenceVerdictMs = 60'000;

// Whether call audio delivers only silence while a captured program plays: open while the run
// lasts, fixed as fine or failed when the worker gives up.
class DeliveryVerdict {
 public:
  enum : std::uint8_t { kOpen = 0, kFine = 1, kFailed = 2 };

  explicit DeliveryVerdict(std::shared_ptr<DeliveryRecord> delivery, bool judge_without_delivery = true)
      : delivery_(std::move(delivery)), judge_without_delivery_(judge_without_delivery) {}

  // The worker's scan: a captured process has an active playback session, or not.
  void note_playing(bool playing, std::uint64_t now_ms);
  std::optional<std::uint64_t> active_since() const;
  std::uint8_t verdict() const { return verdict_.load(); }
  std::uint8_t settle(std::uint64_t now_ms);
  // The silence probe's answer at `now_ms`.
  bool silent(std::uint64_t now_ms) const;

 private:
  bool would_fail(std::uint64_t now_ms) const;

  std::shared_ptr<DeliveryRecord> delivery_;
  bool judge_without_delivery_;
  std::atomic<std::uint64_t> active_since_plus_one_{0};
  std::atomic<std::uint8_t> verdict_{kOpen};
};

// A one-shot event: a worker's last act (once signalled, stop may join it), or the word to a
// stream thread that it should let its stream go.
class EndSignal {
 public:
  void signal() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
  }
  bool signalled() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Signals the end when it goes out of scope, however the worker body ends.
class EndGuard {
 public:
  explicit EndGuard(std::shared_ptr<EndSignal> end) : end_(std::move(end)) {}
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  ~EndGuard() { end_->signal(); }

 private:
  std::shared_ptr<EndSignal> end_;
};

struct WorkerHandle {
  std::shared_ptr<EndSignal> end;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RestartGate> gate;
  std::thread thread;
  std::shared_ptr<Notify> wake;  // ends the worker's sleep between passes
};

// Stops a worker: true when it ended within `limit`; otherwise it is left behind, never joined.
bool stop_worker(WorkerHandle handle, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

namespace worker {

// Runs a source's release of its audio objects on the calling thread; an exception in it is logged
// under `name` and swallowed, so the worker goes on as if the release had succeeded.
void release_audio_objects(std::string_view name, const std::function<void()>& release);

}  // namespace worker

}  // namespace velmor::capture
