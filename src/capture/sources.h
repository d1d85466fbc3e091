#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/call_source.h"
#include "capture/mic_stream.h"
#include "capture/records.h"
#include "capture/source.h"
#include "platform/audio.h"
#include "util/clock.h"
#include "util/result.h"

// The two capture sources as the rest of the program sees them.
namespace velmor::capture {

struct CaptureSources {
  std::shared_ptr<MicSource> mic;
  std::shared_ptr<CallSource> call;
  std::function<bool()> probe;  // call_silence_probe over `call`
};

struct CaptureServices {
  std::shared_ptr<platform::Audio> audio;
  std::shared_ptr<platform::Processes> processes;
  std::shared_ptr<Clock> clock;
  SourceTimings timings{};
};

// Builds both sources idle; nothing is opened and no thread starts.
CaptureSources build_sources(const CaptureServices& services);

// True when the current call run has heard only exact zeros through a minute of playback.
bool call_silence_probe(const CallSource& call);

struct CallPart {
  CallSource& call;
  std::optional<CallTarget> target;
  ChunkSink sink;
};

// Starts the microphone, then call audio when a call part is given. A microphone that does not
// start fails the whole start; call audio that does not start leaves the microphone recording
// alone. Answers whether call audio runs.
Result<bool, CaptureError> start_sources(MicSource& mic, std::optional<std::string> mic_id,
                                         ChunkSink mic_sink, std::optional<CallPart> call);

}  // namespace velmor::capture
