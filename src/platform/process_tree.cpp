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
  // (parent, child), by parent.
  by_parent_.clear();
  for (const auto& link : links_) {
    if (link.parent != link.pid) by_parent_.emplace_back(link.parent, link.pid);
  }
  std::sort(by_parent_.begin(), by_parent_.end());
  // Every pid has one link, so it is one entry of by_parent_: marking entries keeps a loop, or a
  // root below another, from taking a process twice.
  std::vector<bool> taken(by_parent_.size(), false);
  std::vector<std::uint32_t> found;
  std::vector<std::uint32_t> pending(roots.begin(), roots.end());
  while (!pending.empty()) {
    const auto pid = pending.back();
    pending.pop_back();
    auto child = std::lower_bound(by_parent_.begin(), by_parent_.end(),
                                  std::pair<std::uint32_t, std::uint32_t>(pid, 0));
    for (; child != by_parent_.end() && child->first == pid; ++child) {
      const auto at = static_cast<std::size_t>(child - by_parent_.begin());
      if (taken[at]) continue;
      taken[at] = true;
      found.push_back(child->second);
      pending.push_back(child->second);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::uint32_t> ParentLinks::parent(std::uint32_t pid) const {
  const auto found = std::lower_bound(links_.begin(), links_.end(), pid,
                                      [](const Link& l, std::uint32_t p) { return l.pid < p; });
  if (found == links_.end() || found->pid != pid) return std::nullopt;
  return found->parent;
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
