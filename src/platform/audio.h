#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

// The sound server as capture and call detection see it: input devices (microphones, never the
// monitors of outputs), changes of the default devices, loopback capture of what programs play, the
// programs that play or record, and the process table. Implementations may block for a while
// (they talk to a server); capture calls them on its own threads, never on the main thread.
namespace velmor::platform {

// The formats capture reads directly; any other format of a device is reported as `other` with
// its name, and capture refuses it.
enum class SampleFormat : std::uint8_t { i8, i16, i32, f32, other };

struct InputConfig {
  SampleFormat format = SampleFormat::f32;
  std::string format_name;  // "I8", "I16", "I32", "F32", or the device's own name (e.g. "U16")
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

struct InputDeviceInfo {
  std::string id;
  std::string name;
};

// Callbacks of one input stream, called on the audio library's own thread. They must not block.
struct InputCallbacks {
  // `count` interleaved samples of the stream's format (all channels together).
  std::function<void(const void* samples, std::size_t count)> data;
  // The stream broke (the device went away, the server died); no more data follows.
  std::function<void(const std::string& error)> error;
};

// A built input stream. Create, play and drop it on one thread; dropping it ends capture and
// guarantees that no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void, std::string> play() = 0;
};

// A found input device. The identity is fixed when it is found; a stream built on it never moves
// to another device: losing the device is a stream error.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::string> id() const = 0;
  virtual Result<InputConfig, std::string> default_config() = 0;
  virtual Result<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                               InputCallbacks callbacks) = 0;
};

enum class LookupError : std::uint8_t {
  not_connected,  // no device with that id
  no_default,     // no id given and there is no default input device
};

// `server_returned`: the sound server answers again after it went away (it restarted); inputs
// opened before are gone and may be opened anew.
enum class DefaultDeviceChange : std::uint8_t { output_changed = 0, input_changed = 1, server_returned = 2 };

// Reports changes of the default devices while it lives, across restarts of the sound server.
// Dropping it stops the reports.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

enum class LoopbackMode : std::uint8_t { include_tree, exclude_tree };

// Why a loopback did not open. The stage names follow the opening steps of the call source.
struct LoopbackOpenError {
  std::string stage;
  std::string cause;
  bool os_error = false;      // the cause is an error code of the system's audio service
  std::uint32_t os_code = 0;  // that code, 0 when there is none
  bool activation = false;    // the first step (activating the capture) failed
};

struct PacketFlags {
  bool silent = false;
  bool discontinuity = false;
};

// Loopback capture of what a process tree plays (include), or of everything but a process tree
// (exclude). Packets are whole frames of two 32-bit floats at 48000 Hz. Create, read and drop it
// on one thread; dropping it stops and releases everything it opened.
class LoopbackCapture {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::size_t kFrameBytes = 8;

  virtual ~LoopbackCapture() = default;
  // Waits at most `timeout` for new packets.
  virtual void wait_for_packets(std::chrono::milliseconds timeout) = 0;
  // Frames in the next packet; 0 when none is ready.
  virtual Result<std::size_t, std::string> next_packet_frames() = 0;
  // Moves the next packet's bytes into `bytes` (replacing what it held).
  virtual Result<void, std::string> read_packet(std::vector<std::byte>& bytes, PacketFlags& flags) = 0;
};

enum class Flow : std::uint8_t { render, capture };

// A program's playback (render) or recording (capture) stream on the sound server.
struct AudioSession {
  std::uint32_t pid = 0;
  bool active = false;
};

struct SessionScan {
  std::vector<AudioSession> sessions;
  bool complete = true;
};

struct ProcessEntry {
  std::optional<std::string> exe_name;  // the executable's file name, absent when unreadable
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
};

struct ProcessScan {
  std::vector<ProcessEntry> processes;
  bool complete = true;
};

class Audio {
 public:
  virtual ~Audio() = default;

  // Input devices in the server's order; monitors of outputs are left out.
  virtual Result<std::vector<InputDeviceInfo>, std::string> input_devices() = 0;
  // The default input device, absent when there is none (or it is the monitor of an output).
  virtual std::optional<std::string> default_input_id() = 0;
  // The device with that id, or the default input device when no id is given.
  virtual Result<std::unique_ptr<InputDevice>, LookupError> find_input(
      const std::optional<std::string>& id) = 0;
  // Calls `on_change` (on the watch's own thread) after every change of a default device, and
  // once each time the sound server is back after it went away.
  virtual Result<std::unique_ptr<DeviceWatch>, std::string> watch_defaults(
      std::function<void(DefaultDeviceChange)> on_change) = 0;
  virtual Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> open_loopback(std::uint32_t pid,
                                                                                    LoopbackMode mode) = 0;
  // Playback (render) or recording (capture) streams of programs with a known process id, in the
  // server's order; streams without a process id are skipped. Never fails as a whole.
  virtual SessionScan audio_sessions(Flow flow) = 0;
};

// The running processes.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual ProcessScan process_list() = 0;
  virtual std::uint32_t own_pid() = 0;
  // The parts of the tree that call detection looks at, so that a poll need not read every
  // process. These defaults take them from `process_list`.
  // `pids` that run and every ancestor of theirs, each once.
  virtual ProcessScan lineage(std::span<const std::uint32_t> pids);
  // Every process below `roots` (the roots themselves left out), each once. A process whose
  // parent is neither among them nor a root comes with its ancestors.
  virtual ProcessScan descendants(std::span<const std::uint32_t> roots);
};

}  // namespace velmor::platform
