#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "detect/report.h"
#include "formats/snapshot.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

// The "snapshot" events: the front end asks for the snapshot once and then redraws from these.
namespace velmor::app {

struct SenderTiming {
  std::uint64_t after_change_ms = 100;
  // The upload worker rings after every step; its changes gather for a second more.
  std::uint64_t after_queue_ms = 1'100;
  std::uint64_t idle_ms = 5'000;
};

enum class Notice : std::uint8_t { change = 0, queue = 1 };

struct SenderPorts {
  // Builds on the pool for blocking work and waits for it; nothing when the build failed.
  std::function<std::optional<formats::Snapshot>()> build;
  std::function<Result<void, std::string>(const formats::Snapshot&)> emit;
  std::function<void(const formats::Snapshot&)> update_tray;
  // Shows, places or hides the badge; may be empty.
  std::function<void(const formats::Snapshot&)> place_badge;
  // Gives every window its title in this UI language; may be empty.
  std::function<void(formats::Language)> title_windows;
};

// What the sender does when, over `now` and the two notices: after a notice it lets changes
// gather (100 ms, 1,100 ms after the queue's), after 5 s without one it goes on at once; then it
// builds, and sends only a snapshot that differs from the last one sent. Notices rung while
// changes gather are covered by the build that follows; one rung during the build stays pending
// for the next pass. The windows' titles follow the snapshots' UI language: given with the first
// snapshot, and again whenever it changes.
class SnapshotSender {
 public:
  SnapshotSender(Notify& changed, Notify& queue_changed, SenderPorts ports, SenderTiming timing = {});

  struct Wait {
    std::uint64_t until_ms = 0;
    // Whether a notice ends the wait early.
    bool notices = true;
  };
  // Does what is due at `now`; `taken` is the notice the last wait took. Answers the next wait.
  Wait turn(std::uint64_t now, std::optional<Notice> taken);

  // In the order of `Notice`.
  std::span<Notify* const> notices() const { return notices_; }

 private:
  void pass();

  std::array<Notify*, 2> notices_;
  SenderPorts ports_;
  SenderTiming timing_;
  bool gathering_ = false;
  std::uint64_t since_ms_ = 0;
  std::uint64_t until_ms_ = 0;
  bool started_ = false;
  std::optional<formats::Snapshot> last_sent_;
  // The language the windows' titles were last given in.
  std::optional<formats::Language> titled_;
};

// The sender's loop: `wait` blocks as the turn asks (the thread waits on the notices or sleeps;
// a test moves its clock) and answers the notice it took.
using SenderWait = std::function<std::optional<Notice>(const SnapshotSender::Wait&, std::uint64_t now)>;
void run_sender(SnapshotSender& sender, const Clock& clock, std::stop_token stop, const SenderWait& wait);
// The thread's wait: on the notices with a time-out, or a sleep; both end on `stop`.
SenderWait blocking_wait(const SnapshotSender& sender, std::stop_token stop);

using DetectionChannel = Channel<detect::PollReport>;
// Hands each result to `apply`, one at a time in order; ends when the detection thread closed
// its end of the channel (or on `stop`).
void detection_receiver(std::stop_token stop, DetectionChannel& results,
                        const std::function<void(detect::PollReport)>& apply);

}  // namespace velmor::app
