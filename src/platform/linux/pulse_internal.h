#pragma once
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse_connection.h"
#include "util/result.h"

// What the files of the sound server backend share: the rows the server's lists answer, the
// queries that ask for them, how a record stream is connected, and the makers of the microphone,
// the default-device watch and the loopback that PulseAudio hands out.
namespace velmor::platform {

struct SourceRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec desc{};
  bool monitor = false;
};

struct Defaults {
  std::string sink;
  std::string source;
};

template <class Row>
struct ListQuery {
  PulseConnection* connection;
  std::vector<Row> rows;
};

// --- queries, all with the connection's lock held ------------------------------------------------

// Asks for the sources; the rows land in `query` by the time the operation is done.
pa_operation* start_list_sources(PulseConnection& c, ListQuery<SourceRow>& query);
std::optional<std::vector<SourceRow>> list_sources(PulseConnection& c);
std::optional<Defaults> server_defaults(PulseConnection& c);
std::optional<std::string> sink_monitor(PulseConnection& c, const std::string& sink_name,
                                        std::optional<std::uint32_t> sink_index = std::nullopt);
std::optional<std::uint32_t> process_id(pa_proplist* properties);

struct SinkInputRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;
  bool corked = false;
};

std::optional<std::vector<SinkInputRow>> list_sink_inputs(PulseConnection& c);

struct SourceOutputRow {
  std::uint32_t source = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;
  bool corked = false;
};

pa_operation* start_list_source_outputs(PulseConnection& c, ListQuery<SourceOutputRow>& query);

// How often the server hands a record stream what it heard. Left to the server, the fragment is
// two seconds, and sound would reach the program that late; every fragment wakes the program's
// hand-over and (for call audio) reader, so a small one costs dearly while recording: at 150 ms they
// wake a third less often than at 100 ms. The event thread wakes for every block the server sends,
// at most a fragment each, and as small as the device's own pace while another program (the
// meeting app) records it with a short latency.
inline constexpr pa_usec_t kFragmentUs = 150'000;

// A record stream's buffer: the server's own choices but the fragment.
pa_buffer_attr record_attr(std::uint32_t fragment_bytes);

// Connects a record stream and waits until it runs; the error text when it does not.
Result<void, std::string> connect_record(PulseConnection& c, pa_stream* stream, const char* device,
                                         pa_stream_flags_t flags, std::uint32_t fragment_bytes);

// --- what PulseAudio hands out, each on a connection of its own -----------------------------------

// The microphone of a source row (pulse_mic_stream.cpp).
std::unique_ptr<InputDevice> make_pulse_input_device(SourceRow row);
// The default-device watch (pulse_device_watch.cpp).
Result<std::unique_ptr<DeviceWatch>, std::string> watch_pulse_defaults(
    std::function<void(DefaultDeviceChange)> on_change);
// The loopback of what a process tree plays, or of everything else (pulse_loopback.cpp).
Result<std::unique_ptr<LoopbackCapture>, LoopbackOpenError> open_pulse_loopback(std::uint32_t pid,
                                                                                LoopbackMode mode);

}  // namespace velmor::platform
