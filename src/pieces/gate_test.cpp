#include "pieces/gate.h"

#include <gtest/gtest.h>

#include <numeric>

namespace velmor::pieces::gate {
namespace {

std::vector<std::size_t> drain(Gate& gate, std::vector<float>* out = nullptr) {
  std::vector<std::size_t> sizes;
  std::uint64_t next = gate.released();
  while (auto block = gate.apply()) {
    EXPECT_EQ(block->start, next);
    next += block->samples.size();
    sizes.push_back(block->samples.size());
    if (out) out->insert(out->end(), block->samples.begin(), block->samples.end());
  }
  return sizes;
}

TEST(Gate, HoldsTheNewestSecondAndAHalfBack) {
  Gate gate(false);
  gate.push(std::vector<float>(100'000, 0.25f));
  EXPECT_EQ(drain(gate), (std::vector<std::size_t>{28'000}));
  EXPECT_EQ(gate.queued(), 72'000u);
  EXPECT_EQ(gate.released() + gate.queued(), gate.input_end());
}

TEST(Gate, PadWhileFlushingComesOutInBlocksOfASecond) {
  Gate gate(false);
  gate.set_flushing();
  gate.set_pad(100'000);
  std::vector<float> out;
  EXPECT_EQ(drain(gate, &out), (std::vector<std::size_t>{24'000, 48'000, 28'000}));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
  EXPECT_EQ(gate.input_end(), 100'000u);
  EXPECT_EQ(gate.released(), 100'000u);
}

TEST(Gate, ClosedSpanRamps) {
  // Span [1000 ms, 2000 ms) = positions [48000, 96000).
  const std::uint64_t s = 48'000, e = 96'000;
  Gate gate(true);
  const MuteSpan span{1000, 2000};
  gate.set_spans({&span, 1});
  gate.push(std::vector<float>(200'000, 1.0f));
  gate.set_flushing();
  std::vector<float> out;
  drain(gate, &out);
  ASSERT_EQ(out.size(), 200'000u);
  struct Case {
    std::uint64_t position;
    float want;
  };
  for (auto c : {Case{s - 961, 1.0f}, Case{s - 960, 960.0f / 961}, Case{s - 1, 1.0f / 961}, Case{s, 0.0f},
                 Case{e - 1, 0.0f}, Case{e, 1.0f / 961}, Case{e + 959, 960.0f / 961}, Case{e + 960, 1.0f}}) {
    EXPECT_FLOAT_EQ(out[c.position], c.want) << "position " << c.position;
  }
  for (std::uint64_t p = s; p < e; ++p) ASSERT_EQ(out[p], 0.0f) << p;
}

TEST(Gate, OpenSpanSilencesUntilClosedAndReleasedAudioStays) {
  Gate gate(true);
  const MuteSpan open{1000, std::nullopt};
  gate.set_spans({&open, 1});
  gate.push(std::vector<float>(200'000, 1.0f));  // 72000 held back, 128000 out
  std::vector<float> out;
  drain(gate, &out);
  ASSERT_EQ(out.size(), 128'000u);
  for (std::uint64_t p = 48'000; p < 128'000; ++p) ASSERT_EQ(out[p], 0.0f) << p;

  // The mute ends at 3000 ms: what is still held comes back after the ramp, what left stays silent.
  const MuteSpan closed{1000, 3000};
  gate.set_spans({&closed, 1});
  gate.set_flushing();
  drain(gate, &out);
  ASSERT_EQ(out.size(), 200'000u);
  EXPECT_EQ(out[143'999], 0.0f);
  EXPECT_FLOAT_EQ(out[144'000], 1.0f / 961);
  EXPECT_EQ(out[145'000], 1.0f);
}

TEST(Gate, SpansAreMergedAndEmptyOnesDropped) {
  Gate gate(true);
  const std::vector<MuteSpan> spans = {
      {1500, 3000}, {1000, 2000}, {5000, 5000}, {6000, std::nullopt}, {7000, 8000}};
  gate.set_spans(spans);
  EXPECT_EQ(gate.spans(), (std::vector<MuteSpan>{{48'000, 144'000}, {288'000, std::nullopt}}));
}

TEST(Gate, CallTrackIgnoresSpans) {
  Gate gate(false);
  const MuteSpan span{0, 1000};
  gate.set_spans({&span, 1});
  EXPECT_TRUE(gate.spans().empty());
  gate.push(std::vector<float>(100'000, 1.0f));
  gate.set_flushing();
  std::vector<float> out;
  drain(gate, &out);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 1.0f; }));
}

TEST(Gate, DropBackAndReset) {
  Gate gate(true, 1000);
  gate.push(std::vector<float>(500, 1.0f));
  gate.drop_back(200);
  EXPECT_EQ(gate.input_end(), 1300u);
  gate.drop_back(10'000);  // never more than it holds
  EXPECT_EQ(gate.input_end(), 1000u);
  const MuteSpan span{0, 1000};
  gate.set_spans({&span, 1});
  gate.reset(5000);
  EXPECT_EQ(gate.input_end(), 5000u);
  EXPECT_EQ(gate.released(), 5000u);
  EXPECT_EQ(gate.spans().size(), 1u);
}

}  // namespace
}  // namespace velmor::pieces::gate
