#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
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
  // has ended. Answers how many parents were read.
  template <class ReadParent>
  std::size_t update(std::span<const Listed> listing, ReadParent&& read_parent) {
    std::unordered_map<std::uint32_t, std::uint64_t> listed;
    listed.reserve(listing.size());
    for (const auto& l : listing) listed.insert_or_assign(l.pid, l.generation);
    const auto generation_of = [&](std::uint32_t pid) -> std::uint64_t {
      const auto found = listed.find(pid);
      return found == listed.end() ? 0 : found->second;
    };
    std::unordered_map<std::uint32_t, Link> next;
    next.reserve(listing.size());
    std::size_t reads = 0;
    for (const auto& l : listing) {
      if (const auto old = links_.find(l.pid);
          old != links_.end() && old->second.generation == l.generation) {
        const Link& link = old->second;
        // A parent that is gone, or whose pid another process holds now, may have handed this one
        // on to a reaper: read it again.
        if (link.parent == 0 ||
            (link.parent_generation != 0 && generation_of(link.parent) == link.parent_generation)) {
          next.insert_or_assign(l.pid, link);
          continue;
        }
      }
      ++reads;
      const std::optional<std::uint32_t> parent = read_parent(l.pid);
      if (!parent) continue;  // ended meanwhile
      next.insert_or_assign(l.pid, Link{l.generation, *parent, *parent == 0 ? 0 : generation_of(*parent)});
    }
    links_ = std::move(next);
    return reads;
  }

  // The listed processes below `roots`, each once; the roots themselves are left out unless one
  // lies below another.
  std::vector<std::uint32_t> descendants(std::span<const std::uint32_t> roots) const;
  std::optional<std::uint32_t> parent(std::uint32_t pid) const;

 private:
  struct Link {
    std::uint64_t generation = 0;
    std::uint32_t parent = 0;
    // The parent's generation when the link was read; 0 when the parent was not listed then.
    std::uint64_t parent_generation = 0;
  };
  std::unordered_map<std::uint32_t, Link> links_;
};

}  // namespace velmor::platform
