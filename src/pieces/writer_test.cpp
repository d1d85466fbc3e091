#include "pieces/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "pieces/testing/ogg_reader.h"
#include "util/log.h"
#include "util/testing/log_lines.h"

namespace velmor::pieces::writer {
namespace {

namespace fs = std::filesystem;
using capture::AudioChunk;
using capture::Track;

constexpr std::uint64_t kOrigin = 1'000'000;  // the recording's origin on the monotonic clock

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when there is one: pieces are synced to disk every five seconds of audio.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("pieces-writer-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  PieceWriter make(std::vector<Track> tracks, WriterSettings settings = {}, std::uint32_t first = 0) {
    auto writer = PieceWriter::create(dir_, tracks, kOrigin, settings, first);
    EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().text());
    return std::move(*writer);
  }

  static AudioChunk chunk(Track track, std::uint64_t at_ms, std::size_t samples, std::uint32_t rate = 48'000,
                          float level = 0.0f) {
    AudioChunk c;
    c.track = track;
    c.captured_at_ms = kOrigin + at_ms;
    c.sample_rate = rate;
    c.samples = level == 0.0f ? std::vector<float>(samples, 0.0f)
                              : testing::tone(samples, 440.0, rate, level, at_ms * rate / 1000);
    return c;
  }

  // Chunks of `step_ms` from `from_ms` to `to_ms` on every given track, in turn.
  static void feed(PieceWriter& writer, const std::vector<Track>& tracks, std::uint64_t from_ms,
                   std::uint64_t to_ms, std::uint64_t step_ms, std::vector<ClosedPiece>& closed,
                   float level = 0.0f) {
    for (std::uint64_t at = from_ms; at < to_ms; at += step_ms) {
      for (const Track track : tracks) {
        auto pieces = writer.write_chunk(chunk(track, at, step_ms * 48, 48'000, level));
        ASSERT_TRUE(pieces.has_value()) << pieces.error().text();
        closed.insert(closed.end(), pieces->begin(), pieces->end());
      }
    }
  }

  static std::vector<ClosedPiece> of(const std::vector<ClosedPiece>& pieces, Track track) {
    std::vector<ClosedPiece> out;
    for (const auto& p : pieces) {
      if (p.track == track) out.push_back(p);
    }
    return out;
  }

  static void append(std::vector<ClosedPiece>& to, Result<std::vector<ClosedPiece>, WriterError> pieces) {
    ASSERT_TRUE(pieces.has_value()) << pieces.error().text();
    to.insert(to.end(), pieces->begin(), pieces->end());
  }

  fs::path dir_;
  velmor::testing::LogLines warnings_{log::Level::warn};
};

TEST(PieceNames, ParseAndFormat) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"0012.opus", 12},       {"+5.opus", 5},  {"12345.opus", 12345}, {"4294967295.opus", UINT32_MAX},
      {"4294967296.opus", {}}, {"-1.opus", {}}, {"12.opus.part", {}},  {".opus", {}},
      {"+.opus", {}},          {" 1.opus", {}}, {"1a.opus", {}},       {"0012.OPUS", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_piece_number(c.name), c.want) << c.name;
  EXPECT_EQ(piece_file_name(0), "0000.opus");
  EXPECT_EQ(piece_file_name(12), "0012.opus");
  EXPECT_EQ(piece_file_name(12345), "12345.opus");
}

