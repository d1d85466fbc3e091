#include "detect/detect.h"

#include <algorithm>

#include <exception>
#include <system_error>
#include <unordered_set>

#include "util/log.h"

namespace velmor::detect {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::detect"};

void poll_loop(std::stop_token stop, const std::shared_ptr<const Clock>& clock, const DesktopSources& sources,
               const std::shared_ptr<ReportChannel>& reports, std::chrono::milliseconds interval) {
  Notify never;
  while (!stop.stop_requested()) {
    const auto at_ms = clock->mono_ms();
    PollReport report;
    try {
      report = poll_once(sources, at_ms);
    } catch (...) {
      log::error(kLog, "call detection: a poll panicked; the next poll goes on");
      report = PollReport{{}, at_ms, false};
    }
    log::debug(kLog, "call detection: {} signalled processes, complete: {}", report.observations.size(),
               report.complete);
    if (reports->closed()) return;
    // A slow receiver never holds up the poll: a full channel loses this report.
    reports->try_send(std::move(report));
    never.wait_for(stop, interval);
  }
}

}  // namespace

rules::WindowSnapshot snapshot(const DesktopSources& sources, std::uint32_t own_pid) {
  rules::WindowSnapshot snap;
  auto sessions = sources.audio->audio_sessions(platform::Flow::capture);
  snap.mic_sessions = std::move(sessions.sessions);
  snap.complete = sessions.complete;
  // Only a process on the microphone can be in a call, so without one the process table would
  // change nothing; most polls find none, and the walk is most of a poll's cost.
  const bool someone_records = std::any_of(snap.mic_sessions.begin(), snap.mic_sessions.end(),
                                           [](const platform::AudioSession& s) { return s.active && s.pid != 0; });
  if (!someone_records) return snap;
  auto processes = sources.processes->process_list();
  snap.processes = std::move(processes.processes);
  snap.complete = snap.complete && processes.complete;
  const auto candidates = rules::mic_app_processes(snap, own_pid);
  if (!candidates.empty() && sources.windows) {
    const std::unordered_set<std::uint32_t> wanted(candidates.begin(), candidates.end());
    for (auto& w : sources.windows->top_windows(wanted)) snap.windows.push_back({std::move(w.title), w.pid});
  }
  return snap;
}

PollReport poll_once(const DesktopSources& sources, std::uint64_t at_ms) {
  const auto own_pid = sources.processes->own_pid();
  const auto snap = snapshot(sources, own_pid);
  return PollReport{rules::observe_windows(snap, own_pid), at_ms, snap.complete};
}

std::optional<DetectionHandle> start(std::shared_ptr<const Clock> clock, DesktopSources sources,
                                     std::shared_ptr<ReportChannel> reports,
                                     std::chrono::milliseconds interval) {
  try {
    NamedThread thread("call-detection",
                       [clock, sources = std::move(sources), reports, interval](std::stop_token stop) {
                         // The receiver learns that no more reports come, however the loop ended.
                         struct CloseOnExit {
                           ReportChannel& channel;
                           ~CloseOnExit() { channel.close(); }
                         } close_on_exit{*reports};
                         poll_loop(stop, clock, sources, reports, interval);
                       });
    return DetectionHandle(std::move(thread));
  } catch (const std::system_error& error) {
    log::error(kLog, "call detection could not start its thread: {}", error.what());
    reports->close();
    return std::nullopt;
  }
}

}  // namespace velmor::detect
