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

}  // namespace
}  // namespace velmor::platform
