#include "pieces/opus_ogg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "pieces/testing/ogg_reader.h"

namespace velmor::pieces::opus_ogg {
namespace {

namespace fs = std::filesystem;
using testing::decoded_samples;
using testing::read_bytes;
using testing::read_stream;
using testing::tone;

class OpusOggTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pieces-opus-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a piece from `samples` and answers the finished piece.
  FinishedPiece write_piece(const fs::path& path, const std::vector<float>& samples,
                            std::uint32_t serial = 7) {
    auto piece = open_piece(path, serial, 28000);
    EXPECT_TRUE(piece.has_value()) << (piece ? "" : piece.error().text());
    EXPECT_TRUE((*piece)->add_samples(samples).has_value());
    auto finished = finish_piece(std::move(*piece));
    EXPECT_TRUE(finished.has_value()) << (finished ? "" : finished.error().text());
    return *finished;
  }

  fs::path dir_;
};

TEST(OpusHeaders, ExactBytes) {
  const auto head = opus_head(312);
  const unsigned char want_head[19] = {'O',  'p',  'u',  's',  'H',  'e',  'a', 'd', 1, 1,
                                       0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0,   0,   0};
  EXPECT_EQ(std::string(head.begin(), head.end()), std::string(std::begin(want_head), std::end(want_head)));

  const auto tags = opus_tags();
  const std::string want_tags = std::string("OpusTags") + std::string("\x06\0\0\0", 4) + "Velmor" +
                                std::string("\x01\0\0\0", 4) + std::string("\x1c\0\0\0", 4) +
                                "ENCODER=velmor-desktop/0.1.0";
  ASSERT_EQ(want_tags.size(), 54u);
  EXPECT_EQ(std::string(tags.begin(), tags.end()), want_tags);
}

TEST(OpusHeaders, SerialRule) {
  struct Case {
    capture::Track track;
    std::uint32_t n;
    std::uint32_t want;
  };
  for (auto c :
       {Case{capture::Track::mic, 0, 0x56454C4Du}, Case{capture::Track::call, 0, 0x56454C4Cu},
        Case{capture::Track::mic, 3, 0x56454C4Du ^ 6u}, Case{capture::Track::call, 3, 0x56454C4Du ^ 7u},
        Case{capture::Track::call, 0x80000000u, 0x56454C4Du ^ 1u}}) {
    EXPECT_EQ(piece_serial(c.track, c.n), c.want) << c.n;
  }
}

TEST(OpusHeaders, Sha256Text) {
  // The SHA-256 of "abc", standard base64 with padding.
  EXPECT_EQ(sha256_base64(std::string_view("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST_F(OpusOggTest, ToneDecodesToExactLengthWithRfcPages) {
  const fs::path path = dir_ / "mic" / "0000.opus";
  const FinishedPiece finished = write_piece(path, tone(144'000), 1234);
  const std::string bytes = read_bytes(path);

  EXPECT_EQ(finished.samples, 144'000u);
  EXPECT_EQ(finished.bytes, bytes.size());
  EXPECT_EQ(finished.sha256, sha256_base64(bytes));
  EXPECT_EQ(finished.sha256.size(), 44u);
  EXPECT_EQ(finished.sha256.back(), '=');
  EXPECT_EQ(decoded_samples(bytes), 144'000);

  const auto stream = read_stream(bytes);
  ASSERT_TRUE(stream.whole);
  ASSERT_GE(stream.pages.size(), 5u);
  const std::uint32_t pre_skip = static_cast<unsigned char>(stream.packets[0][10]) |
                                 (static_cast<unsigned char>(stream.packets[0][11]) << 8);
  EXPECT_EQ(stream.packets[0], std::string(reinterpret_cast<const char*>(opus_head(pre_skip).data()), 19));
  EXPECT_EQ(stream.packets[1].size(), 54u);
  for (const auto& page : stream.pages) EXPECT_EQ(page.serial, 1234u);
  EXPECT_TRUE(stream.pages[0].bos);
  EXPECT_EQ(stream.pages[0].packets, 1);
  EXPECT_EQ(stream.pages[0].granule, 0);
  EXPECT_EQ(stream.pages[1].packets, 1);
  EXPECT_EQ(stream.pages[1].granule, 0);
  // 3 s is 150 frames, plus the frame that covers the pre-skip: pages of 50, 50, 50 and the last one.
  const std::uint64_t packets = (144'000 + pre_skip + 959) / 960;
  EXPECT_EQ(stream.packets.size(), 2 + packets);
  for (std::size_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(stream.pages[1 + k].packets, 50) << "audio page " << k;
    EXPECT_EQ(stream.pages[1 + k].granule, static_cast<std::int64_t>(50 * k * 960)) << "audio page " << k;
    EXPECT_FALSE(stream.pages[1 + k].eos);
  }
  EXPECT_TRUE(stream.pages.back().eos);
  EXPECT_EQ(stream.pages.back().granule, static_cast<std::int64_t>(144'000 + pre_skip));
  for (std::size_t i = 2; i < stream.packets.size(); ++i) EXPECT_LE(stream.packets[i].size(), 1500u);
}

TEST_F(OpusOggTest, EndGranuleAndPadding) {
  struct Case {
    std::size_t samples;
  };
  for (auto c : {Case{0}, Case{961}, Case{960 * 49}, Case{960 * 50 - 100}}) {
    const fs::path path = dir_ / (std::to_string(c.samples) + ".opus");
    write_piece(path, tone(c.samples));
    const auto stream = read_stream(read_bytes(path));
    ASSERT_TRUE(stream.whole);
    const std::uint32_t pre_skip = static_cast<unsigned char>(stream.packets[0][10]) |
                                   (static_cast<unsigned char>(stream.packets[0][11]) << 8);
    const std::size_t want_packets = std::max<std::size_t>(1, (c.samples + pre_skip + 959) / 960);
    EXPECT_EQ(stream.packets.size() - 2, want_packets) << c.samples;
    EXPECT_EQ(stream.pages.back().granule, static_cast<std::int64_t>(c.samples + pre_skip)) << c.samples;
    EXPECT_TRUE(stream.pages.back().eos);
    EXPECT_EQ(decoded_samples(read_bytes(path)), static_cast<long long>(c.samples)) << c.samples;
  }
}

// Readers count on one page per second of audio: a page ends after every 50th packet, or early
// only where its segment table is full. Loud noise at a high rate makes 50 packets far larger than
// the 4 KiB at which a page would otherwise be cut.
TEST_F(OpusOggTest, PagesEndEveryFiftyPacketsWhateverTheirSize) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> loud(-1.0f, 1.0f);
  std::vector<float> noise(48'000 * 5 + 960 * 7);
  for (auto& sample : noise) sample = loud(random);
  for (std::int32_t rate : {28'000, 64'000, 510'000}) {
    const fs::path path = dir_ / (std::to_string(rate) + ".opus");
    auto piece = open_piece(path, 5, rate);
    ASSERT_TRUE(piece.has_value()) << rate;
    ASSERT_TRUE((*piece)->add_samples(noise).has_value()) << rate;
    ASSERT_TRUE(finish_piece(std::move(*piece)).has_value()) << rate;
    const auto stream = read_stream(read_bytes(path));
    ASSERT_TRUE(stream.whole) << rate;

    std::uint64_t completed = 0;
    std::size_t largest_body = 0;
    bool full_table = false;
    for (std::size_t i = 2; i + 1 < stream.pages.size(); ++i) {
      const auto& page = stream.pages[i];
      completed += static_cast<std::uint64_t>(page.packets);
      largest_body = std::max(largest_body, page.size - 27 - static_cast<std::size_t>(page.segments));
      full_table = full_table || page.segments == 255;
      EXPECT_TRUE(page.segments == 255 || completed % 50 == 0)
          << rate << " bit/s: page " << i << " ends after packet " << completed;
    }
    if (rate > 28'000) {
      EXPECT_GT(largest_body, 4'096u) << rate << " bit/s: the pages never got past 4 KiB";
    }
    EXPECT_FALSE(full_table && rate == 28'000) << "a page of 50 small packets filled its segment table";
    EXPECT_TRUE(stream.pages.back().eos) << rate;
  }
}

TEST_F(OpusOggTest, SilentStretchRepeatsItsThirdPacket) {
  // A tone, then 10 silent frames, then one frame with a single NaN, then 4 silent frames.
  std::vector<float> samples = tone(960 * 5);
  samples.resize(samples.size() + 960 * 10, 0.0f);
  std::vector<float> nan_frame(960, 0.0f);
  nan_frame[100] = std::numeric_limits<float>::quiet_NaN();
  samples.insert(samples.end(), nan_frame.begin(), nan_frame.end());
  samples.resize(samples.size() + 960 * 4, 0.0f);
  const fs::path path = dir_ / "0001.opus";
  write_piece(path, samples);
  const auto packets = read_stream(read_bytes(path)).packets;
  const auto audio = [&](std::size_t frame) { return packets.at(2 + frame); };

  const std::size_t silence = 5;
  for (std::size_t i = 3; i < 10; ++i)
    EXPECT_EQ(audio(silence + i), audio(silence + 2)) << "silent frame " << i;
  // The NaN frame went through the encoder and started a new run: its next three silent frames are
  // encoded afresh, the fourth repeats the third.
  const std::size_t after_nan = silence + 11;
  EXPECT_EQ(audio(after_nan + 3), audio(after_nan + 2));
}

TEST_F(OpusOggTest, OpenNeverOverwrites) {
  fs::create_directories(dir_);
  const fs::path path = dir_ / "0003.opus";
  testing::write_bytes(path, "keep me");
  auto piece = open_piece(path, 1, 28000);
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().kind(), WriterError::Kind::Io);
  EXPECT_EQ(piece.error().io_code(), std::errc::file_exists);
  EXPECT_EQ(piece.error().text().rfind("piece file: ", 0), 0u);
  EXPECT_EQ(read_bytes(path), "keep me");
  // A copy keeps the kind and the text.
  const WriterError copy = piece.error();
  EXPECT_EQ(copy.text(), piece.error().text());
  EXPECT_EQ(copy.io_code(), piece.error().io_code());
}

TEST(SilentPiece, ThreePagesOf20Ms) {
  auto bytes = write_silent_piece(99);
  ASSERT_TRUE(bytes.has_value());
  const auto stream = read_stream(*bytes);
  ASSERT_TRUE(stream.whole);
  ASSERT_EQ(stream.pages.size(), 3u);
  const std::int64_t pre_skip = static_cast<unsigned char>(stream.packets[0][10]) |
                                (static_cast<unsigned char>(stream.packets[0][11]) << 8);
  EXPECT_EQ(stream.pages[0].granule, 0);
  EXPECT_EQ(stream.pages[1].granule, 0);
  EXPECT_EQ(stream.pages[2].granule, pre_skip + 960);
  EXPECT_FALSE(stream.pages[1].eos);
  EXPECT_TRUE(stream.pages[2].eos);
  EXPECT_EQ(stream.pages[2].packets, 2);
  for (const auto& page : stream.pages) EXPECT_EQ(page.serial, 99u);
  EXPECT_EQ(decoded_samples(*bytes), 960);
}

TEST(WriterErrorText, Variants) {
  EXPECT_EQ(WriterError::opus("opus_encode_float: invalid argument").text(),
            "opus: opus_encode_float: invalid argument");
  EXPECT_EQ(WriterError::resampler("bad").text(), "resampler: bad");
  EXPECT_EQ(WriterError::unsupported_rate(2000).text(), "unsupported sample rate 2000");
  EXPECT_EQ(WriterError::no_track().text(), "no track to write");
  EXPECT_EQ(WriterError::failed("piece file: No space left on device", {ClosedPiece{}, ClosedPiece{}}).text(),
            "the writer failed (piece file: No space left on device); 2 piece(s) were closed");
}

}  // namespace
}  // namespace velmor::pieces::opus_ogg
