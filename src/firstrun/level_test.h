#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/call_source.h"
#include "capture/records.h"
#include "capture/sources.h"
#include "firstrun/verdict.h"
#include "formats/payloads.h"
#include "runtime/commands.h"
#include "util/clock.h"
#include "util/result.h"

// The first run's level test: both tracks opened for a few seconds, live levels to the window
// every 100 ms, and one verdict per track at the end.
namespace velmor::firstrun {

// What one track delivered during the test. Shared by the test and its source's sink.
struct TestMeter {
  std::mutex mutex;
  std::vector<capture::AudioChunk> chunks;
  // When the first and the latest chunk with samples arrived (monotonic ms).
  std::optional<std::uint64_t> first_chunk_at;
  std::optional<std::uint64_t> last_chunk_at;
  std::size_t read_pos = 0;
  float last_level = 0.0f;
};

// A source hands its sound over about every 100 ms, as often as the levels are read, and later on
// a busy computer: a reading that falls between two hand-overs shows the last level while the
// latest came at most this long ago, so the meter does not go dark while the track hears something.
inline constexpr std::uint64_t kLevelHoldMs = 500;

// Runs on the source's pump thread: notes the first sound's arrival and keeps the chunk.
capture::ChunkSink meter_sink(std::shared_ptr<TestMeter> meter, std::shared_ptr<const Clock> clock);

// The level of what arrived since the previous reading, from 0 (-60 dBFS and quieter) to 1 (full
// scale), linear in decibels; with nothing new, the last level while the track still delivers.
float read_level(TestMeter& meter, std::uint64_t now_ms);

// A track whose first sound came more than 2 s after the test began never really started.
TrackTestOutcome track_outcome(capture::Track track, TestMeter& meter, std::uint64_t started_at);

// The chime that gives the call track something to hear.
class TestSound {
 public:
  using Player = std::function<std::optional<std::uint32_t>(const std::string& path, bool delayed)>;
  explicit TestSound(std::string path, Player player = {});
  // Starts the player (its sound comes 1000 ms later) and answers its process id.
  std::optional<std::uint32_t> start();
  void after_start() {}

 private:
  std::string path_;
  Player player_;
};

// The test's own pair of sources, as the test drives them.
struct TestSources {
  std::function<Result<void, std::string>(std::optional<std::string> device_id, capture::ChunkSink)>
      start_mic;
  std::function<Result<void, std::string>(std::optional<capture::CallTarget>, capture::ChunkSink)> start_call;
  std::function<void()> stop_mic;
  std::function<void()> stop_call;
};
// Over a pair that `capture::build_sources` made; the pair lives as long as the answer.
TestSources test_sources(capture::CaptureSources sources);

struct LevelTestContext {
  // The recording controller's answer to the update's gate (waited for at most 3 s).
  std::function<runtime::GateAnswer()> gate;
  // The runtime's mark that a level test runs; set for the whole test.
  std::atomic<bool>* running = nullptr;
  std::function<void(formats::TrackLevels)> emit;
  std::shared_ptr<const Clock> clock;
  // Returns once the clock reads at least the given monotonic ms.
  std::function<void(std::uint64_t)> sleep_until;
};

enum class LevelTestError { recording_in_progress };

// Blocks for about `seconds` (100 level events for 10 s).
Result<formats::FirstRunTestResult, LevelTestError> level_test(const LevelTestContext& context,
                                                               TestSources& sources, TestSound& sound,
                                                               std::optional<std::string> device_id,
                                                               std::uint32_t seconds);

// Sleeps on the real clock until `clock` reads `mono_ms`.
void sleep_until_mono(const Clock& clock, std::uint64_t mono_ms);

}  // namespace velmor::firstrun
