#include "platform/process_tree.h"

#include <algorithm>
#include <unordered_set>

namespace velmor::platform {
namespace {

// Parent → children, in the order the children come.
template <class Pairs>
std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_of(const Pairs& pairs) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [pid, parent] : pairs) {
    if (parent != pid) children[parent].push_back(pid);
  }
  return children;
}

std::unordered_set<std::uint32_t> below(
    const std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& children,
    std::span<const std::uint32_t> roots) {
  std::unordered_set<std::uint32_t> found;
  std::vector<std::uint32_t> pending(roots.begin(), roots.end());
  while (!pending.empty()) {
    const auto pid = pending.back();
    pending.pop_back();
    const auto kids = children.find(pid);
    if (kids == children.end()) continue;
    for (const auto child : kids->second) {
      if (found.insert(child).second) pending.push_back(child);
    }
  }
  return found;
}

}  // namespace

std::vector<ProcessEntry> lineage_in(const std::vector<ProcessEntry>& processes,
                                     std::span<const std::uint32_t> pids) {
  std::unordered_map<std::uint32_t, const ProcessEntry*> map;
  map.reserve(processes.size());
  for (const auto& p : processes) map.insert_or_assign(p.pid, &p);
  std::vector<ProcessEntry> out;
  std::unordered_set<std::uint32_t> taken;
  for (const auto pid : pids) {
    auto current = pid;
    for (int step = 0; step < kMaxTreeDepth; ++step) {
      const auto found = map.find(current);
      if (found == map.end() || !taken.insert(current).second) break;
      out.push_back(*found->second);
      current = found->second->parent_pid;
    }
  }
  return out;
}

std::vector<ProcessEntry> descendants_in(const std::vector<ProcessEntry>& processes,
                                         std::span<const std::uint32_t> roots) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(processes.size());
  for (const auto& p : processes) pairs.emplace_back(p.pid, p.parent_pid);
  const auto found = below(children_of(pairs), roots);
  std::vector<ProcessEntry> out;
  std::unordered_set<std::uint32_t> taken;
  for (const auto& p : processes) {
    if (found.contains(p.pid) && taken.insert(p.pid).second) out.push_back(p);
  }
  return out;
}

std::vector<std::uint32_t> ParentLinks::descendants(std::span<const std::uint32_t> roots) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(links_.size());
  for (const auto& [pid, link] : links_) pairs.emplace_back(pid, link.parent);
  const auto found = below(children_of(pairs), roots);
  std::vector<std::uint32_t> out(found.begin(), found.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::uint32_t> ParentLinks::parent(std::uint32_t pid) const {
  const auto found = links_.find(pid);
  if (found == links_.end()) return std::nullopt;
  return found->second.parent;
}

ProcessScan Processes::lineage(std::span<const std::uint32_t> pids) {
  auto scan = process_list();
  return {lineage_in(scan.processes, pids), scan.complete};
}

ProcessScan Processes::descendants(std::span<const std::uint32_t> roots) {
  auto scan = process_list();
  return {descendants_in(scan.processes, roots), scan.complete};
}

}  // namespace velmor::platform
