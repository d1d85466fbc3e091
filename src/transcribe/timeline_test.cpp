#include "transcribe/timeline.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "pieces/testing/ogg_reader.h"
#include "pieces/writer.h"
#include "transcribe/testing/fixture.h"

namespace velmor::transcribe::timeline {
namespace {

namespace fs = std::filesystem;
using formats::PieceRef;
using formats::Span;
using pieces::testing::tone;
using pieces::testing::write_bytes;
using testing::TempDir;

std::string opus_head(std::uint16_t pre_skip, std::uint8_t channels = 1) {
  std::string head("OpusHead", 8);
  head += static_cast<char>(1);
  head += static_cast<char>(channels);
  head += static_cast<char>(pre_skip & 0xff);
  head += static_cast<char>(pre_skip >> 8);
  head += std::string("\x80\xbb\x00\x00", 4);  // 48 kHz
  head += std::string(3, '\0');
  return head;
}

// A hand-made Ogg Opus stream: any first packet, OpusTags, then 20 ms packets of the samples, each
// on its own page with the running granule position; the last page's granule can be set.
class StreamBuilder {
 public:
  explicit StreamBuilder(std::uint8_t channels = 1) : channels_(channels) {
    ogg_stream_init(&stream_, 0x1234);
    int error = 0;
    encoder_ = opus_encoder_create(48'000, channels, OPUS_APPLICATION_AUDIO, &error);
  }
  ~StreamBuilder() {
    ogg_stream_clear(&stream_);
    opus_encoder_destroy(encoder_);
  }

  StreamBuilder& packet(const std::string& bytes, std::int64_t granule, bool last = false) {
    ogg_packet p{};
    p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    p.bytes = static_cast<long>(bytes.size());
    p.b_o_s = packet_no_ == 0;
    p.e_o_s = last;
    p.granulepos = granule;
    p.packetno = packet_no_++;
    ogg_stream_packetin(&stream_, &p);
    ogg_page page;
    while (ogg_stream_flush(&stream_, &page) != 0) {
      bytes_.append(reinterpret_cast<const char*>(page.header), page.header_len);
      bytes_.append(reinterpret_cast<const char*>(page.body), page.body_len);
    }
    return *this;
  }
  StreamBuilder& headers(std::uint16_t pre_skip) {
    packet(opus_head(pre_skip, channels_), 0);
    return packet(std::string("OpusTags\0\0\0\0\0\0\0\0", 16), 0);
  }
  // Interleaved samples, in 960-frame packets; the last page carries `final_granule` when given.
  StreamBuilder& audio(const std::vector<float>& samples, std::optional<std::int64_t> final_granule = {}) {
    const std::size_t frames = samples.size() / channels_;
    for (std::size_t at = 0; at < frames; at += 960) {
      std::vector<float> frame(960 * channels_, 0.0f);
      std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at * channels_),
                samples.begin() + static_cast<std::ptrdiff_t>(std::min(frames, at + 960) * channels_),
                frame.begin());
      unsigned char out[4000];
      const int n = opus_encode_float(encoder_, frame.data(), 960, out, sizeof out);
      granule_ += 960;
      const bool last = at + 960 >= frames;
      packet(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)),
             last && final_granule ? *final_granule : granule_, last);
    }
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  void write(const fs::path& path) const { write_bytes(path, bytes_); }

 private:
  std::uint8_t channels_;
  ogg_stream_state stream_{};
  OpusEncoder* encoder_ = nullptr;
  std::int64_t packet_no_ = 0;
  std::int64_t granule_ = 0;
  std::string bytes_;
};

