#include <algorithm>
#include <unordered_set>

#include "detect/rules.h"

namespace velmor::detect::rules {
namespace {

using platform::ProcessEntry;

// An unreadable executable is nobody's name: it stops every comparison.
bool same_exe(const ProcessEntry& a, const ProcessEntry& b) {
  return a.exe_name && b.exe_name && equals_ascii_case(file_name(*a.exe_name), file_name(*b.exe_name));
}

bool call_executable(const ProcessEntry& entry, ExeNames names) {
  return entry.exe_name && is_call_executable(*entry.exe_name, names);
}

// Up through parents of the same executable, from `start`; `visit` sees every process reached.
template <class Visit>
const ProcessEntry* climb_same_exe(const ProcessMap& map, const ProcessEntry* current, Visit visit) {
  visit(*current);
  for (int step = 0; step < kMaxChainSteps; ++step) {
    if (current->parent_pid == current->pid) break;
    const auto parent = map.find(current->parent_pid);
    if (parent == map.end() || !same_exe(parent->second, *current)) break;
    current = &parent->second;
    visit(*current);
  }
  return current;
}

// The program itself, and its own helper processes of the same executable. A browser or shell
// that started the program is someone else's application and stays observable.
bool is_own_process(const ProcessMap& map, std::uint32_t pid, std::uint32_t own_pid) {
  if (pid == own_pid) return true;
  const auto entry = map.find(pid);
  if (entry == map.end()) return false;
  bool reached = false;
  climb_same_exe(map, &entry->second, [&](const ProcessEntry& p) { reached = reached || p.pid == own_pid; });
  return reached;
}

}  // namespace

ProcessMap process_map(const std::vector<ProcessEntry>& processes) {
  ProcessMap map;
  map.reserve(processes.size());
  for (const auto& p : processes) map.insert_or_assign(p.pid, p);
  return map;
}

std::optional<ProcessEntry> app_root(const ProcessMap& map, std::uint32_t pid, ExeNames names) {
  const auto start = map.find(pid);
  if (start == map.end()) return std::nullopt;
  const ProcessEntry* found = nullptr;
  const ProcessEntry* current = &start->second;
  for (int step = 0; step < kMaxChainSteps; ++step) {
    if (call_executable(*current, names)) {
      found = current;
      break;
    }
    if (current->parent_pid == current->pid) break;
    const auto parent = map.find(current->parent_pid);
    if (parent == map.end()) break;
    current = &parent->second;
  }
  return *climb_same_exe(map, found ? found : &start->second, [](const ProcessEntry&) {});
}

std::vector<WindowObservation> observe_windows(const WindowSnapshot& snapshot, std::uint32_t own_pid,
                                               ExeNames names) {
  const auto map = process_map(snapshot.processes);
  std::vector<std::uint32_t> mic_pids;
  for (const auto& session : snapshot.mic_sessions) {
    if (session.active && session.pid != 0 &&
        std::find(mic_pids.begin(), mic_pids.end(), session.pid) == mic_pids.end()) {
      mic_pids.push_back(session.pid);
    }
  }
  // The app root of each window's process, looked up once per pid.
  std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> window_roots;
  for (const auto& w : snapshot.windows) {
    if (window_roots.contains(w.pid)) continue;
    std::optional<std::uint32_t> root;
    if (!is_own_process(map, w.pid, own_pid)) {
      if (auto r = app_root(map, w.pid, names)) root = r->pid;
    }
    window_roots.emplace(w.pid, root);
  }

  std::vector<WindowObservation> observations;
  for (const auto pid : mic_pids) {
    if (is_own_process(map, pid, own_pid)) continue;
    const auto root = app_root(map, pid, names);
    if (!root) continue;
    WindowObservation o;
    o.exe = root->exe_name ? std::string(file_name(*root->exe_name)) : std::string();
    for (const auto& w : snapshot.windows) {
      if (w.title.empty() || window_roots[w.pid] != root->pid) continue;
      if (std::find(o.titles.begin(), o.titles.end(), w.title) == o.titles.end()) o.titles.push_back(w.title);
    }
    o.pid = pid;
    o.app_pid = root->pid;
    o.is_browser = is_browser_exe(o.exe, names);
    observations.push_back(std::move(o));
  }
  std::stable_sort(observations.begin(), observations.end(),
                   [](const WindowObservation& a, const WindowObservation& b) { return a.pid < b.pid; });
  return observations;
}

std::vector<std::uint32_t> mic_app_processes(const WindowSnapshot& snapshot, std::uint32_t own_pid,
                                             ExeNames names) {
  std::unordered_set<std::uint32_t> roots;
  for (const auto& o : observe_windows(snapshot, own_pid, names)) roots.insert(o.app_pid);
  std::vector<std::uint32_t> pids;
  if (roots.empty()) return pids;
  const auto map = process_map(snapshot.processes);
  for (const auto& p : snapshot.processes) {
    if (is_own_process(map, p.pid, own_pid)) continue;
    if (auto root = app_root(map, p.pid, names); root && roots.contains(root->pid)) pids.push_back(p.pid);
  }
  return pids;
}

}  // namespace velmor::detect::rules