TEST_F(WriterTest, TracksWithEqualTimesGetEqualPieces) {
  auto writer = make({Track::mic, Track::call, Track::mic}, {1000, 8'388'608, 28'000});
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic, Track::call}, 0, 3500, 20, closed, 0.3f);
  append(closed, std::move(writer).close(3500));

  const auto mic = of(closed, Track::mic);
  const auto call = of(closed, Track::call);
  ASSERT_EQ(mic.size(), 4u);
  ASSERT_EQ(call.size(), 4u);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    EXPECT_EQ(mic[i].n, i);
    EXPECT_EQ(call[i].n, mic[i].n);
    EXPECT_EQ(mic[i].start_offset_ms, i * 1000);
    EXPECT_EQ(call[i].start_offset_ms, mic[i].start_offset_ms);
    EXPECT_EQ(call[i].duration_ms, mic[i].duration_ms);
    EXPECT_EQ(mic[i].path, dir_ / "mic" / piece_file_name(static_cast<std::uint32_t>(i)));
    EXPECT_EQ(mic[i].bytes, fs::file_size(mic[i].path));
    EXPECT_EQ(mic[i].sha256, opus_ogg::sha256_base64(testing::read_bytes(mic[i].path)));
  }
  EXPECT_EQ(mic.back().duration_ms, 500u);
  EXPECT_EQ(testing::decoded_samples(testing::read_bytes(call[1].path)), 48'000);
}

