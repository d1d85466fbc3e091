// Scenario: the meeting's folder is moved away in the middle of a call.
// The call rig's stack and account (see call_rig.h); the real program records a call of the
// stand-in meeting app, which plays a 440 Hz tone to the call while a player feeds a 1 kHz tone to
// the microphone. Ten seconds into the recording the test renames the meeting's folder in the
// queue folder to "<id>.moved", as a user tidying the folder might. The program notices, goes on
// in new pieces in the folder made again, and once the app has gone (15 s unseen, then the 120 s in
// which a call may come back) finishes and uploads the meeting: the devserver holds every piece
// after the move, each decoded and heard at the tone's level, and the finish counts them and names
// the stretch lost with the moved folder as a gap.
// Everything started is stopped by its pid, and the folder removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pieces/testing/ogg_reader.h"
#include "queue/worker.h"
#include "tests/e2e/lib/harness.h"
#include "tests/e2e/meeting_call/call_rig.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr auto kCallLength = 40s;
constexpr auto kMoveAfter = 10s;

// The RMS level in dBFS of what a player plays of the piece file; none when it does not decode.
std::optional<double> piece_level_dbfs(const fs::path& file, long long* samples) {
  std::vector<float> audio;
  *samples = pieces::testing::decoded_samples(pieces::testing::read_bytes(file), &audio);
  if (*samples <= 0) return std::nullopt;
  double sum = 0;
  for (float s : audio) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(audio.size()));
  return rms <= 0 ? -200.0 : 20.0 * std::log10(rms);
}

class MovedFolder : public e2e::CallRig {};

TEST_F(MovedFolder, TheCallGoesOnInANewFolderAndReachesTheServer) {
  const auto seconds = std::to_string((kCallLength + 10s).count());
  for (const auto& [name, hz] : {std::pair{"call.wav", "440"}, std::pair{"mic.wav", "1000"}}) {
    ASSERT_EQ(e2e::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", (root_ / name).string(), "synth",
                        seconds, "sine", hz, "vol", "0.5"}),
              0);
  }
  velmor_ = start_velmor().pid;
  ASSERT_GT(velmor_, 0);
  ASSERT_TRUE(e2e::eventually([&] { return settings_read(); }, 30s)) << "the program never read its settings";
  // The answer reaches the record policy a moment after the devserver has sent it.
  std::this_thread::sleep_for(1s);
  zoom_ =
      start_zoom({"--play", (root_ / "call.wav").string(), "--seconds", std::to_string(kCallLength.count())});
  ASSERT_GT(zoom_.pid, 0);
  player_ = e2e::spawn({"paplay", "--device=mic_feed", (root_ / "mic.wav").string()}).pid;
  ASSERT_GT(player_, 0);

  ASSERT_TRUE(e2e::eventually([&] { return !recording().empty(); }, 20s)) << "no recording started";
  const auto recording_seen = Steady::now();
  const std::string meeting = recording().front();
  const fs::path folder = data_ / "queue" / meeting;
  const fs::path away = data_ / "queue" / (meeting + ".moved");
  std::this_thread::sleep_until(recording_seen + kMoveAfter);
  ASSERT_TRUE(fs::exists(folder / "mic" / "0000.opus") && fs::exists(folder / "call" / "0000.opus"))
      << "nothing is recorded 10 s into the call";
  fs::rename(folder, away);
  const auto moved_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - recording_seen).count());
  std::cout << "the meeting's folder was moved " << moved_ms << " ms into the recording\n";
  // Its open pieces end there, and the call goes on in the folder made again.
  ASSERT_TRUE(e2e::eventually(
      [&] { return fs::exists(folder / "mic" / "0001.opus") && fs::exists(folder / "call" / "0001.opus"); },
      10s))
      << "nothing records the call after the move";

  const auto zoom_exit = e2e::wait_exit(zoom_.pid, kCallLength + 20s);
  ASSERT_TRUE(zoom_exit) << "the meeting app did not end its call";
  zoom_.pid = -1;
  ASSERT_TRUE(e2e::eventually([&] { return all_done(); }, 15s + 120s + 60s)) << [&] {
    std::ostringstream states;
    for (const auto& [id, state] : journal_->meeting_states()) states << id << " " << state << "\n";
    return states.str();
  }();
  const std::string log = e2e::read_text(scenario_->program_log());
  EXPECT_NE(log.find("was lost with the meeting's folder, which was removed or moved while recording"),
            std::string::npos)
      << "the log does not say what was lost";
  EXPECT_TRUE(fs::exists(away / "mic" / "0000.opus")) << "the moved folder was changed";

  // The devserver's meeting: its finish names the lost stretch and counts the pieces sent.
  fs::path stored;
  for (const auto& entry : fs::directory_iterator(scenario_->devserver_data() / "meetings")) {
    const auto create = Json::parse(e2e::read_text(entry.path() / "create.json"), nullptr, false);
    if (!create.is_discarded() && create.value("clientMeetingId", "") == meeting) stored = entry.path();
  }
  ASSERT_FALSE(stored.empty()) << "the devserver does not have the meeting";
  const auto finish = Json::parse(e2e::read_text(stored / "finish.json"), nullptr, false);
  ASSERT_TRUE(finish.is_object()) << "not finished at the devserver";
  const auto& gaps = finish["meta"]["gaps"];
  ASSERT_EQ(gaps.size(), 1u) << gaps.dump();
  EXPECT_EQ(gaps[0].value("why", ""), "crash");
  const std::uint64_t from = gaps[0]["fromMs"], to = gaps[0]["toMs"];
  std::cout << "lost with the moved folder: " << from << "-" << to << " ms\n";
  EXPECT_EQ(from, 0u) << "the first pieces were open when the folder moved";
  // The recording began before the test saw it, and the next tick comes within 250 ms.
  EXPECT_GE(to + 500, moved_ms);
  EXPECT_LE(to, moved_ms + 5'000);

  std::map<std::string, int> highest;
  std::size_t heard = 0;
  for (const auto& piece : journal_->pieces()) {
    if (piece.meeting != meeting) continue;
    const std::string name = piece.track + "-" + std::to_string(piece.n) + ".ogg";
    SCOPED_TRACE(name);
    highest[piece.track] = std::max(highest[piece.track], piece.n);
    EXPECT_GE(piece.n, 1) << "a piece of the moved folder was sent";
    EXPECT_GE(piece.start_ms, to) << "a piece overlaps the lost stretch";
    EXPECT_EQ(piece.state, "confirmed");
    const fs::path file = stored / "pieces" / name;
    ASSERT_TRUE(fs::exists(file)) << "not at the devserver";
    const auto hash = queue::worker::file_sha256(file);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, piece.sha256);
    long long samples = 0;
    const auto level = piece_level_dbfs(file, &samples);
    ASSERT_TRUE(level) << "does not decode";
    std::cout << name << ": " << samples << " samples at " << *level << " dBFS\n";
    EXPECT_GE(samples, 48'000 * 10) << "the call after the move is not in it";
    EXPECT_GT(*level, -20.0) << "the tone is not heard";
    ++heard;
  }
  EXPECT_EQ(heard, 2u) << "one piece of each track after the move";
  ASSERT_EQ(highest.size(), 2u) << "both tracks";
  EXPECT_EQ(finish["pieces"].value("mic", 0), highest["mic"] + 1);
  EXPECT_EQ(finish["pieces"].value("call", 0), highest["call"] + 1);
}

}  // namespace
}  // namespace velmor
