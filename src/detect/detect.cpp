#include "detect/detect.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <vector>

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
  // change nothing; most polls find none, and the process table is most of a poll's cost.
  std::vector<std::uint32_t> mic_pids;
  for (const auto& s : snap.mic_sessions) {
    if (s.active && s.pid != 0 && std::find(mic_pids.begin(), mic_pids.end(), s.pid) == mic_pids.end())
      mic_pids.push_back(s.pid);
  }
  if (mic_pids.empty()) {
    if (sources.windows) sources.windows->idle();
    return snap;
  }
  // The rules look only up from a process to its app root and down from an app root to its
  // processes, so the snapshot holds just those parts of the tree: each process in it comes with
  // all its ancestors, which is all the rules read of it, and they answer as over the whole table.
  auto lineage = sources.processes->lineage(mic_pids);
  snap.processes = std::move(lineage.processes);
  bool processes_complete = lineage.complete;
  std::vector<std::uint32_t> roots;
  for (const auto& o : rules::observe_windows(snap, own_pid)) {
    if (std::find(roots.begin(), roots.end(), o.app_pid) == roots.end()) roots.push_back(o.app_pid);
  }
  if (!roots.empty()) {
    auto below = sources.processes->descendants(roots);
    processes_complete = processes_complete && below.complete;
    std::unordered_set<std::uint32_t> taken;
    for (const auto& p : snap.processes) taken.insert(p.pid);
    for (auto& p : below.processes) {
      if (taken.insert(p.pid).second) snap.processes.push_back(std::move(p));
    }
  }
  snap.complete = snap.complete && processes_complete;
  const auto candidates = rules::mic_app_processes(snap, own_pid);
  if (!sources.windows) return snap;
  if (candidates.empty()) {
    sources.windows->idle();
    return snap;
  }
  const std::unordered_set<std::uint32_t> wanted(candidates.begin(), candidates.end());
  for (auto& w : sources.windows->top_windows(wanted)) snap.windows.push_back({std::move(w.title), w.pid});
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
