#include "session/real_parts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "session/controller.h"
#include "session/testing/calls.h"
#include "session/testing/fakes.h"
#include "session/testing/rig.h"
#include "util/log.h"
#include "util/testing/log_lines.h"
#include "util/uuid.h"

// The controller driving the real piece writer in a temporary queue folder; the sources, the journal
// and the mute watch are fakes, and the test thread stands in for the pumps.
namespace velmor::session::controller {
namespace {

namespace fs = std::filesystem;

using testing::call;
using testing::kT0;
constexpr std::uint64_t kPartChunkMs = 20;

// track folder, n, startOffsetMs, durationMs
using Piece = std::tuple<std::string, std::uint32_t, std::uint64_t, std::uint64_t>;

struct RealWriterRig : testing::ControllerRig {
  RealWriterRig() : ControllerRig(piece_writer_opener(), piece_file_repair()) {}

  void control(std::uint64_t after_t0, ControlKind kind) {
    feed(after_t0, event::Control{kT0 + after_t0, kind});
  }

  // What the pumps would hand over: a 440 Hz tone in 20 ms chunks on every running source.
  void record(std::uint64_t from_ms, std::uint64_t to_ms) {
    for (std::uint64_t at = from_ms; at < to_ms; at += kPartChunkMs) {
      std::vector<float> samples(kPartChunkMs * 48);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(at * 48 + i) / 48'000.0;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t));
      }
      if (mic->source.sink) (*mic->source.sink)({samples, kT0 + at, 48'000, capture::Track::mic});
      if (call_source->source.sink)
        (*call_source->source.sink)({samples, kT0 + at, 48'000, capture::Track::call});
    }
  }

  std::vector<Piece> journal_pieces(const std::string& id) {
    std::vector<Piece> out;
    for (const auto& p : queue->meeting_pieces(id))
      out.emplace_back(capture::track_name(p.track), p.n, p.start_offset_ms, p.duration_ms);
    std::ranges::sort(out);
    return out;
  }
};

TEST(RealPieceWriter, PausedAudioStaysOutOfThePiecesAndThePausesPiecesAreQueuedAtOnce) {
  velmor::testing::LogLines warnings(log::Level::warn);
  RealWriterRig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  rig.record(0, 5'000);
  rig.control(5'000, ControlKind::Pause);
  EXPECT_EQ(rig.journal_pieces(id), (std::vector<Piece>{{"mic", 0, 0, 5'000}}))
      << "the piece the pause ends is in the journal before any further chunk";

  rig.record(5'000, 9'000);  // captured while paused: never written
  rig.control(9'000, ControlKind::Resume);
  rig.record(9'000, 12'000);
  rig.control(12'000, ControlKind::Stop);

  EXPECT_EQ(rig.journal_pieces(id), (std::vector<Piece>{{"mic", 0, 0, 5'000}, {"mic", 1, 9'000, 3'000}}));
  EXPECT_TRUE(fs::exists(rig.folder / id / "mic" / "0001.opus"));
  EXPECT_FALSE(fs::exists(rig.folder / id / "mic" / "0002.opus"));
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{});
}

TEST(RealPieceWriter, PausedRecordingContinuedAfterTheCallCameBackStaysPaused) {
  velmor::testing::LogLines warnings(log::Level::warn);
  RealWriterRig rig;
  rig.feed(0, event::CallStarted{call("k1")});
  const std::string id = rig.local_id();
  rig.record(0, 5'000);
  rig.control(5'000, ControlKind::Pause);
  rig.record(5'000, 8'000);
  rig.feed(8'000, event::CallEnded{"k1", kT0 + 8'000, false});
  ASSERT_TRUE(std::holds_alternative<machine::state::AfterCall>(rig.controller->machine().state));

  // The meeting goes on: the writer resumes at the cut and is paused again before any chunk.
  rig.feed(10'000, event::CallStarted{call("k1")});
  ASSERT_TRUE(std::holds_alternative<machine::state::Recording>(rig.controller->machine().state));
  rig.record(10'000, 14'000);
  rig.control(14'000, ControlKind::Resume);
  rig.record(14'000, 16'000);
  rig.control(16'000, ControlKind::Stop);

  EXPECT_EQ(rig.journal_pieces(id), (std::vector<Piece>{{"call", 0, 0, 5'000},
                                                        {"call", 1, 14'000, 2'000},
                                                        {"mic", 0, 0, 5'000},
                                                        {"mic", 1, 14'000, 2'000}}));
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{});
}

TEST(RealPieceWriter, ClosePiecesBehindReleasedAudioMovesTheCutToTheWritersEnd) {
  RealWriterRig rig;
  rig.feed(0, event::CallStarted{call("k1")});
  const std::string id = rig.local_id();
  rig.record(0, 6'000);
  // The call was last seen at 2 s, but the gate had let audio through up to 4.5 s by then.
  rig.feed(6'000, event::CallEnded{"k1", kT0 + 2'000, false});

  const auto& after = std::get<machine::state::AfterCall>(rig.controller->machine().state);
  EXPECT_EQ(after.recording.facts.call_ended_ms, 4'500u);
  EXPECT_EQ(after.call_ended_ms, kT0 + 4'500);
  EXPECT_EQ(rig.controller->closed_at_ms(), 4'500u);
  EXPECT_EQ(rig.journal_pieces(id), (std::vector<Piece>{{"call", 0, 0, 4'500}, {"mic", 0, 0, 4'500}}));
}

// A pump thread writes into the real writer while the controller pauses, resumes and stops. The pump
// runs up to 1 s ahead of the controller's clock, inside the gate's hold-back, so the cuts fall
// where they are asked whatever the threads' timing.
TEST(RealPieceWriter, PumpWritesWhileTheControllerPausesResumesAndStops) {
  RealWriterRig rig;
  rig.feed(0, event::RecordNow{});
  const std::string id = rig.local_id();
  ASSERT_TRUE(rig.mic->source.sink);
  capture::ChunkSink sink = *rig.mic->source.sink;  // the pump keeps its own copy
  std::atomic<std::uint64_t> written_ms{0};
  std::atomic<std::uint64_t> allowed_ms{0};
  std::thread pump([&] {
    const std::vector<float> samples(kPartChunkMs * 48, 0.1f);
    for (std::uint64_t at = 0; at < 8'000; at += kPartChunkMs) {
      while (at >= allowed_ms.load()) std::this_thread::yield();
      sink({samples, kT0 + at, 48'000, capture::Track::mic});
      written_ms.store(at + kPartChunkMs);
    }
  });
  const auto act_at = [&](std::uint64_t ms, ControlKind kind) {
    allowed_ms.store(ms + 1'000);
    while (written_ms.load() < ms) std::this_thread::yield();
    rig.control(ms, kind);
  };
  act_at(2'000, ControlKind::Pause);
  act_at(3'000, ControlKind::Resume);
  act_at(5'000, ControlKind::Stop);
  allowed_ms.store(8'000);
  pump.join();

  ASSERT_TRUE(std::holds_alternative<machine::state::Idle>(rig.controller->machine().state));
  EXPECT_EQ(rig.journal_pieces(id), (std::vector<Piece>{{"mic", 0, 0, 2'000}, {"mic", 1, 3'000, 2'000}}));
}

}  // namespace
}  // namespace velmor::session::controller
