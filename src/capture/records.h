#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/enums.h"

// The records that pass between the capture sources, the hand-over pumps and the piece writer.
namespace velmor::capture {

// The one track type of the program, shared with the records and the journal.
using Track = formats::Track;

// "mic" or "call": the track's folder name and its name on the wire.
std::string_view track_name(Track track);

// Mono audio as a source delivered it. Handed over by value; the sink owns it.
struct AudioChunk {
  std::vector<float> samples;        // nominal range -1 to 1
  std::uint64_t captured_at_ms = 0;  // Clock::mono_ms of the first sample
  std::uint32_t sample_rate = 0;     // the input's own rate (48000 for call audio)
  Track track = Track::mic;
};

// A stretch in which a source had no input (its input broke and no new one was open yet), in
// Clock::mono_ms; `to_ms` is absent while it lasts.
struct InputOutage {
  std::uint64_t from_ms = 0;
  std::optional<std::uint64_t> to_ms;
  bool operator==(const InputOutage&) const = default;
};

// Called only on its track's pump thread, one chunk at a time, in capture order.
using ChunkSink = std::function<void(AudioChunk)>;

// Why a source did not start. text() is what logs and the recording runtime show.
class CaptureError {
 public:
  enum class Kind : std::uint8_t { NoMicrophone, NotConnected, NotSupported, StartFailed, NoAnswer };

  static CaptureError no_microphone() { return CaptureError(Kind::NoMicrophone, {}); }
  static CaptureError not_connected(std::string device_id) {
    return {Kind::NotConnected, std::move(device_id)};
  }
  // The call source uses the code "windows_too_old".
  static CaptureError not_supported(std::string code) { return {Kind::NotSupported, std::move(code)}; }
  static CaptureError start_failed(std::string cause) { return {Kind::StartFailed, std::move(cause)}; }
  // `step` names what did not answer, e.g. "the microphone".
  static CaptureError no_answer(std::string step) { return {Kind::NoAnswer, std::move(step)}; }

  Kind kind() const { return kind_; }
  // The device id, code, cause or step; empty for NoMicrophone.
  const std::string& detail() const { return detail_; }
  std::string text() const;

  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace velmor::capture
