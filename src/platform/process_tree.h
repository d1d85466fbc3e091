#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio.h"

// Walks over the parent links of the process tree: up from a process to the top, and down from
// a process to everything it started.
namespace velmor::platform {

// Parent walks stop after this many steps; a real tree is never this deep, a list read while it
// changed can hold a loop.
inline constexpr int kMaxTreeDepth = 256;

// `pids` found in `processes` and every ancestor of theirs, each once, in the order reached.
std::vector<ProcessEntry> lineage_in(const std::vector<ProcessEntry>& processes,
                                     std::span<const std::uint32_t> pids);
// The processes below `roots` in `processes`, each once, in `processes` order.
std::vector<ProcessEntry> descendants_in(const std::vector<ProcessEntry>& processes,
                                         std::span<const std::uint32_t> roots);

// The parent of every process, kept from one listing of the processes to the next. A process's
// parent changes only when that parent ends (the child then moves to a reaper), so a link is read
// again only for a process that is new, or whose parent is gone or is another process now. The
// generation tells apart two processes that had the same pid one after the other.
class ParentLinks {
 public:
  struct Listed {
    std::uint32_t pid = 0;
    std::uint64_t generation = 0;  // never 0
  };

  // Takes the processes running now; `read_parent(pid)` answers a process's parent, none when it
  // has ended. Answers how many parents were read. Sorted vectors rather than hash maps: this
  // runs on every poll over every process, and allocates only when the desktop grows.
  template <class ReadParent>
  std::size_t update(std::span<const Listed> listing, ReadParent&& read_parent) {
    listed_.assign(listing.begin(), listing.end());
    std::sort(listed_.begin(), listed_.end(), [](const Listed& a, const Listed& b) { return a.pid < b.pid; });
    const auto generation_of = [&](std::uint32_t pid) -> std::uint64_t {
      const auto found = std::lower_bound(listed_.begin(), listed_.end(), pid,
                                          [](const Listed& l, std::uint32_t p) { return l.pid < p; });
      return found == listed_.end() || found->pid != pid ? 0 : found->generation;
    };
    next_.clear();
    std::size_t reads = 0;
    auto old = links_.begin();
    for (const auto& l : listed_) {
      if (!next_.empty() && next_.back().pid == l.pid) continue;  // listed twice
      while (old != links_.end() && old->pid < l.pid) ++old;
      if (old != links_.end() && old->pid == l.pid && old->generation == l.generation) {
        // A parent that is gone, or whose pid another process holds now, may have handed this one
        // on to a reaper: read it again.
        if (old->parent == 0 ||
            (old->parent_generation != 0 && generation_of(old->parent) == old->parent_generation)) {
          next_.push_back(*old);
          continue;
        }
      }
      ++reads;
      const std::optional<std::uint32_t> parent = read_parent(l.pid);
      if (!parent) continue;  // ended meanwhile
      next_.push_back({l.pid, l.generation, *parent, *parent == 0 ? 0 : generation_of(*parent)});
    }
    links_.swap(next_);
    return reads;
  }

  // The listed processes below `roots`, each once, by pid; the roots themselves are left out
  // unless one lies below another.
  std::vector<std::uint32_t> descendants(std::span<const std::uint32_t> roots) const;
  std::optional<std::uint32_t> parent(std::uint32_t pid) const;

 private:
  struct Link {
    std::uint32_t pid = 0;
    std::uint64_t generation = 0;
    std::uint32_t parent = 0;
    // The parent's generation when the link was read; 0 when the parent was not listed then.
    std::uint64_t parent_generation = 0;
  };
  std::vector<Link> links_;  // by pid
  // Kept only so that their room is reused from one update to the next.
  std::vector<Listed> listed_;
  std::vector<Link> next_;
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> by_parent_;
};

}  // namespace velmor::platform
