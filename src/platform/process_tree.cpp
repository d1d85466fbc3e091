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

const std::vector<std::size_t>& ParentLinks::take_listing(std::span<const Listed> listing) {
  const auto by_pid = [](const Listed& a, const Listed& b) { return a.pid < b.pid; };
  if (!std::is_sorted(listing.begin(), listing.end(), by_pid)) {
    sorted_.assign(listing.begin(), listing.end());
    std::stable_sort(sorted_.begin(), sorted_.end(), by_pid);
    listing = sorted_;
  }
  // One walk of both lists: what is listed as before stays, the rest is new or gone.
  next_.clear();
  gone_.clear();
  to_read_.clear();
  auto old = links_.begin();
  for (const auto& l : listing) {
    if (!next_.empty() && next_.back().pid == l.pid) continue;  // listed twice
    while (old != links_.end() && old->pid < l.pid) gone_.push_back(*old++);
    if (old != links_.end() && old->pid == l.pid) {
      if (old->generation == l.generation) {
        // A parent that had already ended when the link was read may hand this one on to a reaper
        // at any moment: such links are read again each time, as are those not read yet.
        if (!old->known || (old->parent != 0 && old->parent_generation == 0)) to_read_.push_back(next_.size());
        next_.push_back(*old++);
        continue;
      }
      gone_.push_back(*old++);  // another process has its pid now
    }
    to_read_.push_back(next_.size());
    next_.push_back({l.pid, 0, l.generation, 0, false});
  }
  while (old != links_.end()) gone_.push_back(*old++);
  links_.swap(next_);

  // The children of a process that is gone may have moved to a reaper: they are read again.
  for (const auto& g : gone_) {
    if (g.known && g.parent != g.pid) remove_child(g.parent, g.pid);
    const auto kids = children_.find(g.pid);
    if (kids == children_.end()) continue;
    for (const auto child : kids->second) {
      const auto at = std::lower_bound(links_.begin(), links_.end(), child,
                                       [](const Link& l, std::uint32_t p) { return l.pid < p; });
      if (at != links_.end() && at->pid == child) to_read_.push_back(static_cast<std::size_t>(at - links_.begin()));
    }
  }
  std::sort(to_read_.begin(), to_read_.end());
  to_read_.erase(std::unique(to_read_.begin(), to_read_.end()), to_read_.end());
  return to_read_;
}

void ParentLinks::add(Listed started, std::optional<std::uint32_t> parent) {
  auto at = std::lower_bound(links_.begin(), links_.end(), started.pid,
                             [](const Link& l, std::uint32_t p) { return l.pid < p; });
  if (at != links_.end() && at->pid == started.pid) {
    if (at->generation == started.generation) return;
    // Another process had the pid: it has ended.
    if (at->known && at->parent != at->pid) remove_child(at->parent, at->pid);
    *at = Link{started.pid, 0, started.generation, 0, false};
  } else {
    at = links_.insert(at, Link{started.pid, 0, started.generation, 0, false});
  }
  settle(static_cast<std::size_t>(at - links_.begin()), parent);
}

void ParentLinks::settle(std::size_t at, std::optional<std::uint32_t> parent) {
  auto& link = links_[at];
  if (link.known && link.parent != link.pid) remove_child(link.parent, link.pid);
  link.known = parent.has_value();
  link.parent = parent.value_or(0);
  link.parent_generation = link.parent == 0 ? 0 : generation_of(link.parent);
  if (link.known && link.parent != link.pid) add_child(link.parent, link.pid);
}

std::uint64_t ParentLinks::generation_of(std::uint32_t pid) const {
  const auto found = std::lower_bound(links_.begin(), links_.end(), pid,
                                      [](const Link& l, std::uint32_t p) { return l.pid < p; });
  return found == links_.end() || found->pid != pid ? 0 : found->generation;
}

void ParentLinks::add_child(std::uint32_t parent, std::uint32_t child) { children_[parent].push_back(child); }

void ParentLinks::remove_child(std::uint32_t parent, std::uint32_t child) {
  const auto kids = children_.find(parent);
  if (kids == children_.end()) return;
  auto& list = kids->second;
  const auto found = std::find(list.begin(), list.end(), child);
  if (found == list.end()) return;
  *found = list.back();
  list.pop_back();
  if (list.empty()) children_.erase(kids);
}

std::vector<std::uint32_t> ParentLinks::descendants(std::span<const std::uint32_t> roots) const {
  // Every known process is under one parent, so taking each child once keeps a loop, or a root
  // below another, from taking a process twice.
  std::unordered_set<std::uint32_t> taken;
  std::vector<std::uint32_t> found;
  std::vector<std::uint32_t> pending(roots.begin(), roots.end());
  while (!pending.empty()) {
    const auto pid = pending.back();
    pending.pop_back();
    const auto kids = children_.find(pid);
    if (kids == children_.end()) continue;
    for (const auto child : kids->second) {
      if (!taken.insert(child).second) continue;
      found.push_back(child);
      pending.push_back(child);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::uint32_t> ParentLinks::parent(std::uint32_t pid) const {
  const auto found = std::lower_bound(links_.begin(), links_.end(), pid,
                                      [](const Link& l, std::uint32_t p) { return l.pid < p; });
  if (found == links_.end() || found->pid != pid || !found->known) return std::nullopt;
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
