#include "firstrun/level_test.h"

#include <cmath>
#include <thread>

#include "firstrun/chime.h"
#include "firstrun/log_target.h"
#include "util/log.h"

namespace velmor::firstrun {
namespace {

constexpr std::uint64_t kTickMs = 100;
constexpr std::uint64_t kFirstSoundLimitMs = 2'000;

// Clears the runtime's mark on every way out of the test.
struct RunningMark {
  std::atomic<bool>* mark;
  explicit RunningMark(std::atomic<bool>* m) : mark(m) {
    if (mark) mark->exchange(true);
  }
  ~RunningMark() {
    if (mark) mark->exchange(false);
  }
};

}  // namespace

capture::ChunkSink meter_sink(std::shared_ptr<TestMeter> meter, std::shared_ptr<const Clock> clock) {
  return [meter = std::move(meter), clock = std::move(clock)](capture::AudioChunk chunk) {
    std::lock_guard lock(meter->mutex);
    if (!chunk.samples.empty()) {
      const auto now = clock->mono_ms();
      if (!meter->first_chunk_at) meter->first_chunk_at = now;
      meter->last_chunk_at = now;
    }
    meter->chunks.push_back(std::move(chunk));
  };
}

float read_level(TestMeter& meter, std::uint64_t now_ms) {
  std::lock_guard lock(meter.mutex);
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = meter.read_pos; i < meter.chunks.size(); ++i) {
    for (float sample : meter.chunks[i].samples) sum += static_cast<double>(sample) * sample;
    count += meter.chunks[i].samples.size();
  }
  meter.read_pos = meter.chunks.size();
  if (count == 0) {
    const bool delivering = meter.last_chunk_at && now_ms >= *meter.last_chunk_at &&
                            now_ms - *meter.last_chunk_at <= kLevelHoldMs;
    return delivering ? meter.last_level : 0.0f;
  }
  const double rms = std::sqrt(sum / static_cast<double>(count));
  const double db = 20.0 * std::log10(std::max(rms, 1e-9));
  const float level = static_cast<float>((db + 60.0) / 60.0);
  meter.last_level = level > 0.0f ? std::min(level, 1.0f) : 0.0f;
  return meter.last_level;
}

TrackTestOutcome track_outcome(capture::Track track, TestMeter& meter, std::uint64_t started_at) {
  std::lock_guard lock(meter.mutex);
  if (!meter.first_chunk_at) return TrackTestOutcome::no_buffers;
  const std::uint64_t after = *meter.first_chunk_at > started_at ? *meter.first_chunk_at - started_at : 0;
  if (after > kFirstSoundLimitMs) return TrackTestOutcome::no_buffers;
  return track_verdict(track == capture::Track::call, meter.chunks);
}

TestSound::TestSound(std::string path, Player player) : path_(std::move(path)), player_(std::move(player)) {
  if (!player_) player_ = play_test_chime;
}

std::optional<std::uint32_t> TestSound::start() { return player_(path_, true); }

TestSources test_sources(capture::CaptureSources sources) {
  auto pair = std::make_shared<capture::CaptureSources>(std::move(sources));
  TestSources out;
  out.start_mic = [pair](std::optional<std::string> device,
                         capture::ChunkSink sink) -> Result<void, std::string> {
    if (!pair->mic) return unexpected(std::string("no microphone source"));
    auto started = pair->mic->start(std::move(device), std::move(sink));
    if (!started) return unexpected(started.error().text());
    return {};
  };
  out.start_call = [pair](std::optional<capture::CallTarget> target,
                          capture::ChunkSink sink) -> Result<void, std::string> {
    if (!pair->call) return unexpected(std::string("no call source"));
    auto started = pair->call->start(std::move(target), std::move(sink));
    if (!started) return unexpected(started.error().text());
    return {};
  };
  out.stop_mic = [pair] {
    if (pair->mic) pair->mic->stop();
  };
  out.stop_call = [pair] {
    if (pair->call) pair->call->stop();
  };
  return out;
}

Result<formats::FirstRunTestResult, LevelTestError> level_test(const LevelTestContext& context,
                                                               TestSources& sources, TestSound& sound,
                                                               std::optional<std::string> device_id,
                                                               std::uint32_t seconds) {
  RunningMark mark(context.running);
  if (context.gate) {
    // A gate that did not answer in time has logged it; only a recording in progress stops the test.
    if (context.gate().recording) return unexpected(LevelTestError::recording_in_progress);
  }

  auto mic = std::make_shared<TestMeter>();
  auto call = std::make_shared<TestMeter>();
  // The call track hears the whole output, as the window says: the chime, and any other program
  // that plays meanwhile. The chime only makes sure there is something to hear.
  (void)sound.start();

  if (auto started = sources.start_mic(std::move(device_id), meter_sink(mic, context.clock)); !started) {
    log::info(kLog, "the test could not start the microphone: {}", started.error());
  }
  if (auto started = sources.start_call(std::nullopt, meter_sink(call, context.clock)); !started) {
    log::info(kLog, "the test could not start the call source: {}", started.error());
  }
  const std::uint64_t started_at = context.clock->mono_ms();
  sound.after_start();

  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * 10;
  for (std::uint64_t k = 1; k <= ticks; ++k) {
    // Each deadline counts from the start, so late wake-ups never add up.
    context.sleep_until(started_at + k * kTickMs);
    const std::uint64_t now = context.clock->mono_ms();
    const float mic_level = read_level(*mic, now);
    const float call_level = read_level(*call, now);
    if (context.emit) context.emit(formats::TrackLevels{mic_level, call_level});
  }

  sources.stop_call();
  sources.stop_mic();
  formats::FirstRunTestResult result;
  result.mic = track_outcome(capture::Track::mic, *mic, started_at);
  result.call = track_outcome(capture::Track::call, *call, started_at);
  return result;
}

void sleep_until_mono(const Clock& clock, std::uint64_t mono_ms) {
  for (;;) {
    const std::uint64_t now = clock.mono_ms();
    if (now >= mono_ms) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(mono_ms - now));
  }
}

}  // namespace velmor::firstrun
