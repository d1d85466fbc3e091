#include "app/snapshot_sender.h"

#include "app/log_target.h"
#include "util/log.h"

namespace velmor::app {

SnapshotSender::SnapshotSender(Notify& changed, Notify& queue_changed, SenderPorts ports, SenderTiming timing)
    : notices_{&changed, &queue_changed}, ports_(std::move(ports)), timing_(timing) {}

SnapshotSender::Wait SnapshotSender::turn(std::uint64_t now, std::optional<Notice> taken) {
  if (!started_) {
    started_ = true;
    since_ms_ = now;
  }
  if (!gathering_) {
    if (taken) {
      gathering_ = true;
      until_ms_ = now + (*taken == Notice::queue ? timing_.after_queue_ms : timing_.after_change_ms);
    } else if (now >= since_ms_ + timing_.idle_ms) {
      gathering_ = true;
      until_ms_ = now;
    }
  }
  if (gathering_ && now >= until_ms_) {
    // What was rung while the changes gathered is in this build.
    for (auto* notice : notices_) notice->take();
    pass();
    gathering_ = false;
    since_ms_ = now;
  }
  if (gathering_) return {until_ms_, false};
  return {since_ms_ + timing_.idle_ms, true};
}

void SnapshotSender::pass() {
  auto snapshot = ports_.build ? ports_.build() : std::nullopt;
  if (!snapshot) {
    log::error(kLog, "the snapshot could not be built");
    return;
  }
  if (last_sent_ && *last_sent_ == *snapshot) return;
  auto sent = ports_.emit ? ports_.emit(*snapshot) : Result<void, std::string>{};
  if (!sent) log::warn(kLog, "the snapshot could not be sent: {}", sent.error());
  if (ports_.update_tray) ports_.update_tray(*snapshot);
  if (ports_.place_badge) ports_.place_badge(*snapshot);
  if (ports_.title_windows && titled_ != snapshot->locale) {
    ports_.title_windows(snapshot->locale);
    titled_ = snapshot->locale;
  }
  // A snapshot the front end never got is sent again at the next pass.
  if (sent) last_sent_ = std::move(snapshot);
}

void run_sender(SnapshotSender& sender, const Clock& clock, std::stop_token stop, const SenderWait& wait) {
  std::optional<Notice> taken;
  while (!stop.stop_requested()) {
    const auto next = sender.turn(clock.mono_ms(), std::exchange(taken, std::nullopt));
    if (stop.stop_requested()) break;
    taken = wait(next, clock.mono_ms());
  }
}

SenderWait blocking_wait(const SnapshotSender& sender, std::stop_token stop) {
  return [&sender, stop](const SnapshotSender::Wait& next, std::uint64_t now) -> std::optional<Notice> {
    const auto left = std::chrono::milliseconds(next.until_ms > now ? next.until_ms - now : 0);
    if (next.notices) {
      auto index = wait_any(stop, left, sender.notices());
      if (!index) return std::nullopt;
      return static_cast<Notice>(*index);
    }
    Notify sleep;
    sleep.wait_for(stop, left);
    return std::nullopt;
  };
}

void detection_receiver(std::stop_token stop, DetectionChannel& results,
                        const std::function<void(detect::PollReport)>& apply) {
  while (auto report = results.recv(stop)) apply(std::move(*report));
}

}  // namespace velmor::app
