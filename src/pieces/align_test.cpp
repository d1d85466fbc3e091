#include "pieces/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "pieces/testing/ogg_reader.h"

namespace velmor::pieces::align {
namespace {

using Kind = AlignedPart::Kind;

std::uint64_t total(const std::vector<AlignedPart>& parts) {
  std::uint64_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

TEST(Align, LateFirstChunkStartsWithSilence) {
  struct Case {
    std::uint64_t rel_ms;
    std::uint64_t silence;
  };
  for (auto c : {Case{300, 14'400}, Case{30, 0}, Case{41, 1968}}) {
    Aligner aligner;
    auto parts = align(aligner, std::vector<float>(480, 0.5f), 48000, c.rel_ms);
    ASSERT_TRUE(parts.has_value());
    if (c.silence == 0) {
      ASSERT_EQ(parts->size(), 1u) << c.rel_ms;
    } else {
      ASSERT_EQ(parts->size(), 2u) << c.rel_ms;
      EXPECT_EQ((*parts)[0].kind, Kind::Silence);
      EXPECT_EQ((*parts)[0].silence, c.silence) << c.rel_ms;
    }
    EXPECT_EQ(parts->back().kind, Kind::Samples);
    EXPECT_EQ(parts->back().samples.size(), 480u);
  }
}

TEST(Align, OverlapBeyond40MsIsDropped) {
  struct Case {
    std::uint64_t rel_ms;  // of a 100 ms chunk after one second of audio
    std::uint64_t want_expected;
  };
  // 50 ms early loses ceil(2400 * 44100 / 48000) = 2205 samples; 40 ms early keeps everything.
  for (auto c : {Case{950, 48'000 + (4410 - 2205) * 48'000 / 44'100}, Case{960, 52'800}}) {
    Aligner aligner;
    ASSERT_TRUE(align(aligner, std::vector<float>(44'100, 0.1f), 44'100, 0).has_value());
    ASSERT_EQ(aligner.expected_position(), 48'000u);
    ASSERT_TRUE(align(aligner, std::vector<float>(4410, 0.1f), 44'100, c.rel_ms).has_value());
    EXPECT_EQ(aligner.expected_position(), c.want_expected) << c.rel_ms;
  }
  // A chunk that lies wholly inside what the track has gives nothing.
  Aligner aligner;
  ASSERT_TRUE(align(aligner, std::vector<float>(48'000, 0.1f), 48'000, 0).has_value());
  auto parts = align(aligner, std::vector<float>(480, 0.1f), 48'000, 500);
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(parts->empty());
  EXPECT_EQ(aligner.expected_position(), 48'000u);
}

TEST(Align, RatesAndResamplerShape) {
  EXPECT_EQ(resampler_shape(96'000).input_chunk, 960u);
  EXPECT_EQ(resampler_shape(96'000).sub_chunks, 3u);
  EXPECT_EQ(resampler_shape(44'100).input_chunk, 441u);
  EXPECT_EQ(resampler_shape(44'100).sub_chunks, 1u);
  for (std::uint32_t rate : {2000u, 3999u, 384'001u, 400'000u}) {
    Aligner aligner;
    auto parts = align(aligner, std::vector<float>(100, 0.1f), rate, 0);
    ASSERT_FALSE(parts.has_value()) << rate;
    EXPECT_EQ(parts.error().kind(), WriterError::Kind::UnsupportedRate);
    EXPECT_EQ(parts.error().text(), "unsupported sample rate " + std::to_string(rate));
  }
  for (std::uint32_t rate : {4000u, 384'000u}) {
    Aligner aligner;
    EXPECT_TRUE(align(aligner, std::vector<float>(rate / 10, 0.1f), rate, 0).has_value()) << rate;
  }
}

TEST(Align, RateChangeWithinToleranceGivesTailThenNewSamples) {
  Aligner aligner;
  auto first = align(aligner, std::vector<float>(44'100, 0.1f), 44'100, 0);
  ASSERT_TRUE(first.has_value());
  auto second = align(aligner, std::vector<float>(480, 0.2f), 48'000, 1010);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].kind, Kind::Samples);
  EXPECT_EQ((*second)[1].kind, Kind::Samples);
  EXPECT_EQ(total(*first) + (*second)[0].size(), 48'000u);  // the tail ends exactly at one second
  EXPECT_EQ((*second)[1].samples, std::vector<float>(480, 0.2f));
  EXPECT_EQ(aligner.expected_position(), 48'480u);
}

TEST(Align, NonFiniteSamplesBecomeZero) {
  Aligner aligner;
  const std::vector<float> in = {0.5f, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), -0.5f};
  auto parts = align(aligner, in, 48'000, 0);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->at(0).samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.5f}));
}

// Whatever the rate, the chunk sizes and the gaps, a flush leaves the output exactly as long as the
// input's time says.
TEST(Align, FlushPutsOutputExactlyOnTheTimeline) {
  std::mt19937 random(20261215);
  std::vector<std::uint32_t> rates = {8000, 11'025, 16'000, 22'050, 44'100, 48'000, 88'200, 96'000, 192'000};
  for (int i = 0; i < 4; ++i)
    rates.push_back(std::uniform_int_distribution<std::uint32_t>(8000, 192'000)(random));
  for (const std::uint32_t rate : rates) {
    Aligner aligner;
    std::uint64_t out = 0;
    std::uint64_t input = 0;  // input samples since the last flush, for the chunk times
    std::uint64_t start_ms = 0;
    for (int chunk = 0; chunk < 60; ++chunk) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, rate / 20)(random);
      // Jitter within the tolerance, and now and then a real gap.
      std::uint64_t rel = start_ms + input * 1000 / rate;
      if (chunk % 17 == 16) {
        rel += 300;
      } else {
        rel += std::uniform_int_distribution<std::uint64_t>(0, 30)(random);
      }
      auto parts = align(aligner, testing::tone(size, 300.0, rate), rate, rel);
      ASSERT_TRUE(parts.has_value()) << rate;
      out += total(*parts);
      ASSERT_LE(out, aligner.expected_position()) << rate;
      if (chunk % 17 == 16) {
        // The gap flushed the run before it and began a new one at the chunk's own time.
        start_ms = rel;
        input = 0;
      }
      input += size;
      if (chunk % 20 == 19) {
        std::vector<AlignedPart> tail;
        flush(aligner, tail);
        out += total(tail);
        ASSERT_EQ(out, aligner.expected_position()) << rate << " chunk " << chunk;
        ASSERT_EQ(aligner.base(), aligner.expected_position());
        ASSERT_EQ(aligner.output_count(), 0u);
        start_ms = aligner.base() / 48;
        input = 0;
      }
    }
    std::vector<AlignedPart> tail;
    flush(aligner, tail);
    out += total(tail);
    EXPECT_EQ(out, aligner.expected_position()) << rate;
  }
}

// The resampled audio is the same sound at 48 kHz, in time with its input.
TEST(Align, ResampledToneStaysInTime) {
  for (const std::uint32_t rate : {16'000u, 44'100u, 96'000u}) {
    Aligner aligner;
    std::vector<float> out;
    const std::size_t chunk = rate / 100;
    for (std::size_t i = 0; i < 100; ++i) {
      auto parts = align(aligner, testing::tone(chunk, 1000.0, rate, 0.5f, i * chunk), rate, i * 10);
      ASSERT_TRUE(parts.has_value());
      for (const auto& p : *parts) out.insert(out.end(), p.samples.begin(), p.samples.end());
    }
    const std::vector<float> want = testing::tone(out.size(), 1000.0, 48'000.0, 0.5f);
    double worst = 0.0;
    for (std::size_t i = 4800; i < out.size(); ++i)
      worst = std::max(worst, std::abs(double(out[i]) - want[i]));
    EXPECT_LT(worst, 0.01) << rate;
    EXPECT_GT(out.size(), 40'000u) << rate;
  }
}

}  // namespace
}  // namespace velmor::pieces::align