// A mono piece of `ms` milliseconds: a tone at `level`, or digital silence.
fs::path piece_file(const fs::path& dir, const std::string& name, std::uint64_t ms, float level) {
  const std::size_t samples = ms * 48;
  StreamBuilder builder;
  builder.headers(312).audio(
      level == 0 ? std::vector<float>(samples, 0.0f) : tone(samples, 440.0, 48'000, level),
      312 + static_cast<std::int64_t>(samples));
  const auto path = dir / name;
  builder.write(path);
  return path;
}

double rms(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

TEST(DecimationTaps, TheOneKernel) {
  const auto& taps = filter_kernel();
  ASSERT_EQ(taps.size(), 97u);
  EXPECT_EQ(&taps, &filter_kernel());  // built once
  EXPECT_LT(taps[48], 0.3f);
  EXPECT_GT(taps[48], 0.29f);
  double sum = 0;
  for (std::size_t k = 0; k < 97; ++k) {
    EXPECT_EQ(taps[k], taps[96 - k]) << "tap " << k;
    if (k != 48) {
      EXPECT_LT(taps[k], taps[48]) << "tap " << k;
    }
    sum += taps[k];
  }
  EXPECT_NEAR(sum, 1.0, 1e-7);
  EXPECT_LT(std::fabs(taps[0]), 1e-19f);
  EXPECT_NEAR(taps[47], 0.257, 0.001);
  EXPECT_NEAR(taps[49], 0.257, 0.001);
  EXPECT_NEAR(taps[44], -0.045, 0.001);
  EXPECT_NEAR(taps[52], -0.045, 0.001);
  EXPECT_TRUE(design_taps(5, 5, 97).empty());
  EXPECT_DOUBLE_EQ(design_taps(48, 49, 97)[0], 0.3);
}

TEST(DecimationTaps, FirstChannelOfAPacket) {
  std::vector<float> stereo(960 * 2);
  for (std::size_t k = 0; k < 960; ++k) {
    stereo[2 * k] = static_cast<float>(k);
    stereo[2 * k + 1] = -1.0f;
  }
  std::vector<float> mono{7.0f};
  push_first_channel(mono, stereo, 2, 0, 960);
  ASSERT_EQ(mono.size(), 961u);
  EXPECT_EQ(mono[1], 0.0f);
  EXPECT_EQ(mono[960], 959.0f);
  push_first_channel(mono, stereo, 2, 0, 0);
  EXPECT_EQ(mono.size(), 961u);
}

TEST(Downsample, OutputCountIsNOverThreeRoundedUp) {
  for (auto [n, want] : {std::pair{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 2}, {7, 3}}) {
    EXPECT_EQ(downsample_16k(std::vector<float>(static_cast<std::size_t>(n), 0.1f)).size(),
              static_cast<std::size_t>(want))
        << n << " samples";
  }
  // Full scale is clamped, not wrapped.
  const auto loud = downsample_16k(std::vector<float>(300, 2.0f));
  EXPECT_EQ(loud[50], 32767);
  const auto quiet = downsample_16k(std::vector<float>(300, -2.0f));
  EXPECT_EQ(quiet[50], -32768);
}

// The kernel's cut-off is 7.2 kHz with a transition about 1.4 kHz wide: 7.5 kHz lies inside the
// transition (about 11.6 dB down); what would fold back below 8 kHz from 9 kHz on is gone.
TEST(Downsample, KeepsSpeechAndCutsAboveTheBand) {
  const auto level_of = [](double hz) {
    const auto out = downsample_16k(tone(48'000, hz, 48'000, 0.5f));
    return rms(out, 100, out.size() - 100) / (0.5 * 32768 / std::sqrt(2.0));
  };
  EXPECT_NEAR(level_of(1'000), 1.0, 0.01);
  EXPECT_NEAR(20 * std::log10(level_of(7'500)), -11.6, 0.5);
  EXPECT_LT(20 * std::log10(level_of(9'000)), -40.0);
  EXPECT_LT(20 * std::log10(level_of(12'000)), -40.0);
}

class DecodeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path path_ = dir_.path() / "0000.opus";
};

TEST_F(DecodeTest, StreamsThatAreNotOggOpusAreAudioErrors) {
  write_bytes(path_, "");
  EXPECT_EQ(decode_piece(path_, std::nullopt).error(),
            (TimelineError{TimelineError::Kind::Audio, "empty stream"}));

  StreamBuilder other;
  other.packet("OpusHeaX and more bytes here", 0).packet("audio", 960, true);
  other.write(path_);
  EXPECT_EQ(decode_piece(path_, std::nullopt).error(),
            (TimelineError{TimelineError::Kind::Audio, "no OpusHead"}));

  StreamBuilder short_head;
  short_head.packet("OpusHead", 0, true);
  short_head.write(path_);
  EXPECT_EQ(decode_piece(path_, std::nullopt).error().text, "no OpusHead");

  write_bytes(path_, std::string(5000, 'x'));
  EXPECT_EQ(decode_piece(path_, std::nullopt).error().kind, TimelineError::Kind::Audio);
}

TEST_F(DecodeTest, AMissingFileIsAFileErrorWithTheSystemsText) {
  const auto error = decode_piece(dir_.path() / "gone.opus", 100).error();
  EXPECT_EQ(error.kind, TimelineError::Kind::File);
  EXPECT_EQ(error.text, std::strerror(ENOENT));
  EXPECT_EQ(error.display(), std::string("piece file: ") + std::strerror(ENOENT));
  EXPECT_EQ(read_sample_file(dir_.path() / "gone.opus").error(), error.display());
}

TEST_F(DecodeTest, DropsThePreSkipAndTrimsTheEndAtTheLastGranule) {
  struct Case {
    std::int64_t final_granule;
    std::optional<std::uint64_t> limit_ms;
    std::size_t want;
  };
  // Ten packets decode to 9,600 samples; the pre-skip is 312.
  for (const auto& c : {Case{9'600, {}, 9'288}, Case{5'312, {}, 5'000}, Case{100, {}, 0},
                        Case{99'999, {}, 9'288}, Case{9'600, 100, 4'800},
                        // A limit that is reached ends the reading before the last page: no end trim.
                        Case{5'312, 150, 7'200}, Case{5'312, 500, 5'000}}) {
    StreamBuilder builder;
    builder.headers(312).audio(tone(9'600, 440, 48'000, 0.3f), c.final_granule);
    builder.write(path_);
    auto decoded = decode_piece(path_, c.limit_ms);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->size(), c.want) << "granule " << c.final_granule;
  }
}

TEST_F(DecodeTest, TwoChannelStreamsGiveTheirFirstChannel) {
  std::vector<float> stereo(9'600 * 2);
  const auto left = tone(9'600, 440, 48'000, 0.5f);
  for (std::size_t k = 0; k < 9'600; ++k) stereo[2 * k] = left[k];
  StreamBuilder builder(2);
  builder.headers(0).audio(stereo);
  builder.write(path_);
  auto decoded = decode_piece(path_, std::nullopt);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->size(), 9'600u);
  double energy = 0;
  for (std::size_t k = 1'000; k < 9'000; ++k) energy += (*decoded)[k] * (*decoded)[k];
  EXPECT_GT(energy / 8'000, 0.05);  // the left tone, not the silent right channel
}

TEST_F(DecodeTest, APieceOfTheWriterFromAThreeSecondToneIsExactlyThreeSeconds) {
  const std::vector<capture::Track> tracks{capture::Track::mic};
  auto writer = pieces::writer::PieceWriter::create(dir_.path() / "rec", tracks, 0, {}, 0);
  ASSERT_TRUE(writer) << writer.error().text();
  capture::AudioChunk chunk;
  chunk.samples = tone(144'000, 440, 48'000, 0.4f);
  chunk.sample_rate = 48'000;
  ASSERT_TRUE(writer->write_chunk(std::move(chunk)));
  auto closed = std::move(*writer).close(3'000);
  ASSERT_TRUE(closed) << closed.error().text();
  ASSERT_EQ(closed->size(), 1u);
  const auto link = dir_.path() / "speed-sample.ogg";
  fs::create_symlink(closed->front().path, link);
  EXPECT_FALSE(decode_piece(link, std::nullopt));  // a piece is never a link
  auto samples = read_sample_file(link);
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(samples->size(), 48'000u);
  float peak = 0;
  for (const float s : *samples) peak = std::max(peak, std::fabs(s));
  EXPECT_NEAR(peak, 0.4f, 0.05f);
}

class TimelineTest : public ::testing::Test {
 protected:
  PieceRef piece(std::uint32_t n, std::uint64_t start_ms, std::uint64_t duration_ms, std::uint64_t audio_ms,
                 float level) {
    return {n, piece_file(dir_.path(), std::to_string(n) + ".opus", audio_ms, level), start_ms, duration_ms,
            ""};
  }
  // Whether the stretch [from_ms, to_ms) is (nearly) silent.
  static bool silent(const std::vector<std::int16_t>& t, std::uint64_t from_ms, std::uint64_t to_ms) {
    return rms(t, from_ms * 16, to_ms * 16) < 30;
  }
  TempDir dir_;
};

TEST_F(TimelineTest, OverlapsCutTheEarlierPieceAtTheLatersStart) {
  // Piece 2 covers 500..1500 in the list but holds only 200 ms of silence: what follows it shows
  // whether piece 1 was cut.
  const std::vector<PieceRef> overlap{piece(1, 0, 1'000, 1'000, 0.5f), piece(2, 500, 1'000, 200, 0)};
  auto t = track_timeline(overlap, 1'500, {});
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_EQ(t->size(), 24'000u);
  EXPECT_FALSE(silent(*t, 50, 450));
  EXPECT_TRUE(silent(*t, 520, 1'500));

  // Equal offsets: the lower number first, cut to nothing, whatever the list order.
  const std::vector<PieceRef> equal{piece(4, 0, 1'000, 200, 0), piece(3, 0, 1'000, 1'000, 0.5f)};
  auto same = track_timeline(equal, 1'000, {});
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_TRUE(silent(*same, 0, 1'000));
}

TEST_F(TimelineTest, WhatNoPieceCoversIsSilence) {
  // Audio of 300 ms in a span of 1,000; then a gap; a silence span reaching past the end.
  const std::vector<PieceRef> pieces{piece(0, 0, 1'000, 300, 0.5f), piece(1, 1'500, 1'000, 1'000, 0.5f)};
  const std::vector<Span> silence{{2'000, 9'000}, {700, 700}};
  auto t = track_timeline(pieces, 2'500, silence);
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_EQ(t->size(), 40'000u);
  EXPECT_FALSE(silent(*t, 20, 280));
  EXPECT_TRUE(silent(*t, 320, 1'500));
  EXPECT_FALSE(silent(*t, 1'520, 1'980));
  EXPECT_TRUE(silent(*t, 2'000, 2'500));
}

TEST_F(TimelineTest, EveryPieceIsOpenedEvenForAnEmptyTimeline) {
  std::vector<PieceRef> pieces{piece(0, 0, 500, 500, 0.5f)};
  auto empty = track_timeline(pieces, 0, {});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  pieces.push_back({1, dir_.path() / "missing.opus", 500, 500, ""});
  auto failed = track_timeline(pieces, 0, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TimelineError::Kind::File);
}

}  // namespace
}  // namespace velmor::transcribe::timeline
