#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/audio.h"

// A scriptable sound server for tests: devices, streams that the test feeds or breaks, default
// changes, loopbacks with packets, sessions and processes. Every method is safe from any thread.
namespace velmor::platform {

struct FakeInputDeviceSpec {
  FakeInputDeviceSpec(std::string id_in, std::optional<std::string> name_in = "Fake microphone",
                      Result<InputConfig, std::string> config_in = InputConfig{SampleFormat::f32, "F32", 1,
                                                                               48000})
      : id(std::move(id_in)), name(std::move(name_in)), config(std::move(config_in)) {}

  std::string id;
  std::optional<std::string> name;
  Result<InputConfig, std::string> config;
  std::optional<std::string> build_error;  // build_input_stream answers this
  std::optional<std::string> play_error;   // play answers this
};

class FakeAudio final : public Audio {
 public:
  FakeAudio();
  ~FakeAudio() override;

  // --- the test's side -------------------------------------------------------------------------
  void add_device(FakeInputDeviceSpec desc);
  // Removes the device from the list and breaks its open streams with `error`.
  void remove_device(const std::string& id, const std::string& error = "the device went away");
  // Sets the default input device (none for no default) and reports the change to the watches.
  void set_default_input(std::optional<std::string> id);
  void report_output_change();
  // Tells the watches that the server is back after it went away.
  void report_server_return();
  void fail_device_list(bool fail);
  void fail_watch(std::optional<std::string> error);
  // Runs inside every build_input_stream before anything else, on the building thread: a hook that
  // blocks makes the open hang, one that throws makes it panic.
  void set_build_hook(std::function<void(const std::string& id)> hook);

  // Feeds samples (in the stream's own format) to every playing stream of a device; answers how
  // many streams received them.
  int feed(const std::string& id, const void* samples, std::size_t count);
  int feed_f32(const std::string& id, const std::vector<float>& samples);
  // Breaks every playing stream of a device.
  int break_streams(const std::string& id, const std::string& error);
  int playing_streams(const std::string& id) const;
  int playing_streams() const;
  int streams_built() const;
  // Waits until the number of playing streams of `id` is `count`; false after `timeout`.
  bool wait_playing(const std::string& id, int count, std::chrono::milliseconds timeout) const;

  // Loopbacks: every open_loopback call goes to the opener when one is set; otherwise a plain
  // fake loopback opens.
  using LoopbackOpener =
      std::function<Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError>(std::uint32_t, LoopbackMode)>;
  void set_loopback_opener(LoopbackOpener opener);
  // A loopback that works: the test pushes packets (stereo float frames) or breaks it.
  std::unique_ptr<LoopbackCapture> make_loopback();
  void push_packet(std::vector<float> stereo_frames, PacketFlags flags = {});
  void break_loopback(const std::string& error);
  int loopbacks_open() const;
  int loopbacks_opened() const;
  std::optional<std::pair<std::uint32_t, LoopbackMode>> last_loopback_target() const;

  void set_sessions(Flow flow, SessionScan scan);
  // How many times the sessions of `flow` were read: a reader that reads twice after a change saw it.
  int session_scans(Flow flow) const;

  // --- Audio -----------------------------------------------------------------------------------
  Result<std::vector<InputDeviceInfo>, std::string> input_devices() override;
  std::optional<std::string> default_input_id() override;
  Result<std::unique_ptr<InputDevice>, LookupError> find_input(const std::optional<std::string>& id) override;
  Result<std::unique_ptr<DeviceWatch>, std::string> watch_defaults(
      std::function<void(DefaultDeviceChange)> on_change) override;
  Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> open_loopback(std::uint32_t pid,
                                                                            LoopbackMode mode) override;
  SessionScan audio_sessions(Flow flow) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeProcesses final : public Processes {
 public:
  explicit FakeProcesses(std::uint32_t own_pid = 1000) : own_pid_(own_pid) {}
  void set(ProcessScan scan) {
    std::lock_guard lock(mutex_);
    scan_ = std::move(scan);
  }
  ProcessScan process_list() override {
    std::lock_guard lock(mutex_);
    return scan_;
  }
  std::uint32_t own_pid() override { return own_pid_; }

 private:
  std::mutex mutex_;
  ProcessScan scan_;
  std::uint32_t own_pid_;
};

}  // namespace velmor::platform
