#pragma once
#include <atomic>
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

// The microphone track: one input device, restarted when it breaks, following the default
// device when none is chosen, and standing in with the default while the chosen one is away.
namespace velmor::capture {

struct InputDeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;

  bool operator==(const InputDeviceInfo&) const = default;
};

// Where a swap goes: the system default, or the chosen device by its id.
struct MicTarget {
  enum class Kind : std::uint8_t { Default, Picked };
  Kind kind = Kind::Default;
  std::string id;

  static MicTarget system_default() { return {Kind::Default, {}}; }
  static MicTarget picked(std::string id) { return {Kind::Picked, std::move(id)}; }
  std::string text() const { return kind == Kind::Default ? "Default" : "Picked(" + id + ")"; }
  bool operator==(const MicTarget&) const = default;
};

// One open input. Owned by the microphone worker; released by close() (or its destructor).
class MicStream {
 public:
  MicStream(std::string display_name, std::optional<std::string> device_id, bool fallback,
            std::shared_ptr<std::atomic<bool>> gate, std::shared_ptr<std::atomic<bool>> error_flag,
            std::shared_ptr<EndSignal> stop, std::shared_ptr<pump::PumpHandle> pump, std::thread thread);
  MicStream(const MicStream&) = delete;
  MicStream& operator=(const MicStream&) = delete;
  ~MicStream();

  // Lets the input stream go on its own thread, then stops the pump (its last chunks still pass
  // the delivery gate).
  void close();

  const std::string& display_name() const { return display_name_; }
  const std::optional<std::string>& device_id() const { return device_id_; }
  bool fallback() const { return fallback_; }
  bool failed() const { return error_flag_->load(); }
  void set_gate(bool open) { gate_->store(open); }

 private:
  std::string display_name_;
  std::optional<std::string> device_id_;
  bool fallback_;
  std::shared_ptr<std::atomic<bool>> gate_;
  std::shared_ptr<std::atomic<bool>> error_flag_;
  std::shared_ptr<EndSignal> stop_;
  std::shared_ptr<pump::PumpHandle> pump_;
  std::thread thread_;
};

using MicStreamPtr = std::unique_ptr<MicStream>;

namespace mic_stream {

inline constexpr const char* kUnknownMicrophone = "Unknown microphone";

struct OpenContext {
  std::shared_ptr<platform::Audio> audio;
  std::shared_ptr<SinkSlot> slot;  // the source's slot
  std::shared_ptr<DeliveryRecord> delivery;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds answer_deadline{5000};
  std::shared_ptr<Notify> wake;  // the worker's, told when the input fails; may be empty
};

// Opens one input: the device with that id, or the system default without one.
Result<MicStreamPtr, CaptureError> open(const OpenContext& context,
                                        const std::optional<std::string>& device_id, bool fallback,
                                        bool gate_open);

std::vector<InputDeviceInfo> input_devices(platform::Audio& audio);
std::optional<std::string> default_device_id(platform::Audio& audio);

// Where a fallback input should move, or nothing to stay.
std::optional<MicTarget> swap_target(const std::optional<std::string>& chosen, bool listed,
                                     const std::optional<std::string>& default_id,
                                     const std::optional<std::string>& current_id);

// What the worker does about the default-device changes it took in one pass.
struct ChangeResponse {
  bool restart = false;     // open the new system default
  bool swap_check = false;  // look whether the fallback input can move to the chosen one
  bool reopen = false;      // the sound server is back for a microphone that gave up
  bool operator==(const ChangeResponse&) const = default;
};
ChangeResponse respond_to_changes(std::span<const platform::DefaultDeviceChange> changes, bool chosen,
                                  bool on_fallback, bool gave_up);

}  // namespace mic_stream

class MicSource {
 public:
  MicSource(std::shared_ptr<platform::Audio> audio, std::shared_ptr<Clock> clock, SourceTimings timings = {});
  MicSource(const MicSource&) = delete;
  MicSource& operator=(const MicSource&) = delete;
  ~MicSource();

  // Starts recording the chosen device (none: the system default) into `sink`.
  Result<void, CaptureError> start(std::optional<std::string> device_id, ChunkSink sink);
  void stop();
  SourceStatus status() const;
  // True while running on the system default in place of a chosen device that is not connected.
  bool on_fallback() const;
  // The name of the device in use; absent while idle.
  std::optional<std::string> device_name() const;

 private:
  struct Records {
    std::shared_ptr<DeliveryRecord> delivery = std::make_shared<DeliveryRecord>();
    std::shared_ptr<SourceHealth> health = std::make_shared<SourceHealth>();
  };
  Records records() const;

  std::shared_ptr<platform::Audio> audio_;
  std::shared_ptr<Clock> clock_;
  SourceTimings timings_;
  std::optional<WorkerHandle> running_;
  std::shared_ptr<SinkSlot> slot_;
  std::atomic<bool> is_running_{false};
  mutable std::mutex records_mutex_;
  Records records_;
};

}  // namespace velmor::capture
