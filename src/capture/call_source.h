#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/pump.h"
#include "capture/records.h"
#include "capture/source.h"
#include "platform/audio.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

// The call track: what the meeting app's process tree plays (with a call target), or everything
// the computer plays but this program's own process tree (without one), taken by loopback.
namespace velmor::capture {

// The call's process, as the recording start found it. Only the process id is used here.
struct CallTarget {
  std::string text;
  std::uint32_t pid = 0;
};

// The loopback of the call track: which process tree it hears, and the reader that carries its
// packets to the track's pump.
namespace loopback {

struct Target {
  std::uint32_t pid = 0;
  platform::LoopbackMode mode = platform::LoopbackMode::exclude_tree;
  bool operator==(const Target&) const = default;
};

// The root whose tree is captured: the call's process, climbed to the top process of the same
// app; without a call target, this program's own process in exclude mode.
Target target_for(const std::optional<CallTarget>& call, const platform::ProcessScan& snapshot,
                  std::uint32_t own_pid);
// `root` and every process descending from it.
std::vector<std::uint32_t> process_tree(std::uint32_t root, const platform::ProcessScan& snapshot);
// Whether a captured process has an active playback session.
bool tree_is_playing(const Target& target, const platform::SessionScan& sessions,
                     const platform::ProcessScan& snapshot);
// Appends one mono sample per whole frame of two floats: the mean of left and right.
void append_mono(std::span<const std::byte> bytes, bool silent, std::vector<float>& mono);
// The capture time of a packet read in a pass that ended at `now_ms`, followed (itself included)
// by `samples_from_here` samples at 48000 Hz.
std::uint64_t packet_time(std::uint64_t now_ms, std::size_t samples_from_here);

// One running loopback: its reader thread and the call track's pump. Owned by the call worker.
class Handle {
 public:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> finished{false};
  };

  Handle(std::shared_ptr<Shared> shared, std::shared_ptr<pump::PumpHandle> pump, std::thread reader,
         Target target);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  // Stops the reader (it releases the capture on its own thread), then the pump.
  void close();
  // The reader failed, or ended without being asked to.
  bool dead() const;
  const Target& target() const { return target_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<pump::PumpHandle> pump_;
  std::thread reader_;
  Target target_;
};

using HandlePtr = std::unique_ptr<Handle>;

struct StartContext {
  std::shared_ptr<platform::Audio> audio;
  std::shared_ptr<SinkSlot> slot;
  std::shared_ptr<DeliveryRecord> delivery;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds answer_deadline{5000};
  std::chrono::milliseconds packet_wait{250};
  std::shared_ptr<Notify> wake;  // the worker's, told when the reader ends; may be empty
};

Result<HandlePtr, CaptureError> start(const StartContext& context, Target target);

}  // namespace loopback

// The call target of a run, shared by the source and its worker.
struct CallTargetCell;

class CallSource {
 public:
  CallSource(std::shared_ptr<platform::Audio> audio, std::shared_ptr<platform::Processes> processes,
             std::shared_ptr<Clock> clock, SourceTimings timings = {});
  CallSource(const CallSource&) = delete;
  CallSource& operator=(const CallSource&) = delete;
  ~CallSource();

  Result<void, CaptureError> start(std::optional<CallTarget> target, ChunkSink sink);
  // The call's app runs as another process now (restarted, or replaced for the next meeting): the
  // run's loopback is opened again on that process's tree, into the same track, and restarts use
  // it from then on. Nothing happens without a run, or for a run that captures without a target.
  void retarget(CallTarget target);
  void stop();
  SourceStatus status() const;
  // True when a captured program has played for a minute while only exact zeros arrived.
  bool silence_probe() const;

 private:
  struct Records {
    std::shared_ptr<DeliveryRecord> delivery = std::make_shared<DeliveryRecord>();
    std::shared_ptr<SourceHealth> health = std::make_shared<SourceHealth>();
    std::shared_ptr<DeliveryVerdict> verdict = std::make_shared<DeliveryVerdict>(delivery);
  };
  Records records() const;

  std::shared_ptr<platform::Audio> audio_;
  std::shared_ptr<platform::Processes> processes_;
  std::shared_ptr<Clock> clock_;
  SourceTimings timings_;
  std::optional<WorkerHandle> running_;
  std::shared_ptr<CallTargetCell> target_;
  std::shared_ptr<SinkSlot> slot_;
  mutable std::mutex records_mutex_;
  Records records_;
};

}  // namespace velmor::capture
