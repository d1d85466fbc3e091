#pragma once
#include <memory>
#include <mutex>

#include "platform/audio.h"

namespace velmor::platform {

class PulseConnection;

// The sound server through the PulseAudio client API (also served by PipeWire's pulse server).
// Queries share one connection; every stream, watch and loopback has its own, and all of them
// run on the program's one event thread for the sound server.
class PulseAudio final : public Audio {
 public:
  PulseAudio();
  ~PulseAudio() override;

  Result<std::vector<InputDeviceInfo>, std::string> input_devices() override;
  std::optional<std::string> default_input_id() override;
  Result<std::unique_ptr<InputDevice>, LookupError> find_input(const std::optional<std::string>& id) override;
  Result<std::unique_ptr<DeviceWatch>, std::string> watch_defaults(
      std::function<void(DefaultDeviceChange)> on_change) override;
  Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> open_loopback(std::uint32_t pid,
                                                                            LoopbackMode mode) override;
  SessionScan audio_sessions(Flow flow) override;

 private:
  // The shared query connection, (re)opened when needed; call with mutex_ held.
  PulseConnection* queries(std::string* why = nullptr);

  // What the last looks at the microphone's users and at the playing programs found, and whether
  // the server has reported a change to them since.
  struct SessionCache;

  std::mutex mutex_;
  // Before the connection, whose event callback points at it, so it outlives that connection.
  std::unique_ptr<SessionCache> sessions_;
  std::unique_ptr<PulseConnection> queries_;
};

}  // namespace velmor::platform
