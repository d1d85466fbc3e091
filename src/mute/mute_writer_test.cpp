#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "mute/timeline.h"
#include "pieces/testing/ogg_reader.h"
#include "session/real_parts.h"
#include "session/testing/calls.h"
#include "session/testing/rig.h"

// The controller with the real tracker and the real piece writer: a mute the call app still shows
// when the call ends reaches the microphone's gate as a span without end.
namespace velmor::mute {
namespace {

using session::testing::kT0;

double dbfs(const std::vector<float>& audio, std::uint64_t from_ms, std::uint64_t to_ms) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = from_ms * 48; i < to_ms * 48 && i < audio.size(); ++i, ++n) sum += audio[i] * audio[i];
  if (n == 0) return 0;
  return 10 * std::log10(std::max(sum / static_cast<double>(n), 1e-20));
}

TEST(MuteTimelineWithTheRealWriter, AnOpenMuteSilencesTheMicFrom600MsBefore) {
  session::testing::ControllerRig rig(session::piece_writer_opener(), session::piece_file_repair());
  rig.mute->make_tracker = [] { return std::make_unique<Tracker>(); };
  // read_now at the start, then one reading per poll every 250 ms: muted from 3 s on.
  rig.mute->readings->push_back(MuteState::Unmuted);
  for (std::uint64_t at = 250; at <= 6'000; at += 250) {
    rig.mute->readings->push_back(at < 3'000 ? MuteState::Unmuted : MuteState::Muted);
  }
  rig.feed(0, session::event::CallStarted{session::testing::call("k1")});
  const std::string id = rig.local_id();
  ASSERT_FALSE(id.empty());

  for (std::uint64_t at = 0; at < 6'000; at += 250) {
    for (std::uint64_t t = at; t < at + 250; t += 20) {
      std::vector<float> samples(960);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(t * 48 + i) / 48'000.0));
      }
      (*rig.mic->source.sink)({samples, kT0 + t, 48'000, capture::Track::mic});
      (*rig.call_source->source.sink)({samples, kT0 + t, 48'000, capture::Track::call});
    }
    rig.at(at + 250);
    rig.controller->tick();
  }
  rig.feed(6'000, session::event::CallEnded{"k1", kT0 + 6'000, false});

  ASSERT_NE(rig.current(), nullptr);
  EXPECT_EQ(rig.current()->facts.mute_timeline, (std::vector<formats::TimeSpan>{{2'400, 6'000}}));

  std::vector<float> mic;
  std::vector<float> call;
  pieces::testing::decoded_samples(pieces::testing::read_bytes(rig.folder / id / "mic" / "0000.opus"), &mic);
  pieces::testing::decoded_samples(pieces::testing::read_bytes(rig.folder / id / "call" / "0000.opus"),
                                   &call);
  EXPECT_GT(dbfs(mic, 200, 2'300), -20.0) << "spoken before the mute";
  EXPECT_LT(dbfs(mic, 2'450, 5'950), -60.0) << "silent from 600 ms before the mute on";
  EXPECT_GT(dbfs(call, 200, 5'950), -20.0) << "the call track is never silenced";
}

}  // namespace
}  // namespace velmor::mute
