#include "platform/linux/pulse_mixer.h"

#include <gtest/gtest.h>

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackMixer, MixesStreamsInStepAndDoesNotWaitLongForAQuietOne) {
  LoopbackMixer mixer(40ms, 100);
  const auto t0 = std::chrono::steady_clock::now();
  mixer.add_stream(1, t0);
  mixer.add_stream(2, t0);
  const float a[] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  const float b[] = {0.25f, -0.25f, 0.25f, -0.25f};
  mixer.append(1, a, 3, t0);
  EXPECT_EQ(mixer.ready_frames(t0), 0u);  // stream 2 is fresh but has nothing yet
  mixer.append(2, b, 2, t0 + 1ms);
  EXPECT_EQ(mixer.ready_frames(t0 + 2ms), 2u);
  std::vector<float> out;
  mixer.take(2, out);
  EXPECT_EQ(out, (std::vector<float>{0.75f, 0.25f, 0.75f, 0.25f}));
  // Stream 2 went quiet: after 40 ms the rest of stream 1 is mixed alone.
  EXPECT_EQ(mixer.ready_frames(t0 + 10ms), 0u);
  EXPECT_EQ(mixer.ready_frames(t0 + 50ms), 1u);

  // An ended stream gives what it holds and then goes.
  mixer.remove_stream(1);
  EXPECT_EQ(mixer.ready_frames(t0 + 10ms), 0u);  // stream 2 is still fresh and empty
  mixer.remove_stream(2);
  EXPECT_EQ(mixer.ready_frames(t0 + 10ms), 1u);
  mixer.take(1, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(mixer.streams(), 0u);
}

TEST(LoopbackMixer, AStreamThatRunsAheadKeepsOnlyTheNewestFrames) {
  LoopbackMixer mixer(40ms, 2);
  const auto t0 = std::chrono::steady_clock::now();
  mixer.add_stream(7, t0);
  const float frames[] = {1, 1, 2, 2, 3, 3};
  mixer.append(7, frames, 3, t0);
  std::vector<float> out;
  mixer.take(mixer.ready_frames(t0), out);
  EXPECT_EQ(out, (std::vector<float>{2, 2, 3, 3}));
  mixer.append(99, frames, 3, t0);  // an unknown stream is ignored
  EXPECT_EQ(mixer.ready_frames(t0), 0u);
}

// Partial takes leave the rest where it was; later appends, and the cap on a stream that runs ahead,
// count only the frames not yet mixed.
TEST(LoopbackMixer, FramesComeOutInOrderAcrossPartialTakesAndTheCap) {
  LoopbackMixer mixer(40ms, 4);
  const auto t0 = std::chrono::steady_clock::now();
  mixer.add_stream(1, t0);
  std::vector<float> heard;
  std::vector<float> out;
  float next = 0;
  const auto append = [&](std::size_t frames) {
    std::vector<float> block;
    for (std::size_t i = 0; i < frames; ++i) block.insert(block.end(), {next, -next}), ++next;
    mixer.append(1, block.data(), frames, t0);
  };
  append(3);
  mixer.take(1, out);
  heard.insert(heard.end(), out.begin(), out.end());
  append(1);  // 2 + 1 held
  mixer.take(2, out);
  heard.insert(heard.end(), out.begin(), out.end());
  append(4);  // 1 + 4 held: the oldest goes
  EXPECT_EQ(mixer.ready_frames(t0), 4u);
  mixer.take(4, out);
  heard.insert(heard.end(), out.begin(), out.end());
  EXPECT_EQ(mixer.ready_frames(t0), 0u);
  // Frames 0 to 2, then 4 to 7: frame 3 was the oldest held when the cap came.
  std::vector<float> expected;
  for (float f : {0, 1, 2, 4, 5, 6, 7}) expected.insert(expected.end(), {f, -f});
  EXPECT_EQ(heard, expected);
}

}  // namespace
}  // namespace velmor::platform