TEST_F(WriterTest, NumbersContinueAfterExistingPiecesOnAnyTrack) {
  fs::create_directories(dir_ / "mic");
  for (int n = 0; n < 8; ++n) testing::write_bytes(dir_ / "mic" / piece_file_name(n), "x");
  testing::write_bytes(dir_ / "mic" / "notes.txt", "x");
  auto writer = make({Track::mic, Track::call});
  EXPECT_EQ(writer.next_number(Track::mic), 8u);
  EXPECT_EQ(writer.next_number(Track::call), 8u);
  auto later = make({Track::mic, Track::call}, {}, 12);
  EXPECT_EQ(later.next_number(Track::call), 12u);

  auto none = PieceWriter::create(dir_, std::vector<Track>{}, kOrigin, {}, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no track to write");
}

TEST_F(WriterTest, TwentyFiveMinutesGiveThreePiecesOnTheTenMinuteGrid) {
  auto writer = make({Track::mic, Track::call});
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic, Track::call}, 0, 1'500'000, 1000, closed);
  append(closed, std::move(writer).close(1'500'000));
  for (const Track track : {Track::mic, Track::call}) {
    const auto pieces = of(closed, track);
    ASSERT_EQ(pieces.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(pieces[i].n, i);
      EXPECT_EQ(pieces[i].start_offset_ms, i * 600'000);
    }
    EXPECT_EQ(pieces[2].duration_ms, 300'000u);
  }
}

TEST(SizeRule, APieceIsFullFromTheThresholdOn) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    std::optional<std::size_t> held;
    std::uint64_t limit;
    bool full;
  };
  // The threshold is the limit less 64 KiB, at least 16 KiB; the estimate adds 282 bytes of page
  // header and a held packet's length plus 2.
  const Case cases[] = {
      {"8 MiB, one byte short", 8'323'072 - 282 - 1, std::nullopt, 8'388'608, false},
      {"8 MiB, at the threshold", 8'323'072 - 282, std::nullopt, 8'388'608, true},
      {"a held packet, one byte short", 8'323'072 - 282 - 52 - 1, 50, 8'388'608, false},
      {"a held packet, at the threshold", 8'323'072 - 282 - 52, 50, 8'388'608, true},
      {"just above the smallest threshold, short", 16'385 - 282 - 1, std::nullopt, 65'536 + 16'385, false},
      {"just above the smallest threshold, at it", 16'385 - 282, std::nullopt, 65'536 + 16'385, true},
      {"a small limit uses the smallest, short", 16'384 - 282 - 1, std::nullopt, 20'000, false},
      {"a small limit uses the smallest, at it", 16'384 - 282, std::nullopt, 20'000, true},
  };
  for (const auto& c : cases) {
    // Half the bytes written, half in pages still pending: both count the same.
    EXPECT_EQ(piece_is_full(c.bytes / 2, c.bytes - c.bytes / 2, c.held, c.limit), c.full) << c.name;
  }
}

TEST_F(WriterTest, SizeRuleCutsBothTracksAtOneWholeMillisecond) {
  // The threshold here is 24000 bytes.
  auto writer = make({Track::mic, Track::call}, {600'000, 65'536 + 24'000, 28'000});
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
  std::vector<ClosedPiece> closed;
  for (std::uint64_t at = 0; at < 16'000; at += 10) {
    AudioChunk loud = chunk(Track::mic, at, 480);
    for (float& s : loud.samples) s = noise(random);
    append(closed, writer.write_chunk(std::move(loud)));
    append(closed, writer.write_chunk(chunk(Track::call, at, 480)));
  }
  append(closed, std::move(writer).close(16'000));
  const auto mic = of(closed, Track::mic);
  const auto call = of(closed, Track::call);
  ASSERT_GE(mic.size(), 2u);
  ASSERT_EQ(call.size(), mic.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    EXPECT_EQ(mic[i].n, call[i].n);
    EXPECT_EQ(mic[i].start_offset_ms, call[i].start_offset_ms) << i;
    EXPECT_EQ(mic[i].duration_ms, call[i].duration_ms) << i;
    if (i + 1 < mic.size()) {
      EXPECT_EQ(mic[i + 1].start_offset_ms, mic[i].start_offset_ms + mic[i].duration_ms);
      // Cut at the chunk that reached the threshold: short of it by less than the page header
      // the estimate allows for, beyond it by less than one chunk's audio.
      EXPECT_GE(mic[i].bytes, 24'000u - 282) << i;
      EXPECT_LT(mic[i].bytes, 24'000u + 200) << i;
    }
  }
  EXPECT_LT(mic[0].duration_ms, 10'000u);
}

TEST_F(WriterTest, UnsupportedRatesAreDroppedWithOneWarningEach) {
  auto writer = make({Track::mic});
  for (int i = 0; i < 3; ++i) {
    auto pieces = writer.write_chunk(chunk(Track::mic, 10u * i, 20, 2000));
    ASSERT_TRUE(pieces.has_value());
    EXPECT_TRUE(pieces->empty());
  }
  ASSERT_TRUE(writer.write_chunk(chunk(Track::mic, 40, 4000, 400'000)).has_value());
  ASSERT_TRUE(writer.write_chunk(chunk(Track::call, 40, 480)).has_value());  // no such track: dropped
  EXPECT_EQ(warnings_.lines(),
            (std::vector<std::string>{"Mic: chunks at 2000 Hz are dropped (unsupported sample rate)",
                                      "Mic: chunks at 400000 Hz are dropped (unsupported sample rate)"}));
}

TEST_F(WriterTest, PauseCutsArrivedAudioAndResumeStartsAFreshGrid) {
  auto writer = make({Track::mic, Track::call});
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic, Track::call}, 0, 62'000, 1000, closed);
  append(closed, writer.pause_at(61'000));
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& p : closed) {
    EXPECT_EQ(p.start_offset_ms, 0u);
    EXPECT_EQ(p.duration_ms, 61'000u);
  }
  EXPECT_EQ(writer.end_ms(), 61'000u);
  // Chunks while paused are dropped.
  feed(writer, {Track::mic}, 62'000, 64'000, 1000, closed);
  EXPECT_EQ(closed.size(), 2u);

  writer.resume_at(70'000);
  feed(writer, {Track::mic, Track::call}, 70'000, 72'000, 1000, closed);
  EXPECT_EQ(writer.end_ms(), 70'500u) << "all but the held-back 1.5 s of the new audio";
  append(closed, std::move(writer).close(72'000));
  ASSERT_EQ(closed.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(closed[i].n, 1u);
    EXPECT_EQ(closed[i].start_offset_ms, 70'000u);
    EXPECT_EQ(closed[i].duration_ms, 2000u);
  }
  EXPECT_TRUE(warnings_.lines().empty());
}

TEST_F(WriterTest, EndFollowsWrittenAudioAndACutBehindItStopsThere) {
  auto writer = make({Track::mic, Track::call});
  EXPECT_EQ(writer.end_ms(), std::nullopt);
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic, Track::call}, 0, 1000, 20, closed);
  EXPECT_EQ(writer.end_ms(), std::nullopt) << "audio held back by the gate is not in a piece yet";
  feed(writer, {Track::mic, Track::call}, 1000, 10'000, 20, closed);
  EXPECT_EQ(writer.end_ms(), 8500u) << "everything but the last 1.5 s has left the gate";

  // Audio the gate let through cannot be taken back: the cut falls where it ends.
  append(closed, writer.pause_at(5000));
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& p : closed) EXPECT_EQ(p.start_offset_ms + p.duration_ms, 8500u) << p.path;
  EXPECT_EQ(writer.end_ms(), 8500u);
  EXPECT_TRUE(std::move(writer).close(9000).has_value());
}

TEST_F(WriterTest, ResumeWithoutACutIsIgnored) {
  auto writer = make({Track::mic}, {1000, 8'388'608, 28'000});
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic}, 0, 1500, 100, closed);
  writer.resume_at(5000);
  EXPECT_EQ(warnings_.lines(), (std::vector<std::string>{"resume_at(5000) without a cut: ignored"}));
  feed(writer, {Track::mic}, 1500, 2500, 100, closed);
  append(closed, std::move(writer).close(2500));
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[1].start_offset_ms, 1000u);
  EXPECT_EQ(closed[2].start_offset_ms, 2000u);
}

TEST_F(WriterTest, ResumeBeforeTheFirstChunkSetsTheStart) {
  auto writer = make({Track::mic, Track::call});
  writer.resume_at(5000);
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic}, 5300, 6000, 100, closed);
  append(closed, std::move(writer).close(6000));
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& p : closed) {
    EXPECT_EQ(p.start_offset_ms, 5000u);
    EXPECT_EQ(p.duration_ms, 1000u);  // the late start is silence, the call track all silence
  }
  EXPECT_TRUE(warnings_.lines().empty());
}

TEST_F(WriterTest, LongGapsAreJumpedShortOnesFilled) {
  {
    auto writer = make({Track::mic});
    std::vector<ClosedPiece> closed;
    feed(writer, {Track::mic}, 0, 2000, 500, closed);
    ASSERT_TRUE(closed.empty());
    const std::uint64_t later = 2000 + 11 * 60'000;
    append(closed, writer.write_chunk(chunk(Track::mic, later, 48'000)));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].duration_ms, 2000u);
    EXPECT_EQ(writer.take_gaps(), (std::vector<Gap>{{2000, later}}));
    EXPECT_TRUE(writer.take_gaps().empty());
    append(closed, std::move(writer).close(later + 1000));
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1].n, 1u);
    EXPECT_EQ(closed[1].start_offset_ms, later);
    EXPECT_EQ(closed[1].duration_ms, 1000u);
  }
  {
    fs::remove_all(dir_);
    auto writer = make({Track::mic});
    std::vector<ClosedPiece> closed;
    feed(writer, {Track::mic}, 0, 2000, 500, closed);
    const std::uint64_t later = 2000 + 9 * 60'000;
    append(closed, writer.write_chunk(chunk(Track::mic, later, 48'000)));
    EXPECT_TRUE(writer.take_gaps().empty());
    append(closed, std::move(writer).close(later + 1000));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].duration_ms, later + 1000);
  }
}

TEST_F(WriterTest, PiecesClosedByAGapJumpSurviveAnUnsupportedRate) {
  auto writer = make({Track::mic});
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic}, 0, 2000, 500, closed);
  // The chunk's rate is refused, but the jump before it already closed the piece: it is handed out.
  append(closed, writer.write_chunk(chunk(Track::mic, 2000 + 11 * 60'000, 20, 2000)));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].duration_ms, 2000u);
  EXPECT_EQ(warnings_.lines().size(), 1u);
}

TEST_F(WriterTest, ChunkFromBeforeTheOriginIsNoGap) {
  auto writer = make({Track::mic});
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic}, 0, 1000, 100, closed);
  AudioChunk early = chunk(Track::mic, 0, 4800);
  early.captured_at_ms = kOrigin - 50;
  append(closed, writer.write_chunk(std::move(early)));
  EXPECT_TRUE(writer.take_gaps().empty());
  append(closed, std::move(writer).close(1000));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].duration_ms, 1000u);
}

TEST_F(WriterTest, FirstFailureIsStickyAndCloseSavesEveryPiece) {
  auto writer = make({Track::mic, Track::call}, {1000, 8'388'608, 28'000});
  // Someone else's file where the mic's second piece goes.
  testing::write_bytes(dir_ / "mic" / "0001.opus", "not ours");
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::call}, 0, 3000, 100, closed);
  ASSERT_EQ(closed.size(), 1u);  // call 0; call 1 is open
  // One long mic chunk: it closes mic 0 and then fails to open mic 1.
  auto failing = writer.write_chunk(chunk(Track::mic, 0, 3 * 48'000));
  ASSERT_FALSE(failing.has_value());
  const std::optional<WriterError> first = failing.error();
  EXPECT_EQ(first->text(), "piece file: File exists");
  auto later = writer.write_chunk(chunk(Track::call, 4000, 4800));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), first->text());
  auto paused = writer.pause_at(5000);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().text(), first->text());

  auto result = std::move(writer).close(5000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WriterError::Kind::Failed);
  std::vector<ClosedPiece> saved = closed;
  saved.insert(saved.end(), result.error().pieces().begin(), result.error().pieces().end());
  // Mic 0 closed in the failing call and waited in the backlog; call 1 was still open.
  ASSERT_EQ(result.error().pieces().size(), 2u);
  EXPECT_EQ(result.error().pieces()[0].track, Track::mic);
  EXPECT_EQ(result.error().pieces()[0].n, 0u);
  EXPECT_EQ(result.error().pieces()[1].track, Track::call);
  EXPECT_EQ(result.error().pieces()[1].n, 1u);
  EXPECT_EQ(saved.size(), 3u);
  EXPECT_EQ(result.error().text(), "the writer failed (piece file: File exists); " +
                                       std::to_string(result.error().pieces().size()) +
                                       " piece(s) were closed");
  EXPECT_EQ(testing::read_bytes(dir_ / "mic" / "0001.opus"), "not ours");
}

// The meeting folder removed, or moved away, while its pieces are being written: what goes into it
// is lost. Those pieces are never handed out, whether the writer is asked to start over or a grid
// point closes them first; the writer names the stretch they held and goes on in new pieces in the
// folder made again where it belongs, and leaves the moved folder as it is.
TEST_F(WriterTest, PiecesInAFolderRemovedOrMovedAreLostAndWritingGoesOnInANewOne) {
  struct Case {
    bool moved;
    bool asked;  // the writer is asked to start over before a grid point closes the lost pieces
  };
  for (const auto [moved, asked] : {Case{false, true}, {true, true}, {false, false}, {true, false}}) {
    SCOPED_TRACE(std::string(moved ? "moved" : "removed") + (asked ? ", asked" : ", closed by the grid"));
    const fs::path away = dir_.string() + ".moved";
    fs::remove_all(dir_);
    fs::remove_all(away);
    auto writer = make({Track::mic, Track::call}, {2000, 8'388'608, 28'000});
    std::vector<ClosedPiece> closed;
    feed(writer, {Track::mic, Track::call}, 0, 4000, 20, closed, 0.3f);
    ASSERT_EQ(closed.size(), 2u) << "piece 0 of each track, piece 1 open";
    EXPECT_FALSE(writer.folder_lost());

    if (moved) {
      fs::rename(dir_, away);
    } else {
      fs::remove_all(dir_);
    }
    EXPECT_TRUE(writer.folder_lost());
    if (asked) {
      append(closed, writer.start_over(4000));
      EXPECT_EQ(closed.size(), 2u) << "a piece of the lost folder was handed out";
      EXPECT_TRUE(fs::is_directory(dir_ / "mic") && fs::is_directory(dir_ / "call"))
          << "the folder is not made again";
      EXPECT_FALSE(writer.folder_lost());
    }
    feed(writer, {Track::mic, Track::call}, 4000, 8000, 20, closed, 0.3f);
    EXPECT_FALSE(writer.folder_lost());
    EXPECT_EQ(writer.take_lost(), (std::vector<Gap>{{2000, 4000}}))
        << "the lost stretch, once for both tracks";
    EXPECT_TRUE(writer.take_lost().empty());
    append(closed, std::move(writer).close(8000));

    ASSERT_EQ(closed.size(), 6u);
    for (std::size_t i = 2; i < closed.size(); ++i) {
      const ClosedPiece& p = closed[i];
      SCOPED_TRACE(p.path.string());
      EXPECT_EQ(p.n, i < 4 ? 2u : 3u) << "numbers go on past the lost piece";
      EXPECT_EQ(p.start_offset_ms, i < 4 ? 4000u : 6000u);
      EXPECT_EQ(p.duration_ms, 2000u);
      EXPECT_EQ(p.path, dir_ / capture::track_name(p.track) / piece_file_name(p.n));
      std::vector<float> audio;
      ASSERT_EQ(testing::decoded_samples(testing::read_bytes(p.path), &audio), 96'000);
      float peak = 0;
      for (float s : audio) peak = std::max(peak, std::abs(s));
      EXPECT_GT(peak, 0.25f) << "the new piece holds no audio";
    }
    EXPECT_FALSE(fs::exists(dir_ / "mic" / piece_file_name(1)));
    if (moved) {
      EXPECT_TRUE(fs::exists(away / "mic" / piece_file_name(1))) << "the moved folder was changed";
    }
    fs::remove_all(away);
  }
}

TEST_F(WriterTest, ChunkSinkHandsOnPiecesGapsAndFailures) {
  auto shared = std::make_shared<SharedWriter>();
  shared->writer = make({Track::mic}, {1000, 8'388'608, 28'000});
  std::vector<ClosedPiece> queued;
  std::vector<std::string> failures;
  auto sink = chunk_sink(
      shared,
      [&](std::vector<ClosedPiece> pieces) {
        EXPECT_TRUE(shared->mutex.try_lock()) << "pieces are handed on under the writer's lock";
        shared->mutex.unlock();
        queued.insert(queued.end(), pieces.begin(), pieces.end());
      },
      [&](std::string text) { failures.push_back(std::move(text)); });
  for (std::uint64_t at = 0; at < 3000; at += 100) sink(chunk(Track::mic, at, 4800));
  EXPECT_EQ(queued.size(), 1u);
  sink(chunk(Track::mic, 3000 + 11 * 60'000, 4800));
  EXPECT_EQ(queued.size(), 3u);
  EXPECT_EQ(shared->gaps, (std::vector<Gap>{{3000, 3000 + 11 * 60'000}}));

  testing::write_bytes(dir_ / "mic" / "0003.opus", "not ours");
  for (std::uint64_t at = 663'100; at < 666'000; at += 100) sink(chunk(Track::mic, at, 4800));
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0], "piece file: File exists");

  shared->writer.reset();  // closed: later chunks are dropped
  sink(chunk(Track::mic, 666'000, 4800));
}

TEST_F(WriterTest, MuteSpansReachOnlyTheMicrophone) {
  auto writer = make({Track::mic, Track::call});
  const gate::MuteSpan span{0, std::nullopt};
  writer.set_spans({&span, 1});
  std::vector<ClosedPiece> closed;
  feed(writer, {Track::mic, Track::call}, 0, 1000, 100, closed, 0.5f);
  append(closed, std::move(writer).close(1000));
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& p : closed) {
    std::vector<float> audio;
    ASSERT_EQ(testing::decoded_samples(testing::read_bytes(p.path), &audio), 48'000);
    float peak = 0;
    for (float s : audio) peak = std::max(peak, std::abs(s));
    if (p.track == Track::mic) {
      EXPECT_LT(peak, 0.01f);
    } else {
      EXPECT_GT(peak, 0.3f);
    }
  }
}

}  // namespace
}  // namespace velmor::pieces::writer
