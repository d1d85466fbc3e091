#include "capture/sources.h"

#include "util/log.h"

namespace velmor::capture {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::capture"};
}

CaptureSources build_sources(const CaptureServices& services) {
  CaptureSources sources;
  sources.mic = std::make_shared<MicSource>(services.audio, services.clock, services.timings);
  sources.call =
      std::make_shared<CallSource>(services.audio, services.processes, services.clock, services.timings);
  sources.probe = [call = std::weak_ptr<CallSource>(sources.call)] {
    auto source = call.lock();
    return source && call_silence_probe(*source);
  };
  return sources;
}

bool call_silence_probe(const CallSource& call) { return call.silence_probe(); }

Result<bool, CaptureError> start_sources(MicSource& mic, std::optional<std::string> mic_id,
                                         ChunkSink mic_sink, std::optional<CallPart> call) {
  TRY(mic.start(std::move(mic_id), std::move(mic_sink)));  // the call sink goes with `call`, never called
  if (!call) return false;
  if (auto started = call->call.start(std::move(call->target), std::move(call->sink)); !started) {
    log::warn(kLog, "call audio did not start, recording the microphone only: {}", started.error().text());
    return false;
  }
  return true;
}

}  // namespace velmor::capture
