#include <algorithm>
#include <unordered_set>

#include "detect/rules.h"

namespace velmor::detect::rules {
namespace {

using platform::ProcessEntry;

// The processes of one snapshot by pid, with what the walks compare worked out once for each:
// the executable's file name and whether it heads an application. A poll walks up from many
// processes through the same few ancestors.
class ProcessIndex {
 public:
  struct Node {
    const ProcessEntry* entry = nullptr;
    std::string_view file;  // of the executable; empty when it is unreadable
    bool readable = false;
    bool call = false;  // a browser or a meeting app
  };

  ProcessIndex(const std::vector<ProcessEntry>& processes) {
    nodes_.reserve(processes.size());
    // A later entry with the same pid replaces an earlier one.
    for (const auto& p : processes) nodes_.insert_or_assign(p.pid, node(p));
  }
  ProcessIndex(const ProcessMap& map) {
    nodes_.reserve(map.size());
    for (const auto& [pid, p] : map) nodes_.emplace(pid, node(p));
  }

  const Node* find(std::uint32_t pid) const {
    const auto found = nodes_.find(pid);
    return found == nodes_.end() ? nullptr : &found->second;
  }

  // Up to the first browser or meeting app, then up through parents of the same executable.
  const Node* app_root(std::uint32_t pid) const {
    const Node* start = find(pid);
    if (!start) return nullptr;
    const Node* found = nullptr;
    const Node* current = start;
    for (int step = 0; step < kMaxChainSteps; ++step) {
      if (current->call) {
        found = current;
        break;
      }
      if (current->entry->parent_pid == current->entry->pid) break;
      const Node* parent = find(current->entry->parent_pid);
      if (!parent) break;
      current = parent;
    }
    return climb_same_exe(found ? found : start, [](const Node&) {});
  }

  // The program itself, and its own helper processes of the same executable. A browser or shell
  // that started the program is someone else's application and stays observable.
  bool is_own(std::uint32_t pid, std::uint32_t own_pid) const {
    if (pid == own_pid) return true;
    const Node* start = find(pid);
    if (!start) return false;
    bool reached = false;
    climb_same_exe(start, [&](const Node& n) { reached = reached || n.entry->pid == own_pid; });
    return reached;
  }

 private:
  static Node node(const ProcessEntry& p) {
    if (!p.exe_name) return {&p, {}, false, false};
    return {&p, file_name(*p.exe_name), true, is_call_executable(*p.exe_name)};
  }

  // An unreadable executable is nobody's name: it stops every comparison.
  static bool same_exe(const Node& a, const Node& b) {
    return a.readable && b.readable && equals_ascii_case(a.file, b.file);
  }

  // Up through parents of the same executable, from `current`; `visit` sees every process reached.
  template <class Visit>
  const Node* climb_same_exe(const Node* current, Visit visit) const {
    visit(*current);
    for (int step = 0; step < kMaxChainSteps; ++step) {
      if (current->entry->parent_pid == current->entry->pid) break;
      const Node* parent = find(current->entry->parent_pid);
      if (!parent || !same_exe(*parent, *current)) break;
      current = parent;
      visit(*current);
    }
    return current;
  }

  std::unordered_map<std::uint32_t, Node> nodes_;
};

std::vector<WindowObservation> observe(const WindowSnapshot& snapshot, const ProcessIndex& index,
                                       std::uint32_t own_pid) {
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
    if (!index.is_own(w.pid, own_pid)) {
      if (const auto* r = index.app_root(w.pid)) root = r->entry->pid;
    }
    window_roots.emplace(w.pid, root);
  }

  std::vector<WindowObservation> observations;
  for (const auto pid : mic_pids) {
    if (index.is_own(pid, own_pid)) continue;
    const auto* root = index.app_root(pid);
    if (!root) continue;
    WindowObservation o;
    o.exe = std::string(root->file);
    for (const auto& w : snapshot.windows) {
      if (w.title.empty() || window_roots[w.pid] != root->entry->pid) continue;
      if (std::find(o.titles.begin(), o.titles.end(), w.title) == o.titles.end()) o.titles.push_back(w.title);
    }
    o.pid = pid;
    o.app_pid = root->entry->pid;
    o.is_browser = is_browser_exe(o.exe);
    observations.push_back(std::move(o));
  }
  std::stable_sort(observations.begin(), observations.end(),
                   [](const WindowObservation& a, const WindowObservation& b) { return a.pid < b.pid; });
  return observations;
}

}  // namespace

ProcessMap process_map(const std::vector<ProcessEntry>& processes) {
  ProcessMap map;
  map.reserve(processes.size());
  for (const auto& p : processes) map.insert_or_assign(p.pid, p);
  return map;
}

std::optional<ProcessEntry> app_root(const ProcessMap& map, std::uint32_t pid) {
  // The index holds what the answer points at: it has to outlive the copy made here.
  const ProcessIndex index(map);
  const auto* root = index.app_root(pid);
  if (!root) return std::nullopt;
  return *root->entry;
}

std::vector<WindowObservation> observe_windows(const WindowSnapshot& snapshot, std::uint32_t own_pid) {
  return observe(snapshot, ProcessIndex(snapshot.processes), own_pid);
}

std::vector<std::uint32_t> mic_app_processes(const WindowSnapshot& snapshot, std::uint32_t own_pid) {
  const ProcessIndex index(snapshot.processes);
  std::unordered_set<std::uint32_t> roots;
  for (const auto& o : observe(snapshot, index, own_pid)) roots.insert(o.app_pid);
  std::vector<std::uint32_t> pids;
  if (roots.empty()) return pids;
  for (const auto& p : snapshot.processes) {
    if (index.is_own(p.pid, own_pid)) continue;
    if (const auto* root = index.app_root(p.pid); root && roots.contains(root->entry->pid))
      pids.push_back(p.pid);
  }
  return pids;
}

}  // namespace velmor::detect::rules
